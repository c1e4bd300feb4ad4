// WebSocket frames: a stream of frames built from the input (valid and invalid, masked or not,
// compressed or not, lengths in every encoding), fed whole and in random splits. Both give the
// same messages and the same verdict, kept payloads stay within the caps, and inflation stays
// within its limit. The relay never depends on the parser, so "never fails the relay" is the
// parser never crashing, hanging or growing without bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.hpp"
#include "Varnock/ProxyServer/WebSocketFrameParser.hpp"

using namespace quorvel;

namespace {

std::string frameHeader(uint8_t first, bool masked, uint64_t length, int lengthForm) {
    std::string out(1, char(first));
    const char maskBit = masked ? char(0x80) : 0;
    if (lengthForm == 0 && length < 126) {
        out.push_back(char(maskBit | char(length)));
    } else if (lengthForm <= 1 && length <= 0xffff) {
        out.push_back(char(maskBit | 126));
        out.push_back(char(length >> 8));
        out.push_back(char(length));
    } else {
        out.push_back(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char(length >> shift));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const bool fromClient = input.ConsumeBool();
    static const char* const extensions[] = {"", "permessage-deflate", "permessage-deflate; server_no_context_takeover",
                                             "permessage-deflate; client_no_context_takeover; client_max_window_bits=9"};
    const auto deflate = WebSocketDeflate::fromExtensions(extensions[input.ConsumeIntegralInRange<int>(0, 3)]);
    const WebSocketFrameParser::Limits limits{.payloadCap = 256, .inflateLimit = 4096};

    std::string stream;
    while (input.remaining_bytes() > 0 && stream.size() < 8192) {
        if (input.ConsumeIntegralInRange<int>(0, 15) == 0) {
            stream += input.ConsumeRandomLengthString(64); // raw bytes: anything at all
            continue;
        }
        const uint8_t first = input.ConsumeIntegral<uint8_t>();
        const bool masked = input.ConsumeIntegralInRange<int>(0, 7) == 0 ? !fromClient : fromClient;
        std::string payload = input.ConsumeRandomLengthString(600);
        const int lengthForm = input.ConsumeIntegralInRange<int>(0, 2);
        stream += frameHeader(first, masked, payload.size(), lengthForm);
        if (masked) {
            const uint32_t key = input.ConsumeIntegral<uint32_t>();
            const char k[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
            stream.append(k, 4);
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ k[i & 3]);
        }
        stream += payload;
    }

    WebSocketFrameParser whole(fromClient, deflate, limits);
    std::vector<WebSocketMessage> wholeOut;
    const bool wholeOk = whole.feed(stream, wholeOut);
    FUZZ_CHECK(wholeOk == whole.problem().empty());

    // The splits come from the stream itself, so they vary with the input.
    WebSocketFrameParser split(fromClient, deflate, limits);
    std::vector<WebSocketMessage> splitOut;
    size_t at = 0, step = 1;
    while (at < stream.size()) {
        step = (step * 31 + uint8_t(stream[at])) % 97 + 1;
        size_t take = std::min(step, stream.size() - at);
        split.feed(std::string_view(stream).substr(at, take), splitOut);
        at += take;
    }
    FUZZ_CHECK(split.problem() == whole.problem());
    FUZZ_CHECK(splitOut == wholeOut);
    for (const auto& message : wholeOut) {
        FUZZ_CHECK(message.payload.size() <= std::max<size_t>(limits.payloadCap, 125));
        FUZZ_CHECK(message.size <= limits.inflateLimit || !message.compressed);
        FUZZ_CHECK(message.payload.size() <= message.size);
        FUZZ_CHECK(message.cut == (message.payload.size() < message.size));
    }
    return 0;
}
