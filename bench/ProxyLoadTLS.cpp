// TLS load pieces for bench/compare_proxies.sh (not a Google Benchmark): a TLS origin, and a
// client that measures fresh HTTPS requests straight to it or through any proxy's CONNECT.
//   ProxyLoadTLS origin ADDRESS CERT KEY [THREADS]     serves ADDRESS:443 until killed; prints "ready"
//                       (a connection carries requests until one says "Connection: close")
//   ProxyLoadTLS load PROXY_PORT ADDRESS ROOT CLIENTS SECONDS [REQUESTS_PER_CONNECTION]
//                       prints "<requests/s> <failures>"; PROXY_PORT 0 goes straight to the origin
//   ProxyLoadTLS once PROXY_PORT ADDRESS ROOT          prints the milliseconds of one request
// Every request is a new connection: (CONNECT,) TLS handshake verified against ROOT for the IP
// address, one GET, the answer read to its end, close. With REQUESTS_PER_CONNECTION above 1,
// that many GETs go one after the other over each TLS connection (a keep-alive client), the
// last one saying "Connection: close".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
const std::string kKeptAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

// Loads never hang: every socket gives up after this long.
void setTimeouts(int fd) {
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

sockaddr_in addressOf(const char* address, uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &where.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", address);
        std::exit(2);
    }
    return where;
}

int connectTo(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setTimeouts(fd);
    sockaddr_in where = addressOf(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int runOrigin(const char* address, const char* cert, const char* key, int threads) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(context, cert) != 1 || SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where = addressOf(address, 443);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 1024) != 0) {
        std::perror("listen on port 443");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                setTimeouts(fd);
                SSL* ssl = SSL_new(context);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) {
                    // Requests one after the other until one says "Connection: close" (or the
                    // client leaves): keep-alive clients and proxies reuse the connection.
                    std::string request;
                    char buffer[4096];
                    for (;;) {
                        size_t end;
                        while ((end = request.find("\r\n\r\n")) == std::string::npos && request.size() < 65536) {
                            int n = SSL_read(ssl, buffer, sizeof buffer);
                            if (n <= 0) break;
                            request.append(buffer, size_t(n));
                        }
                        if (end == std::string::npos) break;
                        std::string head = request.substr(0, end);
                        request.erase(0, end + 4);
                        for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
                        const bool last = head.find("connection: close") != std::string::npos;
                        const std::string& answer = last ? kAnswer : kKeptAnswer;
                        if (SSL_write(ssl, answer.data(), int(answer.size())) <= 0 || last) break;
                    }
                    SSL_shutdown(ssl);
                }
                SSL_free(ssl);
                ERR_clear_error();
                ::close(fd);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    return 0;
}

SSL_CTX* clientContext(const char* root) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(context, root, nullptr) != 1) {
        ERR_print_errors_fp(stderr);
        std::exit(2);
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);  // every handshake is a full one
    static const unsigned char protocols[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context, protocols, sizeof protocols - 1);
    return context;
}

/// Reads one response into `answer` from `pending` and the connection: by its Content-Length,
/// or to the end without one. False when the connection ends first.
bool readResponse(SSL* ssl, std::string& pending, std::string& answer) {
    char buffer[4096];
    auto more = [&] {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending.append(buffer, size_t(n));
        return true;
    };
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
        if (pending.size() > 65536 || !more()) return false;
    headEnd += 4;
    std::string head = pending.substr(0, headEnd);
    for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t length = head.find("\r\ncontent-length:");
    if (length == std::string::npos) {
        while (more()) {}
        answer = std::move(pending);
        pending.clear();
        return true;
    }
    const size_t total = headEnd + std::strtoul(head.c_str() + length + 17, nullptr, 10);
    while (pending.size() < total)
        if (!more()) return false;
    answer = pending.substr(0, total);
    pending.erase(0, total);
    return true;
}

/// One connection carrying `count` requests; returns how many were answered 200.
long request(SSL_CTX* context, uint16_t proxyPort, const char* address, int count = 1) {
    int fd = connectTo(proxyPort ? "127.0.0.1" : address, proxyPort ? proxyPort : 443);
    if (fd < 0) return 0;
    bool ok = true;
    long answered = 0;
    if (proxyPort) {
        std::string connect = std::string("CONNECT ") + address + ":443 HTTP/1.1\r\nHost: " + address + ":443\r\n\r\n";
        ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && ::recv(fd, &c, 1, 0) == 1) head += c;
        ok = head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0;
    }
    if (ok) {
        SSL* ssl = SSL_new(context);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
        std::string pending, answer;
        for (int i = 0; ok && i < count; ++i) {
            std::string get = std::string("GET / HTTP/1.1\r\nHost: ") + address + "\r\nUser-Agent: load\r\n" +
                              (i + 1 == count ? "Connection: close\r\n" : "") + "\r\n";
            ok = SSL_write(ssl, get.data(), int(get.size())) > 0 && readResponse(ssl, pending, answer) &&
                 answer.compare(0, 13, "HTTP/1.1 200 ") == 0;
            if (ok) ++answered;
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::close(fd);
    return answered;
}

int runLoad(uint16_t proxyPort, const char* address, const char* root, int clients, double seconds, int perConnection) {
    SSL_CTX* context = clientContext(root);
    std::atomic<long> completed{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                const long answered = request(context, proxyPort, address, perConnection);
                completed += answered;
                if (answered < perConnection) failed++;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %ld\n", double(completed) / elapsed, long(failed));
    return 0;
}

int runOnce(uint16_t proxyPort, const char* address, const char* root) {
    SSL_CTX* context = clientContext(root);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = request(context, proxyPort, address) == 1;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", ok ? ms : -1.0);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "origin" && argc >= 5) return runOrigin(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 16);
    if (mode == "load" && (argc == 7 || argc == 8))
        return runLoad(uint16_t(std::atoi(argv[2])), argv[3], argv[4], std::atoi(argv[5]), std::atof(argv[6]),
                       argc == 8 ? std::max(1, std::atoi(argv[7])) : 1);
    if (mode == "once" && argc == 5) return runOnce(uint16_t(std::atoi(argv[2])), argv[3], argv[4]);
    std::fprintf(stderr, "usage: ProxyLoadTLS origin ADDRESS CERT KEY [THREADS]\n"
                         "       ProxyLoadTLS load PROXY_PORT ADDRESS ROOT CLIENTS SECONDS [REQUESTS_PER_CONNECTION]\n"
                         "       ProxyLoadTLS once PROXY_PORT ADDRESS ROOT\n");
    return 2;
}
