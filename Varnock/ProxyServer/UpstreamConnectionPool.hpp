#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "Varnock/ProxyServer/ProxyStream.hpp"

namespace quorvel {

struct UpstreamTLSContext;

/// An upstream connection between two requests, with what its next user needs to know.
struct PooledUpstreamConnection {
    /// Declared before the stream, so that the TLS layer is freed while its context lives.
    std::shared_ptr<UpstreamTLSContext> tlsContext;
    std::unique_ptr<ProxyStream> stream;
    uint64_t id = 0;             ///< the connection's number (the traffic log shows it)
    bool loopbackTarget = false; ///< named as loopback and connected on loopback
};

/// The idle upstream connections of one event loop, kept (with "keep client connections alive"
/// on) for the next request to the same origin. A key holds everything that makes two
/// connections interchangeable: scheme, host, port, TLS trust and the upstream proxy in between.
///
/// Bounds: `perOrigin` idle connections per key on this loop and `total` across the server (a
/// count shared by every loop's pool), each closed after `ProxyTimeouts::upstreamIdle` without
/// use. An idle connection is watched for readability: an origin that closes it (or sends
/// anything unasked) gets it closed at once, and `take` peeks once more before handing one
/// out, so a connection the origin already closed is never reused.
///
/// Lives on its loop and is used from it only: no locks. Its waits hold it weakly, so the
/// server may drop it once the loops have stopped.
class UpstreamConnectionPool : public std::enable_shared_from_this<UpstreamConnectionPool> {
public:
    struct Limits {
        size_t perOrigin = 8;
        size_t total = 256;
    };

    /// `totalIdle` counts the idle connections of every pool of the server.
    UpstreamConnectionPool(asio::io_context& loop, std::shared_ptr<std::atomic<size_t>> totalIdle, Limits limits);
    ~UpstreamConnectionPool();
    UpstreamConnectionPool(const UpstreamConnectionPool&) = delete;
    UpstreamConnectionPool& operator=(const UpstreamConnectionPool&) = delete;

    /// The most recently returned live connection for `key`, or nothing.
    std::optional<PooledUpstreamConnection> take(const std::string& key);
    /// Keeps `connection` for `key`; false (and the connection closed) when a bound is reached.
    bool put(const std::string& key, PooledUpstreamConnection connection);
    /// Idle connections on this loop.
    size_t idleCount() const { return count_; }
    size_t idleCount(const std::string& key) const;
    /// Closes every idle connection (the server stops).
    void closeAll();

    const Limits& limits() const { return limits_; }

private:
    struct Entry {
        PooledUpstreamConnection connection;
        std::chrono::steady_clock::time_point since;
        uint64_t serial = 0;
    };
    void watch(const std::string& key, Entry& entry);
    void drop(const std::string& key, uint64_t serial);
    void closeEntry(Entry& entry);
    void armSweep(std::chrono::steady_clock::time_point at);
    void sweep();

    std::shared_ptr<std::atomic<size_t>> totalIdle_;
    Limits limits_;
    std::unordered_map<std::string, std::deque<Entry>> idle_; ///< oldest first
    size_t count_ = 0;
    uint64_t nextSerial_ = 1;
    asio::steady_timer sweepTimer_;
    std::optional<std::chrono::steady_clock::time_point> sweepAt_;
};

} // namespace quorvel
