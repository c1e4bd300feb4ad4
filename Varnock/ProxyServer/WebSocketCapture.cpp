/*
 * Turns copies of relayed WebSocket bytes into logged messages. The constructor reads the
 * negotiated compression from the 101 response and builds one frame parser per direction, both
 * with the same deflate settings and limits. feed sends each chunk to its direction's parser and
 * moves every message that chunk completes into the record.
 */
#include "Varnock/ProxyServer/WebSocketCapture.hpp"

#include <chrono>

namespace quorvel {

namespace {
// Joins every Sec-WebSocket-Extensions field, matched case-insensitively, into one list: fields
// "a" and "b" give "a, b".
WebSocketDeflate negotiated(const HTTPHeaders& response) {
    std::string extensions;
    for (const auto& field : response)
        if (equalsIgnoringCase(field.name, "sec-websocket-extensions")) extensions += (extensions.empty() ? "" : ", ") + field.value;
    return WebSocketDeflate::fromExtensions(extensions);
}
} // namespace

WebSocketCapture::WebSocketCapture(const HTTPHeaders& response, ExchangeRecord& record,
                                   std::shared_ptr<const ExchangeLog> log)
    : log_(std::move(log)),
      deflate_(negotiated(response)),
      // A message inflating past what a connection may hold is a bomb: its inflation stops there.
      up_(true, deflate_, {.payloadCap = record.webSocket.limits.payloadCap, .inflateLimit = record.webSocket.limits.bytes}),
      down_(false, deflate_, {.payloadCap = record.webSocket.limits.payloadCap, .inflateLimit = record.webSocket.limits.bytes}) {
    record.webSocket.deflate = deflate_.enabled;
}

void WebSocketCapture::feed(bool fromClient, std::string_view bytes, ExchangeRecord& record) {
    if (stopped_ || bytes.empty()) return;
    auto& parser = fromClient ? up_ : down_;
    const bool valid = parser.feed(bytes, finished_);
    if (!finished_.empty()) {
        // Every message finished by this call gets the same wall-clock time, in microseconds since
        // the epoch.
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        for (auto& message : finished_) {
            message.time = now;
            if (log_ && log_->hasMessageObservers()) log_->publishMessage(record, message);
            record.webSocket.add(std::move(message));
        }
        finished_.clear();
    }
    // Messages finished before the invalid bytes were still recorded above. Once stopped, later
    // bytes from either direction are ignored.
    if (!valid) {
        stopped_ = true;
        record.webSocket.problem = parser.problem();
    }
}

} // namespace quorvel
