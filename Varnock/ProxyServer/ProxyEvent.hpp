#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quorvel {

/// What the engine reports to its owner. A tagged value: `kind` says which of the payload
/// fields are meaningful.
struct ProxyEvent {
    enum class Kind { listening, request, tunnel, interceptedHTTPS, websocket, failure, stopped };

    Kind kind = Kind::failure;
    uint16_t port = 0;      ///< listening, tunnel
    std::string host;       ///< tunnel, interceptedHTTPS, websocket
    std::string method;     ///< request, interceptedHTTPS
    std::string path;       ///< request, interceptedHTTPS, websocket: the request target sent upstream
    std::string message;    ///< failure
    /// request, tunnel: the client application the selection leaves out, so no rule acted (for a
    /// tunnel: it was not intercepted); empty when the rules were free to act (selected, nothing
    /// selected, or the client unknown) and for tunnels that interception would not take anyway.
    std::string notSelectedApp;
    /// request, tunnel, interceptedHTTPS, websocket: the network conditions' profile slowing it
    /// down ("3G", "custom"); empty when none does.
    std::string throttle;

    static ProxyEvent listening(uint16_t port);
    static ProxyEvent request(std::string method, std::string path, std::string notSelectedApp = {});
    static ProxyEvent tunnel(std::string host, uint16_t port, std::string notSelectedApp = {});
    static ProxyEvent interceptedHTTPS(std::string host, std::string method, std::string path);
    /// A WebSocket handshake the upstream accepted: from now on raw bytes are relayed.
    static ProxyEvent webSocket(std::string host, std::string path);
    static ProxyEvent failure(std::string message);
    static ProxyEvent stopped();

    /// The event's name as written in JSON: "listening", "request", ...
    const char* name() const;
    /// One JSON object on one line, e.g. {"event":"listening","port":9090}.
    std::string toJSONLine() const;

    bool operator==(const ProxyEvent&) const = default;
};

/// The one reporting channel; called from any thread, it must not block.
using ProxyEventHandler = std::function<void(const ProxyEvent&)>;

} // namespace quorvel
