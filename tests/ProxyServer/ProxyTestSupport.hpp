#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Varnock/ProxyServer/ProxyServer.hpp"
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

/// Writes to `fd` as fast as it can until `limit` bytes are out or one write stalls for
/// 300 ms (nobody takes more); returns what was written.
inline size_t writeUntilStalled(int fd, size_t limit) {
    timeval stall{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    const std::string chunk(64 * 1024, 'x');
    size_t sent = 0;
    while (sent < limit) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    return sent;
}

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

} // namespace quorvel::test
