/*
 * Parses the WebSocket frames of one direction of a relayed connection into messages, checking the
 * framing rules and inflating permessage-deflate payloads with zlib. fromExtensions turns a
 * negotiated extension header into the settings each direction's parser takes. feed gathers header
 * bytes, startFrame validates them, takePayload unmasks and keeps payload up to the caps, and
 * endFrame hands finished control frames and whole messages to the caller. Any violation goes
 * through fail, after which the parser stays failed and feed returns false.
 */
#include "Varnock/ProxyServer/WebSocketFrameParser.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "VarnockCore/Text.hpp"

namespace quorvel {

const char* webSocketOpcodeName(WebSocketOpcode opcode) {
    switch (opcode) {
    case WebSocketOpcode::continuation: return "continuation";
    case WebSocketOpcode::text: return "text";
    case WebSocketOpcode::binary: return "binary";
    case WebSocketOpcode::close: return "close";
    case WebSocketOpcode::ping: return "ping";
    case WebSocketOpcode::pong: return "pong";
    }
    // Reached only for a value outside the listed opcodes.
    return "binary";
}

namespace {

// Strips one pair of quotes, then accepts one or two digits from 8 to 15: "\"10\"" gives 10, while
// "7" or "015" gives nullopt.
std::optional<int> windowBits(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return 15; // client_max_window_bits may come without a value
    // The length and digit checks keep signs, spaces and long numbers away from stoi.
    if (value.size() > 2 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int bits = std::stoi(std::string(value));
    if (bits < 8 || bits > 15) return std::nullopt;
    return bits;
}

} // namespace

// Uses the first permessage-deflate offer in the list. An unknown parameter or a bad window size
// returns the same value as when no offer is present.
WebSocketDeflate WebSocketDeflate::fromExtensions(std::string_view header) {
    for (auto extension : text::splitViews(header, U",")) {
        auto params = text::splitViews(extension, U";");
        if (params.empty() || !text::equalsIgnoringASCIICase(text::trimmedView(params[0]), "permessage-deflate")) continue;
        WebSocketDeflate deflate;
        deflate.enabled = true;
        for (size_t i = 1; i < params.size(); ++i) {
            auto param = text::trimmedView(params[i]);
            auto equals = param.find('=');
            auto name = text::trimmedView(param.substr(0, equals));
            auto value = equals == std::string_view::npos ? std::string_view() : text::trimmedView(param.substr(equals + 1));
            if (text::equalsIgnoringASCIICase(name, "client_no_context_takeover")) {
                deflate.clientNoContextTakeover = true;
            } else if (text::equalsIgnoringASCIICase(name, "server_no_context_takeover")) {
                deflate.serverNoContextTakeover = true;
            } else if (text::equalsIgnoringASCIICase(name, "client_max_window_bits")) {
                auto bits = windowBits(value);
                if (!bits) return {};
                deflate.clientMaxWindowBits = *bits;
            } else if (text::equalsIgnoringASCIICase(name, "server_max_window_bits")) {
                auto bits = windowBits(value);
                // Unlike the client's parameter, the server's window size must carry a value.
                if (!bits || value.empty()) return {};
                deflate.serverMaxWindowBits = *bits;
            } else {
                return {}; // a parameter the RFC does not define: the client fails such a handshake
            }
        }
        return deflate;
    }
    return {};
}

// MARK: Inflater

struct WebSocketFrameParser::Inflater {
    z_stream stream{};
    bool ready = false;

    // The negative window-bits argument makes zlib read raw deflate data with no header or
    // checksum.
    explicit Inflater(int windowBits) {
        // A window at least as large as the sender's reads its stream; zlib refuses 8 for raw inflate.
        ready = inflateInit2(&stream, -std::max(windowBits, 9)) == Z_OK;
    }
    // inflateEnd runs only for a stream whose inflateInit2 succeeded.
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
};

// Each direction takes its own side's settings: client frames use the client_* parameters, server
// frames the server_* ones.
WebSocketFrameParser::WebSocketFrameParser(bool fromClient, const WebSocketDeflate& deflate, Limits limits)
    : fromClient_(fromClient),
      limits_(limits),
      deflateEnabled_(deflate.enabled),
      keepsContext_(fromClient ? !deflate.clientNoContextTakeover : !deflate.serverNoContextTakeover),
      windowBits_(fromClient ? deflate.clientMaxWindowBits : deflate.serverMaxWindowBits) {}

WebSocketFrameParser::~WebSocketFrameParser() = default;

// Drops the inflater, the partial message and the unmask buffer's memory. With the state failed,
// feed stops and returns false on every later call.
void WebSocketFrameParser::fail(std::string why) {
    state_ = State::failed;
    problem_ = std::move(why);
    inflater_.reset();
    message_ = {};
    scratch_.clear();
    scratch_.shrink_to_fit();
}

bool WebSocketFrameParser::feed(std::string_view bytes, std::vector<WebSocketMessage>& out) {
    while (!bytes.empty() && state_ != State::failed) {
        if (state_ == State::header) {
            // The fixed two bytes, then as many more as they announce.
            size_t need = 2;
            if (headerHave_ >= 2) {
                const unsigned length7 = header_[1] & 0x7f;
                // Example: a second byte of 0xFE (mask bit set, length 126) needs 2 + 2 + 4 = 8
                // header bytes.
                need += (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
            }
            size_t take = std::min(need - headerHave_, bytes.size());
            std::memcpy(header_ + headerHave_, bytes.data(), take);
            headerHave_ += take;
            bytes.remove_prefix(take);
            if (headerHave_ < need) continue;
            if (need == 2 && ((header_[1] & 0x7f) >= 126 || (header_[1] & 0x80))) continue; // the rest is announced now
            if (!startFrame()) return false;
            // A zero-length frame ends here, because the payload branch runs only while input
            // bytes remain.
            if (remaining_ == 0) endFrame(out);
            continue;
        }
        // remaining_ is 64-bit, so its minimum with the input size always fits size_t.
        size_t take = size_t(std::min<uint64_t>(remaining_, bytes.size()));
        takePayload(bytes.substr(0, take));
        bytes.remove_prefix(take);
        remaining_ -= take;
        offset_ += take;
        // takePayload may fail the parser on bad compressed data, and then no frame end is
        // processed.
        if (remaining_ == 0 && state_ != State::failed) endFrame(out);
    }
    return state_ != State::failed;
}

bool WebSocketFrameParser::startFrame() {
    fin_ = header_[0] & 0x80;
    rsv1_ = header_[0] & 0x40;
    const unsigned opcode = header_[0] & 0x0f;
    masked_ = header_[1] & 0x80;
    const unsigned length7 = header_[1] & 0x7f;
    size_t at = 2;
    // Extended lengths are big-endian: 126 takes two more bytes and 127 takes eight.
    if (length7 == 126) {
        remaining_ = uint64_t(header_[2]) << 8 | header_[3];
        at = 4;
    } else if (length7 == 127) {
        remaining_ = 0;
        for (int i = 0; i < 8; ++i) remaining_ = remaining_ << 8 | header_[2 + i];
        at = 10;
        // A 64-bit length must have its top bit clear.
        if (remaining_ >> 63) {
            fail("WebSocket 帧长度无效");
            return false;
        }
    } else {
        remaining_ = length7;
    }
    if (masked_) std::memcpy(mask_, header_ + at, 4);
    // Resetting headerHave_ readies the next header, and the checks below use only the fields
    // already copied.
    headerHave_ = 0;
    offset_ = 0;

    // 0x30 covers RSV2 and RSV3, which nothing here negotiates; RSV1 is checked below for each
    // kind of frame.
    if (header_[0] & 0x30) return fail("WebSocket 帧使用了未协商的保留位"), false;
    // Client frames must be masked and server frames must not be.
    if (masked_ != fromClient_) return fail(fromClient_ ? "客户端的 WebSocket 帧没有掩码" : "服务器的 WebSocket 帧带有掩码"), false;
    const bool control = opcode & 0x08;
    if (control) {
        // Control opcodes 8, 9 and 10 are close, ping and pong; 11 to 15 are refused.
        if (opcode > 10) return fail("WebSocket 帧的操作码无效"), false;
        // Control frames may not be fragmented, compressed or longer than 125 bytes. They leave
        // message_ untouched, so they can arrive between the fragments of a message.
        if (!fin_ || remaining_ > 125 || rsv1_) return fail("WebSocket 控制帧无效"), false;
        opcode_ = WebSocketOpcode(opcode);
        control_ = {};
        control_.fromClient = fromClient_;
        control_.opcode = opcode_;
        control_.wireSize = control_.size = remaining_;
    } else if (opcode == 0) {
        // A continuation needs an open fragmented message, and only a message's first frame may
        // set RSV1.
        if (!inMessage_) return fail("WebSocket 续帧前没有消息"), false;
        if (rsv1_) return fail("WebSocket 续帧使用了保留位"), false;
        opcode_ = WebSocketOpcode::continuation;
    } else {
        if (opcode > 2) return fail("WebSocket 帧的操作码无效"), false;
        // A new text or binary frame may not start while a fragmented one is still open.
        if (inMessage_) return fail("WebSocket 分片消息未结束就开始了新消息"), false;
        if (rsv1_ && !deflateEnabled_) return fail("WebSocket 帧使用了未协商的保留位"), false;
        opcode_ = WebSocketOpcode(opcode);
        inMessage_ = true;
        inflation_ = Inflation::running;
        message_ = {};
        message_.fromClient = fromClient_;
        message_.opcode = opcode_;
        message_.compressed = rsv1_;
        // The inflater is created on the first compressed message and kept for the messages after
        // it.
        if (rsv1_ && !inflater_) {
            inflater_ = std::make_unique<Inflater>(windowBits_);
            if (!inflater_->ready) return fail("无法解压 WebSocket 消息"), false;
        }
    }
    state_ = State::payload;
    return true;
}

void WebSocketFrameParser::takePayload(std::string_view part) {
    // Unmask only what is kept or inflated.
    auto unmasked = [this](std::string_view data) -> std::string_view {
        if (!masked_ || data.empty()) return data;
        scratch_.assign(data);
        // Eight bytes at a time, with the key turned to this part's phase.
        unsigned char key[8];
        // offset_ counts the payload bytes already taken in this frame, so a part starting at
        // offset 6 begins with mask byte 2.
        for (size_t i = 0; i < 8; ++i) key[i] = mask_[(offset_ + i) & 3];
        uint64_t wide;
        std::memcpy(&wide, key, 8);
        char* bytes = scratch_.data();
        size_t i = 0;
        // The eight-byte key is the four-byte mask twice in phase, so XOR of whole words matches
        // byte-by-byte unmasking. The tail's key[i & 7] stays in phase because every word step is
        // a multiple of 8.
        for (; i + 8 <= scratch_.size(); i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            word ^= wide;
            std::memcpy(bytes + i, &word, 8);
        }
        for (; i < scratch_.size(); ++i) bytes[i] = char(bytes[i] ^ key[i & 7]);
        return scratch_;
    };
    if (uint8_t(opcode_) & 0x08) {
        control_.payload.append(unmasked(part)); // at most 125 bytes in all
        return;
    }
    // wireSize counts payload as received. For compressed messages size counts inflated bytes,
    // through keep.
    message_.wireSize += part.size();
    if (message_.compressed) {
        // Once inflation hits the limit or the sender's stream ends, the rest of a compressed
        // message is counted but not inflated.
        if (inflation_ == Inflation::running) inflate(unmasked(part), false);
        return;
    }
    message_.size += part.size();
    // room never underflows: with a cap of 1000, 900 bytes kept and a 300-byte part, room is 100,
    // the message is marked cut and only those 100 bytes are unmasked and kept.
    size_t room = limits_.payloadCap - std::min(limits_.payloadCap, message_.payload.size());
    if (part.size() > room) message_.cut = true;
    message_.payload.append(unmasked(part.substr(0, room)));
}

void WebSocketFrameParser::inflate(std::string_view data, bool messageEnd) {
    // At the end of a message the four bytes 00 00 ff ff, which the sender strips, are fed in to
    // finish the last block.
    static const unsigned char tail[4] = {0x00, 0x00, 0xff, 0xff};
    z_stream& z = inflater_->stream;
    // At message end only the tail is fed, and data is ignored.
    std::string_view input = messageEnd ? std::string_view(reinterpret_cast<const char*>(tail), 4) : data;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = uInt(input.size());
    // Output passes through a 16 KiB buffer, and the loop repeats while each pass fills it.
    unsigned char buffer[16 * 1024];
    while (inflation_ == Inflation::running) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        int r = ::inflate(&z, Z_SYNC_FLUSH);
        size_t produced = sizeof buffer - z.avail_out;
        // Room left under inflateLimit, measured against the inflated size so far.
        uint64_t room = limits_.inflateLimit - std::min(limits_.inflateLimit, message_.size);
        if (produced > room) {
            // Stop right here, before looking at the result: where the limit falls must not
            // depend on how the bytes were split.
            keep(message_, std::string_view(reinterpret_cast<const char*>(buffer), size_t(room)));
            message_.cut = true;
            inflation_ = Inflation::overLimit;
            return;
        }
        keep(message_, std::string_view(reinterpret_cast<const char*>(buffer), produced));
        if (r == Z_STREAM_END) {
            // A final block ends the sender's stream: the rest of this message is not read.
            inflation_ = Inflation::ended;
            return;
        }
        // Z_BUF_ERROR only means no progress was possible, which is not treated as a failure.
        if (r != Z_OK && r != Z_BUF_ERROR) {
            fail("WebSocket 消息的压缩数据无效");
            return;
        }
        // Output room left over: all the input there is has been read.
        if (z.avail_out != 0) return;
    }
}

// Counts every inflated byte in size but keeps at most payloadCap of them, marking the message cut
// when some are dropped.
void WebSocketFrameParser::keep(WebSocketMessage& message, std::string_view data) {
    message.size += data.size();
    size_t room = limits_.payloadCap - std::min(limits_.payloadCap, message.payload.size());
    if (data.size() > room) message.cut = true;
    message.payload.append(data.substr(0, room));
}

void WebSocketFrameParser::endFrame(std::vector<WebSocketMessage>& out) {
    // The next bytes start a header, both after a control frame and after a non-final fragment.
    state_ = State::header;
    if (uint8_t(opcode_) & 0x08) {
        // An empty close frame is valid and carries no code.
        if (opcode_ == WebSocketOpcode::close && !control_.payload.empty()) {
            if (control_.payload.size() < 2) return fail("WebSocket 关闭帧无效");
            // The close code is big-endian: bytes 0x03 0xE8 give 1000. The remaining bytes are the
            // reason.
            control_.closeCode = uint16_t(uint8_t(control_.payload[0]) << 8 | uint8_t(control_.payload[1]));
            control_.closeReason = control_.payload.substr(2);
        }
        out.push_back(std::move(control_));
        control_ = {};
        return;
    }
    // A non-final fragment leaves the message open for its continuations.
    if (!fin_) return;
    if (message_.compressed) {
        // Feeds the end-of-message tail unless inflation has already stopped.
        if (inflation_ == Inflation::running) inflate({}, true);
        if (state_ == State::failed) return;
        if (inflation_ == Inflation::overLimit && keepsContext_) {
            // The window the next messages refer to is lost.
            out.push_back(std::move(message_));
            inMessage_ = false;
            return fail("WebSocket 消息解压后超过上限，此后的消息不再解析");
        }
        // Without context takeover, or after the sender's stream ended, the inflater starts fresh
        // for the next message; otherwise its window carries over.
        if (!keepsContext_ || inflation_ != Inflation::running) inflateReset(&inflater_->stream);
    }
    inMessage_ = false;
    out.push_back(std::move(message_));
    message_ = {};
}

} // namespace quorvel
