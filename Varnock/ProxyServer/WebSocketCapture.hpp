#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel {

/// Reads the messages of an accepted WebSocket from copies of the bytes relayed each way and
/// adds them to the exchange's record. It never changes or holds back the relayed bytes; once
/// either direction is found invalid, the connection is no longer parsed and the record says why.
/// Lives beside the relay, on the connection's loop.
class WebSocketCapture {
public:
    /// For the 101 `response` (its Sec-WebSocket-Extensions says whether messages are deflated);
    /// notes the negotiation in `record`. Each message is also published to `log`'s message
    /// observers as it passes.
    WebSocketCapture(const HTTPHeaders& response, ExchangeRecord& record, std::shared_ptr<const ExchangeLog> log = nullptr);
    WebSocketCapture(const WebSocketCapture&) = delete;
    WebSocketCapture& operator=(const WebSocketCapture&) = delete;

    /// Bytes relayed client → server (`fromClient`) or server → client.
    void feed(bool fromClient, std::string_view bytes, ExchangeRecord& record);

private:
    std::shared_ptr<const ExchangeLog> log_;
    WebSocketDeflate deflate_;
    WebSocketFrameParser up_, down_;
    std::vector<WebSocketMessage> finished_;
    bool stopped_ = false;
};

} // namespace quorvel
