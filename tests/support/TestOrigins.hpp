#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestPaths.hpp"

namespace quorvel::test {

/// A throwaway certificate authority for TLS tests: a root written to `rootPath()` (point
/// SSL_CERT_FILE at it) and a server context whose leaf covers the given names and addresses.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    /// PEM file of the root certificate.
    const std::filesystem::path& rootPath() const { return rootPath_; }
    /// A TLS server context with a leaf for DNS names `dnsNames` and IP addresses `ips`.
    SSL_CTX* serverContext(const std::vector<std::string>& dnsNames = {"localhost"},
                           const std::vector<std::string>& ips = {"127.0.0.1"});

private:
    TempDir dir_;
    std::filesystem::path rootPath_;
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::vector<SSL_CTX*> contexts_;
};

/// Sets an environment variable for the object's lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

/// A listener that serves each accepted connection on a thread of its own and closes it when
/// `serve` returns. The destructor shuts down the connections still open and joins every
/// thread, so it must be destroyed before what `serve` uses.
class ThreadPerConnectionServer {
public:
    /// Listens on 127.0.0.1 at a port the system chooses.
    explicit ThreadPerConnectionServer(std::function<void(int fd)> serve);
    /// Serves `listener`, a listening socket it takes over.
    ThreadPerConnectionServer(int listener, std::function<void(int fd)> serve);
    ~ThreadPerConnectionServer();
    ThreadPerConnectionServer(const ThreadPerConnectionServer&) = delete;
    ThreadPerConnectionServer& operator=(const ThreadPerConnectionServer&) = delete;
    uint16_t port() const { return port_; }
    /// Connections accepted so far.
    size_t accepted() const { return accepted_.load(); }

private:
    std::function<void(int fd)> serve_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> accepted_{0};
    std::thread acceptThread_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

/// A loopback origin server with one thread per connection. It reads one request (head and a
/// Content-Length or chunked body), records the raw bytes, writes what the responder returns
/// and closes. An empty answer closes without writing anything.
class TestOrigin {
public:
    using Responder = std::function<std::string(const std::string& rawRequest)>;
    struct Options {
        SSL_CTX* tls = nullptr;             ///< serve TLS with this context
        bool ipv6 = false;                  ///< listen on ::1 instead of `address`
        std::string address = "127.0.0.1"; ///< the address to listen on
        uint16_t port = 0;                  ///< 0: one the system chooses
    };

    explicit TestOrigin(Responder responder);
    TestOrigin(Responder responder, Options options);
    ~TestOrigin();
    TestOrigin(const TestOrigin&) = delete;
    TestOrigin& operator=(const TestOrigin&) = delete;

    uint16_t port() const { return server_.port(); }
    /// The raw requests received so far.
    std::vector<std::string> requests() const;
    /// Waits until `count` requests arrived; false on timeout.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    /// Connections accepted so far (including those that sent nothing).
    size_t connectionCount() const { return server_.accepted(); }

    /// A responder answering 200 with `body` and a Content-Length.
    static Responder fixed(std::string body, std::string extraHeaders = {});

private:
    void serve(int fd);

    Responder responder_;
    Options options_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> requests_;
    ThreadPerConnectionServer server_;
};

/// A loopback TCP server that echoes every byte back (for tunnels), with an optional greeting.
class TCPEchoServer {
public:
    explicit TCPEchoServer(std::string greeting = {});
    uint16_t port() const { return server_.port(); }

private:
    std::string greeting_;
    ThreadPerConnectionServer server_;
};

/// How a read stopped: the peer closed (end of stream), reset the connection, or said nothing
/// more within the client's timeout (the connection is still open).
enum class ReadEnd { none, endOfStream, reset, timeout };
std::ostream& operator<<(std::ostream& out, ReadEnd end);

/// A blocking loopback client for raw HTTP bytes, with receive timeouts so a test never hangs.
class RawClient {
public:
    explicit RawClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes);
    /// Shuts down the sending side.
    void shutdownWrite();
    /// Closes the connection (the descriptor too), as a client that leaves does.
    void close();
    /// Reads until the peer closes (or the timeout); returns everything read. `lastEnd()` says
    /// which of the two it was.
    std::string readAll();
    /// Reads until `marker` appears in what was read (or close/timeout).
    std::string readUntil(const std::string& marker);
    /// Reads exactly `size` bytes unless the peer closes first.
    std::string readExactly(size_t size);
    /// Whether the peer has closed: a read returns 0 (or a reset) within the timeout.
    bool waitForClose();
    /// How the last read stopped (`none` while it stopped because it had what it wanted).
    ReadEnd lastEnd() const { return lastEnd_; }
    int fd() const { return fd_; }

private:
    /// One recv into `pending_`; false (with `lastEnd_` set) when nothing more came.
    bool receiveMore(size_t most = 65536);

    int fd_ = -1;
    std::string pending_;
    ReadEnd lastEnd_ = ReadEnd::none;
};

/// One complete request through a proxy on `proxyPort`: sends `request`, returns the answer
/// read until the proxy closes the connection. The proxy closes after every answer, so a read
/// that stops on the timeout instead (or on a reset) fails the calling test.
std::string roundTrip(uint16_t proxyPort, const std::string& request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A parsed HTTP response, for assertions.
struct ParsedResponse {
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; ///< raw body bytes as received (chunked framing left in)
    /// First value of a header (case-insensitive), or nullopt.
    std::optional<std::string> header(const std::string& name) const;
    /// Number of headers with that name.
    size_t count(const std::string& name) const;
};
ParsedResponse parseResponse(const std::string& raw);

/// The body of a raw request (after the blank line).
std::string requestBody(const std::string& rawRequest);
/// The first value of a header in a raw request or response head, or nullopt.
std::optional<std::string> rawHeader(const std::string& raw, const std::string& name);
/// The request line of a raw request.
std::string requestLine(const std::string& rawRequest);
/// Reads from `fd` until the blank line that ends a head, with `timeout` for each read and
/// write on `fd`: everything read (what came behind the head too), or less when the peer
/// closed or went quiet first.
std::string receiveHead(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A loopback port that refuses connections: bound but never listening, and held for the
/// object's lifetime so that nothing else can take it in the meantime.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

/// Accepts one connection on `listener`, waiting at most `timeout`; -1 (and a test failure
/// naming `what`) when nobody came.
int acceptWithin(int listener, const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A listening TCP socket on 127.0.0.1 (or ::1) at a port the system chose, stored in `port`.
int listenLoopback(bool ipv6, uint16_t& port);

/// A listening TCP socket on an IPv4 or IPv6 address at `port` (0: one the system chooses,
/// stored back in `port`); throws when the address and port cannot be bound.
int listenOn(const std::string& address, uint16_t& port, int backlog = 128);

} // namespace quorvel::test
