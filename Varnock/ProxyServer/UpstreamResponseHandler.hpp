#pragma once

#include <asio.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Varnock/ProxyServer/ForwardRequestContext.hpp"
#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "Varnock/ProxyServer/ProxyStream.hpp"

namespace quorvel {

class ProxyHTTPHandler;

/// One upstream connection carrying one request, and the relay of its response.
///
/// States: connecting (with retries) → [TLS handshake] → request written, response read →
/// done. Before the response head every failure becomes a 502 for the client; after it a
/// failure cuts the client connection. The relay stops reading upstream while the client
/// has more than `ProxyHTTPHandler::writeQueueLimit` bytes queued, so a slow client never
/// makes the proxy buffer a whole response. It runs on the client connection's loop, holds
/// the client strongly and is held by it only weakly (through the client's close hook),
/// except while paused for back-pressure, when the client's writable wait holds it.
class UpstreamResponseHandler : public std::enable_shared_from_this<UpstreamResponseHandler>,
                                private HTTPParser::Delegate {
public:
    UpstreamResponseHandler(std::shared_ptr<ProxyHTTPHandler> client, ForwardRequestContext context,
                            std::vector<std::string> body, HTTPHeaders trailers);
    ~UpstreamResponseHandler() override;

    /// Starts connecting; the rest happens on the loop.
    void start();
    /// Closes the upstream connection (idempotent).
    void close();

private:
    void connectWithRetry(int attemptsRemaining);
    void onConnectFailed(std::error_code error, int attemptsRemaining);
    void onConnected(asio::ip::tcp::socket socket);
    void sendRequest();
    void doRead();
    void onRead(std::error_code error, size_t size);
    void flushToClient();
    void failBeforeHead(const std::string& message);
    std::string describe(const std::error_code& error);

    void onResponseHead(HTTPResponseHead&& head) override;
    void onBody(std::string_view part) override;
    bool onEnd(HTTPHeaders&& trailers) override;

    std::shared_ptr<ProxyHTTPHandler> client_;
    ForwardRequestContext context_;
    std::vector<std::string> body_;
    HTTPHeaders trailers_;
    std::string connectHost_;
    std::optional<ProxyStream> stream_;
    asio::steady_timer retryTimer_;
    HTTPParser parser_;
    bool hasReceivedResponseHead_ = false;
    bool receivedAnyByte_ = false;
    bool interim_ = false;
    bool finished_ = false;
    bool closed_ = false;
    BodyFraming framing_ = BodyFraming::none;
    std::string out_;
    std::array<char, 32 * 1024> readBuffer_;
};

} // namespace quorvel
