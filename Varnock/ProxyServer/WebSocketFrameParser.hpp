#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

/// RFC 6455 opcodes.
enum class WebSocketOpcode : uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

/// "text", "binary", "close", "ping", "pong" (or "continuation").
const char* webSocketOpcodeName(WebSocketOpcode opcode);

/// permessage-deflate as the 101 agreed it (RFC 7692 section 7).
struct WebSocketDeflate {
    bool enabled = false;
    bool clientNoContextTakeover = false;
    bool serverNoContextTakeover = false;
    int clientMaxWindowBits = 15;
    int serverMaxWindowBits = 15;

    /// From the value of the 101's Sec-WebSocket-Extensions (all its fields joined by ", ").
    /// The server accepts at most one permessage-deflate offer; anything unreadable leaves it off.
    static WebSocketDeflate fromExtensions(std::string_view header);
    bool operator==(const WebSocketDeflate&) const = default;
};

/// One message as it passed: a data message reassembled from its frames, or a control frame.
struct WebSocketMessage {
    bool fromClient = false;
    WebSocketOpcode opcode = WebSocketOpcode::text;
    int64_t time = 0;        ///< wall clock, microseconds since the epoch (set by whoever records it)
    uint64_t wireSize = 0;   ///< payload bytes as framed (compressed when deflated)
    uint64_t size = 0;       ///< payload bytes after inflation (`wireSize` when not compressed)
    bool compressed = false; ///< sent with permessage-deflate
    std::string payload;     ///< the inflated payload up to the cap
    bool cut = false;        ///< `payload` holds less than `size`
    std::optional<uint16_t> closeCode;
    std::string closeReason;
    bool operator==(const WebSocketMessage&) const = default;
};

/// The frames of one direction of a WebSocket, read from a copy of the relayed bytes.
///
/// The parser only watches: it never holds back or changes a byte. Frame headers are read
/// whatever way the bytes are split; payloads are unmasked only where something is kept (up to
/// `payloadCap`) or inflated, so a frame announcing 2^63 bytes costs nothing but counting.
/// Data frames are reassembled into messages (RFC 6455 section 5.4); control frames (at most
/// 125 bytes, never fragmented) may come between the fragments and are messages of their own.
/// With permessage-deflate, a message with RSV1 is inflated as it arrives (RFC 7692 section
/// 7.2.2: the payloads joined, plus 00 00 ff ff), keeping the window across messages unless the
/// sender gave up context takeover. Inflation stops at `inflateLimit` bytes per message; with
/// context takeover nothing after it could be inflated correctly, so parsing stops there.
///
/// Anything the RFC forbids (reserved bits or opcodes, a client frame without a mask or a
/// server frame with one, a fragmented or oversized control frame, a continuation without a
/// message, a 64-bit length with the top bit set, a close payload of one byte, a broken deflate
/// stream) stops the parsing for good; `problem` says why.
class WebSocketFrameParser {
public:
    struct Limits {
        size_t payloadCap = 64 * 1024;        ///< payload bytes kept per message
        uint64_t inflateLimit = 4u << 20;     ///< inflated bytes per message before inflation stops
    };

    WebSocketFrameParser(bool fromClient, const WebSocketDeflate& deflate, Limits limits);
    ~WebSocketFrameParser();
    WebSocketFrameParser(const WebSocketFrameParser&) = delete;
    WebSocketFrameParser& operator=(const WebSocketFrameParser&) = delete;

    /// Reads `bytes`; each message completed by them is appended to `out`. False once the
    /// stream was found invalid (the bytes are then ignored).
    bool feed(std::string_view bytes, std::vector<WebSocketMessage>& out);
    /// Why parsing stopped; empty while it goes on.
    const std::string& problem() const { return problem_; }

private:
    enum class State { header, payload, failed };
    /// A compressed message's inflation: going on, ended by a final deflate block, or past the limit.
    enum class Inflation { running, ended, overLimit };
    struct Inflater;

    void fail(std::string why);
    bool startFrame();
    void takePayload(std::string_view part);
    void endFrame(std::vector<WebSocketMessage>& out);
    void keep(WebSocketMessage& message, std::string_view data);
    void inflate(std::string_view data, bool messageEnd);

    bool fromClient_;
    Limits limits_;
    bool deflateEnabled_;
    bool keepsContext_;
    int windowBits_;
    State state_ = State::header;
    std::string problem_;

    // The frame being read.
    unsigned char header_[14] = {};
    size_t headerHave_ = 0;
    bool fin_ = false;
    bool rsv1_ = false;
    WebSocketOpcode opcode_ = WebSocketOpcode::continuation;
    unsigned char mask_[4] = {};
    bool masked_ = false;
    uint64_t remaining_ = 0;
    uint64_t offset_ = 0; ///< payload bytes of this frame read so far (for the mask's phase)

    // The data message being reassembled, and the control frame being read.
    bool inMessage_ = false;
    WebSocketMessage message_;
    Inflation inflation_ = Inflation::running;
    WebSocketMessage control_;
    std::string scratch_;
    std::unique_ptr<Inflater> inflater_;
};

} // namespace quorvel
