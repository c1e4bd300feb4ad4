// Intercepted HTTPS through `quorvelctl serve` against direct fresh TLS to the same origin,
// side by side in one run, 16 concurrent clients, plus the cost of a first mint for a new host.
//
// Each intercepted request is CONNECT, TLS handshake with the proxy's leaf (cached after the
// first), one GET, close; each direct request is a fresh TLS connection to the origin, one GET,
// close. The origin listens on 127.0.0.77:443 and 127.0.0.78:443, so this needs root (it skips
// otherwise). Run from the build tree: bin/InterceptionLoadBench.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "Varnock/Certificates/CertificateAuthority.hpp"

namespace fs = std::filesystem;
using namespace quorvel;

// The process environment, copied into the child's environment by ServeProcess.
extern char** environ;

namespace {

// Number of client threads in each rate measurement.
constexpr int kClients = 16;
// How long each rate measurement runs.
constexpr auto kDuration = std::chrono::seconds(4);
// Two loopback addresses, so the fresh host's certificate name differs from the leaf that is
// already cached.
const char* const kOriginAddress = "127.0.0.77";
const char* const kFreshOriginAddress = "127.0.0.78";  // a host the proxy has never minted for
// Connection: close together with Content-Length 2 lets clients read to the end of the stream and
// check that the body is exactly ok.
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Builds an IPv4 socket address from a dotted address and a port in host order.
sockaddr_in ipv4(const char* address, uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address, &where.sin_addr);
    return where;
}

int listenOn(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets a later run bind port 443 again while connections from an earlier run are
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in where = ipv4(address, port);
    // A backlog of 1024 leaves room for sixteen clients that open connections faster than eight
    // origin threads accept them.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        // -1 tells the caller the address could not be bound; InterceptedVersusDirect reports that
        // as port 443 being taken.
        return -1;
    }
    return fd;
}

int connectTo(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // TCP_NODELAY makes small writes such as the CONNECT line and the handshake records go out at
    // once instead of waiting.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in where = ipv4(address, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A folder made by mkdtemp under the system temp directory and removed with its contents on
// destruction.
struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-load-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~ScratchFolder() { fs::remove_all(path); }
};

/// A TLS origin with a pool of blocking threads: one request, one fixed answer, close.
class Origin {
public:
    // Binds port 443 on the given address; if that fails, no threads start and listening() reports
    // false.
    Origin(const char* address, SSLContextPtr context) : context_(std::move(context)) {
        listener_ = listenOn(address, 443);
        if (listener_ < 0) return;
        // Eight threads block in accept4 on one listener, so up to eight requests are served at
        // once.
        for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { serve(); });
    }
    // Sets stopping_ first, then shuts the listener down so that threads blocked in accept4 return
    // with an error, see stopping_ and leave. Only then can the threads be joined and the
    // descriptor closed.
    ~Origin() {
        stopping_ = true;
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        for (auto& thread : threads_) thread.join();
        if (listener_ >= 0) ::close(listener_);
    }
    bool listening() const { return listener_ >= 0; }

private:
    void serve() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // An accept failure outside shutdown is ignored and the loop accepts again.
                if (stopping_) return;
                continue;
            }
            SSL* ssl = SSL_new(context_.get());
            SSL_set_fd(ssl, fd);
            // A failed handshake skips straight to cleanup, and the client sees the connection
            // close.
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buffer[4096];
                // Reads only up to the blank line that ends the request head; any body is left
                // unread.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<size_t>(n));
                }
                // Sends the same fixed answer whatever was requested.
                SSL_write(ssl, kResponse.data(), static_cast<int>(kResponse.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            // Empties OpenSSL's per-thread error queue so errors from this connection do not carry
            // over to the next one served on this thread.
            ERR_clear_error();
            ::close(fd);
        }
    }

    SSLContextPtr context_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

/// `quorvelctl serve` in its own scratch home, trusting the origin's root for upstreams.
class ServeProcess {
public:
    // home receives config.json, data, config and events.jsonl. upstreamRoot becomes
    // SSL_CERT_FILE, so the child checks the origins' certificates against the origin authority's
    // root.
    ServeProcess(const fs::path& home, const fs::path& upstreamRoot) {
        fs::create_directories(home);
        const fs::path config = home / "config.json";
        // A configuration with every rule list empty, so no rules add to the intercepted cost.
        std::ofstream(config) << R"({"schemaVersion":1,"appIdentifier":"com.ostrevane.quorvel","forwardRuleGroups":[],)"
                                 R"("headerRules":[],"corsRules":[],"mockRules":[],"sourceApps":""})";
        events_ = home / "events.jsonl";
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // rfind(prefix, 0) returns 0 only when the entry starts with that prefix, so this
            // keeps every entry except the three variables replaced below.
            if (entry.rfind("XDG_DATA_HOME=", 0) && entry.rfind("XDG_CONFIG_HOME=", 0) && entry.rfind("SSL_CERT_FILE=", 0))
                environment.push_back(entry);
        }
        environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
        environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        environment.push_back("SSL_CERT_FILE=" + upstreamRoot.string());
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // quorvelctl is looked for next to this benchmark's own executable, found through
        // /proc/self/exe.
        const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "quorvelctl").string();
        // Port 0 lets the system choose a free port, which the child then writes to its standard
        // output.
        std::vector<std::string> arguments{program, "serve", "--config", config.string(), "--port", "0"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's file descriptor 1 is opened on events.jsonl and truncated, so the first line
        // read comes from this run.
        posix_spawn_file_actions_addopen(&actions, 1, events_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The root the child is expected to create under the XDG_DATA_HOME given to it;
        // intercepted clients trust this file.
        rootPath_ = home / "data" / "quorvel" / "Certificates" / "quorvelRootCA.pem";
        // Polls up to 600 times with 50 ms sleeps, about 30 seconds, until the first line holds
        // "port":. On timeout port_ stays 0, which the caller treats as a failed start.
        for (int i = 0; i < 600 && port_ == 0; ++i) {
            std::ifstream in(events_);
            std::string line;
            if (std::getline(in, line)) {
                auto at = line.find("\"port\":");
                // at + 7 skips the seven characters of "port": and stoi stops at the first
                // non-digit, so "port":41234, gives 41234.
                if (at != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(line.substr(at + 7)));
            }
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Sends SIGTERM and waits for the child, so it has exited before the scratch folder declared
    // earlier is removed.
    ~ServeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    uint16_t port() const { return port_; }
    const fs::path& rootPath() const { return rootPath_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    fs::path events_;
    fs::path rootPath_;
};

// Each client context trusts only the one root file it is given and verifies the peer against it.
std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(const fs::path& root) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), root.c_str(), nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // With the session cache off, every connection does a full handshake instead of resuming an
    // earlier session.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);  // every connection is fresh
    // The ALPN list in wire form, with a length byte before the name; sizeof minus one leaves out
    // the literal's terminating NUL.
    static const unsigned char protocols[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context.get(), protocols, sizeof protocols - 1);
    return context;
}

// One GET over TLS on a connected socket; true when the whole answer came back.
bool tlsRequest(SSL_CTX* context, int fd, const char* address) {
    SSL* ssl = SSL_new(context);
    // The peer's certificate is checked against the IP address, since both origins are reached by
    // IP rather than by a DNS name.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address);
    SSL_set_fd(ssl, fd);
    bool ok = false;
    if (SSL_connect(ssl) == 1) {
        std::string request = std::string("GET / HTTP/1.1\r\nHost: ") + address + "\r\nUser-Agent: load\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        std::string answer;
        char buffer[4096];
        // Reads until the peer closes or an error occurs; the Connection: close answer makes
        // closing the normal end.
        for (;;) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        // Success needs a 200 status line at the start and the body ok at the end, so a cut-off
        // answer fails.
        ok = answer.rfind("HTTP/1.1 200", 0) == 0 && answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "ok") == 0;
        if (!ok && std::getenv("QUORVEL_BENCH_DEBUG")) std::fprintf(stderr, "answer: %s\n", answer.c_str());
    }
    // Setting QUORVEL_BENCH_DEBUG to any value turns on these diagnostics on standard error.
    if (!ok && std::getenv("QUORVEL_BENCH_DEBUG"))
        std::fprintf(stderr, "TLS request failed: %s\n", X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    SSL_free(ssl);
    ERR_clear_error();
    return ok;
}

bool directRequest(SSL_CTX* context, const char* address) {
    int fd = connectTo(address, 443);
    if (fd < 0) return false;
    bool ok = tlsRequest(context, fd, address);
    ::close(fd);
    return ok;
}

bool interceptedRequest(SSL_CTX* context, uint16_t proxyPort, const char* address) {
    // The proxy listens on loopback at the port read from the child's output.
    int fd = connectTo("127.0.0.1", proxyPort);
    if (fd < 0) return false;
    std::string connect = std::string("CONNECT ") + address + ":443 HTTP/1.1\r\nHost: " + address + ":443\r\n\r\n";
    ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    // Reads the CONNECT answer one byte at a time so that no byte of the TLS handshake that
    // follows is taken off the socket before OpenSSL reads it.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    // TLS starts only after a 200 answer to CONNECT, and the handshake with the proxy's leaf then
    // runs over the same socket.
    bool ok = head.rfind("HTTP/1.1 200", 0) == 0 && tlsRequest(context, fd, address);
    // Shared by all client threads; exchange lets exactly one of them print the first failure.
    static std::atomic<bool> reported{false};
    if (!ok && !reported.exchange(true)) std::fprintf(stderr, "first intercepted failure, CONNECT answer: %s\n", head.c_str());
    ::close(fd);
    return ok;
}

// Runs `request` from kClients threads for kDuration; returns completed requests per second.
template <class Request>
double measureRate(Request request, long& failures) {
    // The counters are atomic because all client threads update them.
    std::atomic<long> completed{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
        // Each thread loops until stop, adding one to completed or to failed per request. A
        // request still in flight when stop is set finishes and is counted.
        clients.emplace_back([&] {
            while (!stop) (request() ? completed : failed)++;
        });
    }
    std::this_thread::sleep_for(kDuration);
    stop = true;
    for (auto& client : clients) client.join();
    // The elapsed time includes waiting for those last requests, so the rate divides by the real
    // span, a little over kDuration.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failures = failed;
    return static_cast<double>(completed) / seconds;
}

void InterceptedVersusDirect(benchmark::State& state) {
    // Binding port 443 needs root, so without it the benchmark is skipped instead of failing.
    if (geteuid() != 0) {
        state.SkipWithError("needs root to listen on 127.0.0.77:443");
        return;
    }
    ScratchFolder scratch;
    // A separate authority for the origins. Its root is also the child's SSL_CERT_FILE and what
    // the direct clients trust.
    CertificateAuthority originAuthority(scratch.path / "origin-ca");
    // Both origins get leaves for their IP addresses from that authority.
    Origin origin(kOriginAddress, originAuthority.signedCertificate(kOriginAddress)->sslContext);
    Origin fresh(kFreshOriginAddress, originAuthority.signedCertificate(kFreshOriginAddress)->sslContext);
    if (!origin.listening() || !fresh.listening()) {
        state.SkipWithError("port 443 on 127.0.0.77/78 is taken");
        return;
    }
    // Started only after both origins are listening, so the proxy's upstream connections have
    // somewhere to go.
    ServeProcess serve(scratch.path / "serve", originAuthority.caCertificatePath());
    if (serve.port() == 0) {
        state.SkipWithError("quorvelctl serve did not start");
        return;
    }
    // Direct clients trust the origin root. Intercepted clients trust the root quorvelctl created,
    // because they are shown its leaves.
    auto direct = clientContext(originAuthority.caCertificatePath());
    auto intercepted = clientContext(serve.rootPath());

    for (auto _ : state) {
        // The first CONNECT to a host pays for its leaf (two openssl runs); the second does not.
        auto timed = [&](const char* address) {
            auto begin = std::chrono::steady_clock::now();
            bool ok = interceptedRequest(intercepted.get(), serve.port(), address);
            return ok ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count() : -1.0;
        };
        // This child has never seen the fresh host, so this request includes the mint; a failed
        // request is recorded as -1.
        state.counters["first_mint_request_ms"] = timed(kFreshOriginAddress);
        // The same host again, now served with the leaf minted just before.
        state.counters["cached_leaf_request_ms"] = timed(kFreshOriginAddress);

        // Untimed, so the origin host's leaf already exists before measuring starts and its mint
        // does not lower the intercepted rate.
        interceptedRequest(intercepted.get(), serve.port(), kOriginAddress);  // its leaf, once
        long directFailures = 0, interceptedFailures = 0;
        // Direct first, then intercepted, each with kClients threads for kDuration, so the two
        // never run at the same time.
        double directRate = measureRate([&] { return directRequest(direct.get(), kOriginAddress); }, directFailures);
        double interceptedRate = measureRate(
            [&] { return interceptedRequest(intercepted.get(), serve.port(), kOriginAddress); }, interceptedFailures);
        state.counters["direct_per_s"] = directRate;
        state.counters["intercepted_per_s"] = interceptedRate;
        // The intercepted rate as a percentage of the direct rate: 1500 against 3000 per second
        // gives 50. The value is 0 when no direct request succeeded.
        state.counters["ratio_pct"] = directRate > 0 ? 100.0 * interceptedRate / directRate : 0;
        // Failures from both rate measurements together; the first-mint and cached timings are not
        // counted here.
        state.counters["failures"] = static_cast<double>(directFailures + interceptedFailures);
    }
}
// A single iteration, because the body runs its own timed phases and reports everything through
// counters.
BENCHMARK(InterceptedVersusDirect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
