/*
 * frame writes a header sized by the payload length, then the payload, masked or not; Compressor
 * keeps one raw-deflate stream across messages, so with takeover a later message may refer back to
 * earlier ones.
 */
#pragma once

// Builds WebSocket frames for tests: plain or masked, with RSV1 for permessage-deflate, and a
// raw deflate compressor that drops each message's 00 00 ff ff tail (RFC 7692 section 7.2.1).

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::wsframes {

inline std::string frame(bool fin, unsigned opcode, std::string_view payload, bool masked = false, bool rsv1 = false,
                         uint32_t maskKey = 0x37fa213d) {
    std::string out;
    out.push_back(char((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (opcode & 0x0f)));
    const unsigned char maskBit = masked ? 0x80 : 0;
    // A 300-byte payload takes the 126 form: byte 1 is 126 (254 when masked), followed by 0x01
    // 0x2c.
    if (payload.size() < 126) {
        out.push_back(char(maskBit | payload.size()));
    } else if (payload.size() <= 0xffff) {
        out.push_back(char(maskBit | 126));
        out.push_back(char(payload.size() >> 8));
        out.push_back(char(payload.size()));
    } else {
        out.push_back(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char(uint64_t(payload.size()) >> shift));
    }
    const unsigned char key[4] = {uint8_t(maskKey >> 24), uint8_t(maskKey >> 16), uint8_t(maskKey >> 8), uint8_t(maskKey)};
    if (masked) out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? char(payload[i] ^ key[i & 3]) : payload[i]);
    return out;
}

/// A counting pattern, so that a shifted or dropped byte shows.
inline std::string counterPattern(size_t size) {
    std::string out(size, '\0');
    // Adding i / 251 shifts the 256-byte cycle of i * 7 every 251 bytes, so the pattern does not
    // repeat with period 256.
    for (size_t i = 0; i < size; ++i) out[i] = char((i * 7 + i / 251) & 0xff);
    return out;
}

class Compressor {
public:
    explicit Compressor(int windowBits) {
        // Negative window bits ask zlib for raw deflate with no header or trailer, the form
        // permessage-deflate carries.
        if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -std::max(windowBits, 9), 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
    }
    ~Compressor() { deflateEnd(&stream_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    /// One message's compressed payload; without `takeover` the next one starts afresh.
    std::string message(std::string_view text, bool takeover) {
        std::string out;
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream_.avail_in = uInt(text.size());
        unsigned char buffer[16384];
        do {
            stream_.next_out = buffer;
            stream_.avail_out = sizeof buffer;
            // Z_SYNC_FLUSH ends the output on a byte boundary with an empty stored block; a
            // completely filled buffer may mean more output is pending, so the loop repeats until
            // deflate leaves room.
            deflate(&stream_, Z_SYNC_FLUSH);
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream_.avail_out);
        } while (stream_.avail_out == 0);
        if (out.size() >= 4 && out.ends_with(std::string_view("\x00\x00\xff\xff", 4))) out.resize(out.size() - 4);
        // deflateReset keeps the settings but forgets the history, so the next message can be
        // inflated without the previous one.
        if (!takeover) deflateReset(&stream_);
        return out;
    }

private:
    z_stream stream_{};
};

} // namespace quorvel::wsframes
