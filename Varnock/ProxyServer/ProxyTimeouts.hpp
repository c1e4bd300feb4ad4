#pragma once

#include <chrono>

namespace quorvel {

/// Every time limit of a connection's life, in one place. Tunnels and streamed responses have
/// none (TCP keep-alive finds dead peers instead); the upstream connect has its own
/// (UpstreamConnector::defaultTimeout).
struct ProxyTimeouts {
    /// From the connection's start (or the end of the previous stage, e.g. the TLS handshake
    /// of an intercepted connection) until the request head is complete.
    std::chrono::milliseconds clientHead{std::chrono::seconds(60)};
    /// Longest silence inside a request body.
    std::chrono::milliseconds requestBodyIdle{std::chrono::seconds(60)};
    /// The TLS handshake with an intercepted client.
    std::chrono::milliseconds clientTLSHandshake{std::chrono::seconds(30)};
    /// A kept-alive client connection with no request under way is closed (quietly) after this.
    std::chrono::milliseconds clientIdle{std::chrono::seconds(60)};
    /// Sending TLS close_notify to an intercepted client before the TCP close.
    std::chrono::milliseconds clientTLSClose{std::chrono::seconds(2)};
    /// From the end of the request sent upstream until the response head. Long, because
    /// developers pause their dev servers in a debugger.
    std::chrono::milliseconds upstreamResponseHead{std::chrono::seconds(300)};
    /// An idle upstream connection kept for reuse (keep-alive on) is closed after this.
    std::chrono::milliseconds upstreamIdle{std::chrono::seconds(30)};

    /// The values every connection uses. Tests shorten them before starting a server; nothing
    /// changes them while connections run.
    static ProxyTimeouts& current() {
        static ProxyTimeouts values;
        return values;
    }
};

} // namespace quorvel
