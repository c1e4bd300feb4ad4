#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/ProxyServer/DeviceGate.hpp"
#include "Varnock/ProxyServer/BreakpointRegistry.hpp"
#include "Varnock/ProxyServer/EventLoopGroup.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/NetworkThrottle.hpp"
#include "Varnock/ProxyServer/ProxyEvent.hpp"
#include "Varnock/ProxyServer/UpstreamConnectionPool.hpp"
#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

class ProxyHTTPHandler;

/// The accepted client connections still open. Held weakly: the registry never keeps a
/// connection alive, and a connection removes itself when it closes.
class ActiveChannelRegistry {
public:
    /// Registers a connection; returns false when the server is shutting down, in which
    /// case the caller closes it at once.
    bool insert(const std::shared_ptr<ProxyHTTPHandler>& connection);
    void remove(const ProxyHTTPHandler* connection);
    /// Marks the registry as stopping and returns the connections to close.
    std::vector<std::weak_ptr<ProxyHTTPHandler>> beginShutdown();
    /// The connections still registered.
    std::vector<std::weak_ptr<ProxyHTTPHandler>> copy() const;
    size_t count() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<const ProxyHTTPHandler*, std::weak_ptr<ProxyHTTPHandler>> channels_;
    bool isShuttingDown_ = false;
};

/// The descriptors the engine may open for its connections, counted rather than guessed from
/// the number of connections: an open client connection holds its socket and at most one
/// upstream socket, a raw tunnel two pipes (four descriptors) besides, and an idle upstream
/// connection kept for reuse one. The listener admits a
/// connection only while there is room for it and for a tunnel's pipes, so the process's own
/// limit (less a reserve for everything else the process opens) is never what stops a client.
class DescriptorBudget {
public:
    static constexpr size_t perConnection = 2;
    static constexpr size_t perTunnel = 4;

    /// Sets the budget from the process's soft descriptor limit, for `acceptors` listeners that
    /// each may have one accept under way.
    void setProcessLimit(size_t softLimit, size_t acceptors);
    size_t limit() const { return limit_; }
    /// Whether one more connection fits beside `openConnections`, with room for a tunnel's pipes.
    /// Every listener's accept under way was admitted against an older count, so room is kept
    /// for all of them.
    bool admitsConnection(size_t openConnections) const;
    /// Takes a tunnel's pipes; false when they do not fit (then nothing was taken).
    bool takeTunnel(size_t openConnections);
    void giveTunnel() { tunnels_.fetch_sub(1, std::memory_order_relaxed); }
    /// Idle upstream connections kept for reuse, counted by every loop's pool.
    const std::shared_ptr<std::atomic<size_t>> idleUpstreamConnections = std::make_shared<std::atomic<size_t>>(0);

private:
    size_t limit_ = 256;
    size_t acceptors_ = 1;
    std::atomic<size_t> tunnels_{0};
};

/// The TLS sessions of earlier upstream connections, for resumption (an abbreviated handshake
/// with the origin): the latest session per server, at most `maximumEntries` servers. The key
/// names the server and how its certificate was checked, so a session made without verifying
/// is never offered where verification is required. Thread-safe.
class UpstreamTLSSessionCache {
public:
    static constexpr size_t maximumEntries = 256;
    UpstreamTLSSessionCache() = default;
    ~UpstreamTLSSessionCache();
    UpstreamTLSSessionCache(const UpstreamTLSSessionCache&) = delete;
    UpstreamTLSSessionCache& operator=(const UpstreamTLSSessionCache&) = delete;

    /// Lets `context` hand this cache the sessions its connections receive.
    void attach(SSL_CTX* context);
    /// Offers `ssl` the session stored for `key`, and files the sessions it receives under it.
    void prepare(SSL* ssl, const std::string& key);
    size_t count() const;

private:
    static int onNewSession(SSL* ssl, SSL_SESSION* session);
    void store(const std::string& key, SSL_SESSION* session);

    mutable std::mutex lock_;
    std::unordered_map<std::string, SSL_SESSION*> sessions_;
    std::deque<std::string> order_; ///< keys, oldest first
};

/// A client-side TLS context for https upstreams and what went wrong loading its extra roots.
struct UpstreamTLSContext {
    asio::ssl::context context{asio::ssl::context::tls_client};
    UpstreamTLSSessionCache sessions;
    /// The extra CA files it was built with.
    std::vector<std::string> caFiles;
    /// The files that could not be loaded, with the reason ("" when all loaded).
    std::string loadProblems;
};

/// What every connection of one server shares: the store, the event callback, the loops,
/// the registry and the upstream TLS client context.
class ServerContext {
public:
    ServerContext(ProxyConfiguration configuration, ProxyEventHandler onEvent, unsigned loopThreads);

    ProxyConfigurationStore configurationStore;
    ActiveChannelRegistry activeChannels;
    EventLoopGroup group;
    /// What the listener admits connections by: it stops accepting while the budget is spent.
    DescriptorBudget descriptors;
    /// Where finished exchanges go; replaced only before the server starts.
    std::shared_ptr<ExchangeLog> exchangeLog = std::make_shared<ExchangeLog>();
    /// The slow link all throttled connections share (network conditions).
    NetworkThrottle throttle;
    /// Who the device listener admits, and the devices it has seen.
    DeviceGate deviceGate;
    /// The exchanges breakpoints hold.
    BreakpointRegistry breakpoints;

    void emit(const ProxyEvent& event) const {
        if (onEvent_) onEvent_(event);
    }
    /// The client-side TLS context for https upstreams: full verification against the default
    /// trust roots (SSL_CERT_FILE / SSL_CERT_DIR honoured) plus `caFiles`, and ALPN "http/1.1".
    /// Built on first use and again when the list of files changes.
    std::shared_ptr<UpstreamTLSContext> upstreamTLSContext(const std::vector<std::string>& caFiles);
    /// The configuration for one request, without copying the rule lists.
    std::shared_ptr<const ProxyConfiguration> configurationSnapshot() const;
    /// The authority issuing interception leaves: the process-wide one unless set (before start).
    CertificateAuthority& certificateAuthority() {
        return certificateAuthority_ ? *certificateAuthority_ : CertificateAuthority::shared();
    }
    void setCertificateAuthority(std::shared_ptr<CertificateAuthority> authority) {
        certificateAuthority_ = std::move(authority);
    }
    /// The idle upstream connections of `loop` (one of the group's), or nullptr once dropped.
    UpstreamConnectionPool* upstreamPool(const asio::io_context& loop);
    /// Drops the pools; only once the loops have stopped and before they are destroyed.
    void dropUpstreamPools() { upstreamPools_.clear(); }
    /// A new upstream connection's number.
    uint64_t nextUpstreamConnectionId() { return nextUpstreamConnectionId_.fetch_add(1, std::memory_order_relaxed); }

private:
    ProxyEventHandler onEvent_;
    std::mutex tlsLock_;
    std::shared_ptr<UpstreamTLSContext> tlsContext_;
    std::shared_ptr<CertificateAuthority> certificateAuthority_;
    std::vector<std::pair<const asio::io_context*, std::shared_ptr<UpstreamConnectionPool>>> upstreamPools_;
    std::atomic<uint64_t> nextUpstreamConnectionId_{1};
};

} // namespace quorvel
