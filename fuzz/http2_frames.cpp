// HTTP/2 towards intercepted clients: the client preface, then frames built from the input
// (any type, flags, stream and payload, valid or not) or the raw input itself, fed to a server
// session with the engine's callbacks in random splits. No crash, no hang, and the session's
// own limits keep what it holds bounded.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "Varnock/ProxyServer/HTTP2Session.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string splits = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 16));
    std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (input.ConsumeBool()) {
        bytes += input.ConsumeRemainingBytesAsString();
    } else {
        bytes += std::string("\0\0\0\x04\0\0\0\0\0", 9); // an empty SETTINGS frame
        while (input.remaining_bytes() > 0) {
            const auto type = input.ConsumeIntegralInRange<uint8_t>(0, 10);
            const auto flags = input.ConsumeIntegral<uint8_t>();
            const auto stream = input.ConsumeIntegralInRange<uint32_t>(0, 9);
            const std::string payload = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 300));
            bytes += char(payload.size() >> 16);
            bytes += char(payload.size() >> 8);
            bytes += char(payload.size());
            bytes += char(type);
            bytes += char(flags);
            for (int shift : {24, 16, 8, 0}) bytes += char((stream >> shift) & 0xff);
            bytes += payload;
        }
    }
    feedHTTP2ServerForFuzzing(bytes, splits);
    return 0;
}
