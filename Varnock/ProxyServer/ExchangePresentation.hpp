#pragma once

// How one logged exchange is shown to a person: bodies as text, pretty JSON, an image or a hex
// excerpt; the timings as phases of a waterfall; the request as a curl command to repeat it.
// Plain C++ so that the panel and its tests share it and the body formatting can be fuzzed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel {

/// A body as the detail view shows it.
struct BodyPresentation {
    enum class Kind { empty, text, json, image, hex };
    Kind kind = Kind::empty;
    std::string text;      ///< the text, the pretty JSON or the hex excerpt (empty for images)
    std::string imageType; ///< "image/png" and the like, for images
    std::vector<std::string> notes; ///< what the reader should know: cut, encoded, shortened

    /// Limits of what is shown: long texts and binary bodies are shortened.
    struct Limits {
        size_t textBytes = 256u << 10;
        size_t hexBytes = 4096;
        size_t jsonDepth = 200;
    };
};

/// Chooses how to show a body given the headers of its message.
BodyPresentation presentBody(const ExchangeBody& body, const HTTPHeaders& headers,
                             const BodyPresentation::Limits& limits = {});
/// The JSON text indented by two spaces with its keys in their order; empty when the text is not
/// one JSON value or nests deeper than `maximumDepth`.
std::string prettyJSON(std::string_view text, size_t maximumDepth = 200);
/// Lines of "offset  16 hex bytes  |ASCII|" for the first `limit` bytes.
std::string hexExcerpt(std::string_view data, size_t limit);
/// The media type of an image by its first bytes (PNG, JPEG, GIF, WebP, BMP, ICO), or nullptr.
const char* detectImageType(std::string_view data);

/// One WebSocket message as the detail view's message list and viewer show it.
struct WebSocketMessagePresentation {
    std::string arrow;     ///< "↑" sent by the client, "↓" received from the server
    std::string sizeText;  ///< "12 B", with the size on the wire when deflated
    std::string preview;   ///< one line: the text, or what kind of frame it was
    BodyPresentation body; ///< the viewer: pretty JSON (keys in their order), text or a hex excerpt
};
/// How a message is listed and shown; the preview holds at most `previewBytes` of the payload.
WebSocketMessagePresentation presentWebSocketMessage(const WebSocketMessage& message, size_t previewBytes = 120,
                                                     const BodyPresentation::Limits& limits = {});
/// Whether a message's payload (or close reason) holds `filter`, ignoring case; an empty
/// filter matches every message.
bool webSocketMessageMatches(const WebSocketMessage& message, std::string_view filter);

/// One phase of the timings, in milliseconds from the exchange's start.
struct TimingPhase {
    std::string name; ///< "decide", "connect", "tls", "wait", "receive"
    double start = 0;
    double end = 0;
};
/// The known phases in order; an unknown point is skipped and the next phase starts from the
/// last known one.
std::vector<TimingPhase> timingPhases(const ExchangeTimings& timings);

/// A command for a POSIX shell that sends the request again with curl: the method, the headers
/// as received (without Host, framing and hop-by-hop fields, which curl sets itself) and the
/// body. Every argument is single-quoted; a body that is not plain text goes through printf into
/// `--data-binary @-`. Empty for tunnels, which carry no request to repeat.
std::string curlCommand(const ExchangeRecord& record);

} // namespace quorvel
