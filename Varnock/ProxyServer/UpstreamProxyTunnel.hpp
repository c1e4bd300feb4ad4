#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Varnock/ProxyServer/UpstreamProxyAnswer.hpp"
#include "VarnockCore/UpstreamSettings.hpp"

namespace quorvel {

/// A connection to host:port through another HTTP proxy: connect to the proxy, send CONNECT
/// (RFC 9110 section 9.3.6) and wait for a 2xx head; the socket then carries the target's bytes.
///
/// States: connecting → [refused as a loop] → CONNECT written → head read → done. The whole
/// exchange shares one deadline; a head larger than HTTPParser::maximumHeadSize, a body or any
/// byte after a 2xx head fails it. The callback runs once on the loop.
class UpstreamProxyTunnel : public std::enable_shared_from_this<UpstreamProxyTunnel> {
public:
    using Socket = asio::ip::tcp::socket;

    enum class Failure {
        none,
        unreachable, ///< the proxy could not be reached (retrying may help)
        selfLoop,    ///< the proxy is this proxy itself
        refused,     ///< the proxy answered, but not with a tunnel
    };
    /// `message` names the proxy and what failed, empty on success.
    using Callback = std::function<void(Failure failure, const std::string& message, Socket socket)>;
    /// Whether a socket connected to the proxy reaches our own listener.
    using LoopCheck = std::function<bool(const Socket&)>;

    static void open(asio::io_context& loop, UpstreamProxyAddress proxy, std::string host, uint16_t port,
                     std::chrono::milliseconds timeout, LoopCheck isSelf, Callback callback);

    UpstreamProxyTunnel(asio::io_context& loop, UpstreamProxyAddress proxy, std::string host, uint16_t port,
                        Callback callback);

    /// "无法连接上游代理 proxy：error" — also the text for a plain request whose proxy is down.
    static std::string unreachableMessage(const UpstreamProxyAddress& proxy, const std::string& target,
                                          const std::string& errorText);

private:
    void start(std::chrono::milliseconds timeout, LoopCheck isSelf);
    void onConnected(Socket socket, const LoopCheck& isSelf);
    void doRead();
    void onRead(std::error_code error, size_t size);
    void finish(Failure failure, const std::string& message);
    std::string target() const;

    asio::io_context& loop_;
    UpstreamProxyAddress proxy_;
    std::string host_;
    uint16_t port_;
    Callback callback_;
    std::unique_ptr<Socket> socket_;
    asio::steady_timer deadline_;
    std::string request_;
    std::array<char, 4096> buffer_;
    UpstreamProxyAnswer answer_;
    bool done_ = false;
};

} // namespace quorvel
