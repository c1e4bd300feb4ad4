#pragma once

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/ProxyServer.hpp"
#include "support/TestCertificates.hpp"
#include "support/TestOrigins.hpp"

namespace quorvel::test {

/// The largest buffer TCP may grow for a socket on this machine (the third field of
/// /proc/sys/net/ipv4/tcp_rmem or tcp_wmem), or `fallback` when it can't be read.
inline size_t tcpBufferMaximum(const char* path, size_t fallback) {
    std::ifstream file(path);
    size_t minimum = 0, initial = 0, maximum = 0;
    if (file >> minimum >> initial >> maximum && maximum > 0) return maximum;
    return fallback;
}

/// What the kernel may hold between a writer and a reader that stopped reading, with the
/// proxy in between: its receiving socket up to the tcp_rmem maximum, the two sending sockets
/// up to the tcp_wmem maximum, and some slack for the reader's own buffer. A relay that keeps
/// reading without bound goes past it.
inline size_t socketBuffersBound() {
    return tcpBufferMaximum("/proc/sys/net/ipv4/tcp_rmem", 6u << 20) +
           2 * tcpBufferMaximum("/proc/sys/net/ipv4/tcp_wmem", 4u << 20) + (8u << 20);
}

/// Byte `position` of a counter pattern: every 8 bytes hold their own index, so a block that
/// is lost, doubled or moved shows up in a comparison (one repeated byte would hide it).
inline char patternByte(uint64_t position) { return char(((position / 8) >> (8 * (position % 8))) & 0xff); }

/// `size` bytes of the counter pattern starting at `offset`.
inline std::string pattern(uint64_t offset, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = patternByte(offset + i);
    return bytes;
}

/// The first offset where `received` differs from the pattern (or its size when it matches).
inline size_t firstPatternMismatch(const std::string& received, uint64_t offset = 0) {
    for (size_t i = 0; i < received.size(); ++i)
        if (received[i] != patternByte(offset + i)) return i;
    return received.size();
}

/// Writes the counter pattern to a connected socket: first until the reader side stops taking
/// bytes, then (once the test has started draining) the rest.
class PatternWriter {
public:
    PatternWriter(int fd, size_t total) : fd_(fd), total_(total) {}

    /// Writes as fast as the peer takes bytes until `total` are out or the peer stopped: neither
    /// a write goes through nor the socket's unsent queue shrinks across `quietChecks` checks
    /// `interval` apart. One slow moment of a busy machine is not a stop; several in a row with
    /// nothing moving at all are. Returns whether it stopped before the end.
    bool writeUntilStalled(int quietChecks = 8, std::chrono::milliseconds interval = std::chrono::milliseconds(250)) {
        int quiet = 0;
        int lastQueued = queued();
        while (sent_ < total_) {
            pollfd writable{fd_, POLLOUT, 0};
            if (::poll(&writable, 1, int(interval.count())) == 1 && writeSome(MSG_DONTWAIT)) {
                quiet = 0;
                lastQueued = queued();
                continue;
            }
            const int now = queued();
            quiet = now < lastQueued ? 0 : quiet + 1;
            lastQueued = now;
            if (quiet >= quietChecks) return true;
        }
        return false;
    }

    /// Writes what is left, blocking (with a send timeout so a stuck relay fails the test).
    /// Returns whether everything went out.
    bool writeRest(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        timeval tv{timeout.count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        while (sent_ < total_)
            if (!writeSome(0)) return false;
        return true;
    }

    size_t sent() const { return sent_; }

private:
    bool writeSome(int flags) {
        const size_t size = std::min<size_t>(64 * 1024, total_ - sent_);
        const std::string chunk = pattern(sent_, size);
        ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | flags);
        if (n <= 0) return false;
        sent_ += size_t(n);
        return true;
    }
    int queued() const {
        int bytes = 0;
        ::ioctl(fd_, SIOCOUTQ, &bytes);
        return bytes;
    }

    int fd_;
    size_t total_;
    size_t sent_ = 0;
};

/// An upstream for one connection that writes `total` bytes of the counter pattern (after
/// reading a request and answering with `head`, when `head` is set) until the reader side
/// stops taking bytes, and the rest once the test calls `drain()`.
class StallingUpstream {
public:
    StallingUpstream(size_t total, std::string what, std::string head = {}) {
        listener_ = listenLoopback(false, port_);
        thread_ = std::thread([this, total, what = std::move(what), head = std::move(head)] {
            int fd = acceptWithin(listener_, what);
            if (fd < 0) return stopped_.set_value(0);
            if (!head.empty()) {
                receiveHead(fd);
                ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            }
            PatternWriter writer(fd, total);
            stopped_.set_value(writer.writeUntilStalled() ? writer.sent() : 0);
            draining_.get_future().wait_for(std::chrono::seconds(60));
            finished_ = writer.writeRest();
            ::close(fd);
        });
    }
    ~StallingUpstream() {
        if (!drainCalled_) draining_.set_value();
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    /// Waits until the upstream came to a stop (or sent everything; each of its waits is
    /// bounded): the bytes out by then, 0 when it never stopped or nobody connected.
    size_t sentWhenStalled() { return stopped_.get_future().get(); }
    void drain() {
        drainCalled_ = true;
        draining_.set_value();
    }
    /// Waits for the upstream to end: whether everything went out after `drain()`.
    bool finished() {
        if (thread_.joinable()) thread_.join();
        return finished_;
    }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::promise<void> draining_;
    std::promise<size_t> stopped_;
    bool drainCalled_ = false;
    bool finished_ = false;
    std::thread thread_;
};

/// Collects engine events from any thread and lets a test wait for one.
class EventRecorder {
public:
    ProxyEventHandler handler() {
        return [this](const ProxyEvent& event) {
            {
                std::lock_guard lock(lock_);
                events_.push_back(event);
            }
            changed_.notify_all();
        };
    }
    std::vector<ProxyEvent> events() const {
        std::lock_guard lock(lock_);
        return events_;
    }
    /// Waits until an event satisfies `predicate`; returns it (or a default failure on timeout).
    std::optional<ProxyEvent> waitFor(std::function<bool(const ProxyEvent&)> predicate,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(lock_);
        std::optional<ProxyEvent> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& event : events_)
                if (predicate(event)) {
                    found = event;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<ProxyEvent> waitFor(ProxyEvent::Kind kind, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return waitFor([kind](const ProxyEvent& e) { return e.kind == kind; }, timeout);
    }
    size_t count(ProxyEvent::Kind kind) const {
        std::lock_guard lock(lock_);
        return size_t(std::count_if(events_.begin(), events_.end(), [&](const ProxyEvent& e) { return e.kind == kind; }));
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<ProxyEvent> events_;
};

/// A running proxy on an ephemeral port with an empty configuration.
struct RunningProxy {
    explicit RunningProxy(ProxyConfiguration configuration = emptyConfiguration()) {
        configuration.listenPort = 0;
        server = std::make_unique<ProxyServer>(std::move(configuration), recorder.handler(), 2);
        server->start();
        port = *server->listenPort();
    }
    ~RunningProxy() {
        if (server) server->stop();
    }
    static ProxyConfiguration emptyConfiguration() {
        ProxyConfiguration configuration;
        configuration.additionalHeaders.clear();
        configuration.sourceApps.clear();
        configuration.interceptHTTPS = false;
        return configuration;
    }
    std::string get(const std::string& request) const { return roundTrip(port, request); }

    EventRecorder recorder;
    std::unique_ptr<ProxyServer> server;
    uint16_t port = 0;
};

/// A proxy with interception on, issuing leaves from an authority of the test's own.
class InterceptingProxyTest : public ::testing::Test {
protected:
    void SetUp() override { installSharedTestRoot(caFolder.path()); }

    void startProxy(ProxyConfiguration configuration, const std::string& openssl = "/usr/bin/openssl") {
        authority = std::make_shared<CertificateAuthority>(caFolder.path(), std::make_shared<InertTrustStore>(), openssl);
        configuration.listenPort = 0;
        configuration.interceptHTTPS = true;
        server = std::make_unique<ProxyServer>(std::move(configuration), recorder.handler(), 2);
        server->setCertificateAuthority(authority);
        server->start();
        port = *server->listenPort();
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& event : recorder.events()) std::printf("event %d %s %s\n", int(event.kind), event.host.c_str(), event.message.c_str());
        if (server) server->stop();
    }
    std::filesystem::path root() const { return caFolder.path() / "quorvelRootCA.pem"; }

    TempDir caFolder;
    std::shared_ptr<CertificateAuthority> authority;
    EventRecorder recorder;
    std::unique_ptr<ProxyServer> server;
    uint16_t port = 0;
};

/// A TLS client over a CONNECT through the proxy, trusting only `root`.
class InterceptedClient {
public:
    InterceptedClient(uint16_t proxyPort, const std::string& host, const std::filesystem::path& root)
        : raw_(proxyPort) {
        raw_.send("CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n");
        accepted = raw_.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0;
        if (!accepted) return;
        context_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_load_verify_locations(context_.get(), root.c_str(), nullptr);
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
        SSL_set1_host(ssl_.get(), host.c_str());
        SSL_set_fd(ssl_.get(), raw_.fd());
        secured = SSL_connect(ssl_.get()) == 1;
        ERR_clear_error();
    }
    void send(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            int n = SSL_write(ssl_.get(), bytes.data() + at, int(std::min<size_t>(bytes.size() - at, 1 << 20)));
            if (n <= 0) return;
            at += size_t(n);
        }
    }
    /// Reads until `size` bytes arrived or the connection ends.
    std::string read(size_t size) {
        std::string result;
        char buffer[16384];
        while (result.size() < size) {
            int n = SSL_read(ssl_.get(), buffer, int(std::min(sizeof buffer, size - result.size())));
            if (n <= 0) break;
            result.append(buffer, size_t(n));
        }
        return result;
    }
    std::string readHead() {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto byte = read(1);
            if (byte.empty()) break;
            head += byte;
        }
        return head;
    }

    /// Reads until the proxy ends the session: true when it sent a TLS close_notify first
    /// (not just a TCP close), false on a bare close, a reset or the timeout.
    bool endsWithCloseNotify() {
        char buffer[16384];
        int n;
        while ((n = SSL_read(ssl_.get(), buffer, sizeof buffer)) > 0) {}
        const bool notified = SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return notified;
    }

    bool accepted = false;
    bool secured = false;

private:
    RawClient raw_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

/// The first finished exchange of `log`, waited for up to ten seconds; null when none came.
inline ExchangeRecordPtr firstFinishedExchange(const ExchangeLog& log) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto records = log.since(0, 1); !records.empty()) return records.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

/// The finished exchanges of `log` once there are at least `count`, waited for up to ten
/// seconds (a record reaches the log once its client's application is known); what there is
/// by then otherwise.
inline std::vector<ExchangeRecordPtr> finishedExchanges(const ExchangeLog& log, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto records = log.since(0);
    while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        records = log.since(0);
    }
    return records;
}

} // namespace quorvel::test
