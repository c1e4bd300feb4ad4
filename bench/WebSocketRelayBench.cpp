// A WebSocket echo through the proxy, with the message parser of the traffic log on and off
// (a log whose WebSocket message limit is 0 parses nothing), plain and intercepted (wss through
// a CONNECT to port 443, decrypted and encrypted again by the proxy), and the peak memory of
// relaying 1 GiB of binary messages with the parser on.
//
// The intercepted echo listens on 127.0.0.79:443, so it needs root (it skips otherwise).
//
// Everything runs in this process: an origin that answers the handshake and echoes each frame
// as a server frame, the proxy (two loops), and a client. Run from the build tree:
// bin/WebSocketRelayBench. The RSS figure is the process's peak (VmHWM) minus what it held
// before the relay began, printed as a counter.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/ProxyServer.hpp"

using namespace quorvel;

namespace {

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool readExactly(int fd, char* into, size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, into, size, 0);
        if (n <= 0) return false;
        into += n;
        size -= size_t(n);
    }
    return true;
}

std::string frameHeader(unsigned opcode, uint64_t length, bool masked) {
    std::string out(1, char(0x80 | opcode));
    const char bit = masked ? char(0x80) : 0;
    if (length < 126) {
        out.push_back(char(bit | char(length)));
    } else if (length <= 0xffff) {
        out.push_back(char(bit | 126));
        out.push_back(char(length >> 8));
        out.push_back(char(length));
    } else {
        out.push_back(char(bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char(length >> shift));
    }
    if (masked) out.append("\x11\x22\x33\x44", 4);
    return out;
}

/// A blocking connection, plain or TLS.
struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;
    bool read(char* into, size_t size) {
        if (!ssl) return readExactly(fd, into, size);
        while (size > 0) {
            int n = SSL_read(ssl, into, int(std::min<size_t>(size, 1 << 30)));
            if (n <= 0) return false;
            into += n;
            size -= size_t(n);
        }
        return true;
    }
    bool write(const char* data, size_t size) {
        if (!ssl) return sendAll(fd, data, size);
        while (size > 0) {
            int n = SSL_write(ssl, data, int(std::min<size_t>(size, 1 << 30)));
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }
};

/// Answers one handshake per connection, then either echoes each frame unmasked or (with
/// `discard`) reads and drops everything. Frames are streamed, never held whole. With `tls`,
/// it listens on `address`:443 and speaks TLS.
class Origin {
public:
    explicit Origin(bool discard, SSL_CTX* tls = nullptr, const char* address = "127.0.0.1")
        : discard_(discard), tls_(tls) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(tls ? 443 : 0);
        inet_pton(AF_INET, address, &where.sin_addr);
        listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        ::listen(listener_, 16);
        socklen_t length = sizeof where;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Origin() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    bool listening() const { return listening_; }

private:
    void run() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Header and payload go out in two sends: without this, Nagle holds the second.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Stream stream{fd, tls_ ? SSL_new(tls_) : nullptr};
            if (stream.ssl) SSL_set_fd(stream.ssl, fd);
            if (!stream.ssl || SSL_accept(stream.ssl) == 1) serve(stream);
            if (stream.ssl) SSL_free(stream.ssl);
            ERR_clear_error();
            ::close(fd);
        }
    }
    void serve(Stream& stream) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && stream.read(&c, 1)) head += c;
        static const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Accept: x\r\n\r\n";
        stream.write(answer.data(), answer.size());
        std::vector<char> buffer(64 * 1024);
        if (discard_) {
            while (::recv(stream.fd, buffer.data(), buffer.size(), 0) > 0) {}
            return;
        }
        for (;;) {
            unsigned char h[14];
            if (!stream.read(reinterpret_cast<char*>(h), 2)) return;
            uint64_t length = h[1] & 0x7f;
            size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (!stream.read(reinterpret_cast<char*>(h + 2), extra + 4)) return;
            if (extra) {
                length = 0;
                for (size_t i = 0; i < extra; ++i) length = length << 8 | h[2 + i];
            }
            const unsigned char* key = h + 2 + extra;
            std::string out = frameHeader(h[0] & 0x0f, length, false);
            if (!stream.write(out.data(), out.size())) return;
            for (uint64_t done = 0; done < length;) {
                size_t take = size_t(std::min<uint64_t>(buffer.size(), length - done));
                if (!stream.read(buffer.data(), take)) return;
                for (size_t i = 0; i < take; ++i) buffer[i] = char(buffer[i] ^ key[(done + i) & 3]);
                if (!stream.write(buffer.data(), take)) return;
                done += take;
            }
        }
    }

    bool discard_;
    SSL_CTX* tls_;
    bool listening_ = false;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

namespace fs = std::filesystem;

/// The intercepted echo's certificates: the origin's own authority (which the proxy trusts for
/// upstreams) and the proxy's, both in a scratch folder.
struct Certificates {
    fs::path folder;
    std::unique_ptr<CertificateAuthority> origin, proxy;
    Certificates() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-wsbench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        origin = std::make_unique<CertificateAuthority>(folder / "origin");
        proxy = std::make_unique<CertificateAuthority>(folder / "proxy");
    }
    ~Certificates() { fs::remove_all(folder); }
};

struct Proxy {
    explicit Proxy(bool parse, Certificates* intercept = nullptr) {
        ProxyConfiguration configuration;
        configuration.listenPort = 0;
        // Rules for every application; interception only for the intercepted echo.
        configuration.additionalHeaders.clear();
        configuration.sourceApps.clear();
        configuration.interceptHTTPS = intercept != nullptr;
        if (intercept) configuration.upstreamTrust.caFiles = {intercept->origin->caCertificatePath().string()};
        server = std::make_unique<ProxyServer>(configuration, [](const ProxyEvent&) {}, 2);
        if (intercept)
            server->setCertificateAuthority(std::shared_ptr<CertificateAuthority>(intercept->proxy.get(), [](CertificateAuthority*) {}));
        auto log = std::make_shared<ExchangeLog>();
        WebSocketMessageLog::Limits off;
        off.messages = 0;
        if (!parse) log->setWebSocketLimits(off);
        server->setExchangeLog(log);
        server->start();
        port = *server->listenPort();
    }
    ~Proxy() { server->stop(); }
    std::unique_ptr<ProxyServer> server;
    uint16_t port = 0;
};

/// A WebSocket to the origin through the proxy, past the 101.
int openWebSocket(uint16_t proxyPort, uint16_t originPort) {
    int fd = connectTo(proxyPort);
    const std::string host = "127.0.0.1:" + std::to_string(originPort);
    const std::string request = "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sendAll(fd, request.data(), request.size());
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

long peakRSSKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

long currentRSSKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

/// Writes `out` and reads `in.size()` bytes back on one TLS connection from one thread (an SSL
/// object takes no concurrent calls): non-blocking, driven by poll.
bool exchangeOverTLS(SSL* ssl, int fd, const std::string& out, std::string& in) {
    size_t written = 0, read = 0;
    while (read < in.size()) {
        bool progress = false;
        if (written < out.size()) {
            int n = SSL_write(ssl, out.data() + written, int(out.size() - written));
            if (n > 0) {
                written += size_t(n);
                progress = true;
            } else if (int e = SSL_get_error(ssl, n); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                return false;
            }
        }
        int n = SSL_read(ssl, in.data() + read, int(in.size() - read));
        if (n > 0) {
            read += size_t(n);
            progress = true;
        } else if (int e = SSL_get_error(ssl, n); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            return false;
        }
        if (!progress) {
            pollfd p{fd, short(POLLIN | (written < out.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
        }
    }
    return true;
}

/// Echo: batches of 64 text messages of `range(0)` bytes, each batch sent then read back.
void BM_WebSocketEcho(benchmark::State& state, bool parse) {
    Origin origin(false);
    Proxy proxy(parse);
    int fd = openWebSocket(proxy.port, origin.port());
    if (fd < 0) return state.SkipWithError("handshake failed");
    const size_t size = size_t(state.range(0));
    std::string payload(size, 'm');
    for (size_t i = 0; i < size; ++i) payload[i] = char('a' + i % 26);
    std::string masked = payload;
    for (size_t i = 0; i < size; ++i) masked[i] = char(masked[i] ^ "\x11\x22\x33\x44"[i & 3]);
    std::string batch, expected;
    constexpr int perBatch = 64;
    for (int i = 0; i < perBatch; ++i) {
        batch += frameHeader(1, size, true) + masked;
        expected += frameHeader(1, size, false) + payload;
    }
    std::string back(expected.size(), '\0');
    for (auto _ : state) {
        std::thread writer([&] { sendAll(fd, batch.data(), batch.size()); });
        const bool ok = readExactly(fd, back.data(), back.size());
        writer.join();
        if (!ok || back != expected) return state.SkipWithError("echo lost or changed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * perBatch * 2); // each message passes twice
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(batch.size() + expected.size()));
    ::close(fd);
}

/// The same echo over wss through interception: CONNECT 127.0.0.79:443, TLS with the proxy's
/// leaf, the handshake and frames inside; the proxy speaks TLS to the origin.
void BM_WebSocketEchoIntercepted(benchmark::State& state, bool parse) {
    if (geteuid() != 0) return state.SkipWithError("needs root to listen on 127.0.0.79:443");
    static const char* const address = "127.0.0.79";
    Certificates certificates;
    auto leaf = certificates.origin->signedCertificate(address);
    Origin origin(false, leaf->sslContext.get(), address);
    if (!origin.listening()) return state.SkipWithError("port 443 on 127.0.0.79 is taken");
    Proxy proxy(parse, &certificates);

    int fd = connectTo(proxy.port);
    const std::string connect = std::string("CONNECT ") + address + ":443 HTTP/1.1\r\nHost: " + address + ":443\r\n\r\n";
    sendAll(fd, connect.data(), connect.size());
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (head.rfind("HTTP/1.1 200", 0) != 0) return state.SkipWithError("CONNECT refused");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), address);
    if (SSL_connect(ssl.get()) != 1) return state.SkipWithError("TLS with the proxy failed");
    Stream stream{fd, ssl.get()};
    const std::string request = std::string("GET / HTTP/1.1\r\nHost: ") + address +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    stream.write(request.data(), request.size());
    head.clear();
    while (head.find("\r\n\r\n") == std::string::npos && stream.read(&c, 1)) head += c;
    if (head.rfind("HTTP/1.1 101", 0) != 0) return state.SkipWithError(("handshake failed: " + head.substr(0, 40)).c_str());
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    const size_t size = size_t(state.range(0));
    std::string payload(size, 'm');
    for (size_t i = 0; i < size; ++i) payload[i] = char('a' + i % 26);
    std::string masked = payload;
    for (size_t i = 0; i < size; ++i) masked[i] = char(masked[i] ^ "\x11\x22\x33\x44"[i & 3]);
    std::string batch, expected;
    constexpr int perBatch = 64;
    for (int i = 0; i < perBatch; ++i) {
        batch += frameHeader(1, size, true) + masked;
        expected += frameHeader(1, size, false) + payload;
    }
    std::string back(expected.size(), '\0');
    for (auto _ : state) {
        if (!exchangeOverTLS(ssl.get(), fd, batch, back) || back != expected)
            return state.SkipWithError("echo lost or changed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * perBatch * 2);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(batch.size() + expected.size()));
    ssl.reset();
    ::close(fd);
}

/// 1 GiB of binary messages (1 MiB each) through the proxy with the parser on; the origin
/// drops them. Counters: peak RSS above what the process held before, in MiB.
void BM_WebSocketGigabyte(benchmark::State& state) {
    for (auto _ : state) {
        Origin origin(true);
        Proxy proxy(true);
        int fd = openWebSocket(proxy.port, origin.port());
        if (fd < 0) return state.SkipWithError("handshake failed");
        const long before = currentRSSKiB();
        constexpr size_t messageSize = 1u << 20;
        std::string message = frameHeader(2, messageSize, true);
        for (size_t i = 0; i < messageSize; ++i) message.push_back(char((i * 7 + i / 251) & 0xff));
        for (int i = 0; i < 1024; ++i)
            if (!sendAll(fd, message.data(), message.size())) return state.SkipWithError("send failed");
        ::close(fd);
        // The record is finished once the proxy sees the close: wait for it.
        for (int i = 0; i < 500 && proxy.server->exchangeLog()->count() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto records = proxy.server->exchangeLog()->since(0);
        state.counters["peakRSSMiBAboveStart"] = double(peakRSSKiB() - before) / 1024.0;
        state.counters["peakRSSMiB"] = double(peakRSSKiB()) / 1024.0;
        state.counters["messagesParsed"] = records.empty() ? 0 : double(records.front()->webSocket.seen);
        state.counters["bytesUpGiB"] = records.empty() ? 0 : double(records.front()->bytesUp) / double(1u << 30);
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_WebSocketEcho, parserOn, true)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_WebSocketEcho, parserOff, false)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_WebSocketEchoIntercepted, parserOn, true)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_WebSocketEchoIntercepted, parserOff, false)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(3);
BENCHMARK(BM_WebSocketGigabyte)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
