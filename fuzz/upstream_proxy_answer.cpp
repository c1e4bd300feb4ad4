// An upstream proxy's answer to our CONNECT, arriving in pieces. Whatever the proxy sends, the
// reader never takes a byte past the answer's head (those are the target's), a tunnel stands
// only on a 2xx head that ends at the first blank line, the head limit holds, and the outcome
// (for a malformed answer: that it is one) does not depend on how the bytes were cut into reads.
//
// Input: one byte that seeds the read sizes, then the bytes the proxy sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "Varnock/ProxyServer/UpstreamProxyAnswer.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

namespace {

struct Outcome {
    UpstreamProxyAnswer::State state;
    size_t taken;
    int status;
    std::string reason;
};

// Reads `stream` as the tunnel does: peek at what has arrived (at most one buffer), take the
// head's part of it. `nextArrival` gives the size of each piece the network delivers.
template <class Sizes>
Outcome readAnswer(std::string_view stream, Sizes nextArrival) {
    constexpr size_t bufferSize = 4096;
    UpstreamProxyAnswer answer;
    size_t arrived = 0, taken = 0;
    while (answer.state() == UpstreamProxyAnswer::State::reading) {
        if (taken == arrived) {
            if (arrived == stream.size()) break; // the proxy closed first
            arrived = std::min(stream.size(), arrived + nextArrival());
        }
        const std::string_view peeked = stream.substr(taken, std::min(bufferSize, arrived - taken));
        const size_t take = answer.headPart(peeked);
        FUZZ_CHECK(take > 0 && take <= peeked.size());
        const auto before = answer.headBytes();
        answer.take(peeked.substr(0, take));
        FUZZ_CHECK(answer.headBytes() == before + take);
        taken += take;
        FUZZ_CHECK(taken <= HTTPParser::maximumHeadSize + bufferSize);
    }
    return {answer.state(), taken, answer.status(), answer.reason()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0] | 1u;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome whole = readAnswer(stream, [&] { return stream.size(); });
    const Outcome pieces = readAnswer(stream, [&] {
        seed = seed * 1103515245u + 12345u;
        return size_t(1 + (seed >> 16) % 64);
    });
    FUZZ_CHECK(whole.state == pieces.state);
    // Where a malformed answer is noticed depends on the pieces; everything else does not.
    if (whole.state != UpstreamProxyAnswer::State::invalid) {
        FUZZ_CHECK(whole.taken == pieces.taken);
        FUZZ_CHECK(whole.status == pieces.status && whole.reason == pieces.reason);
    }

    const size_t blankLine = stream.find("\r\n\r\n");
    switch (whole.state) {
    case UpstreamProxyAnswer::State::tunnel:
        FUZZ_CHECK(whole.status >= 200 && whole.status <= 299);
        [[fallthrough]];
    case UpstreamProxyAnswer::State::refused:
        // Exactly the head, up to and including the first blank line.
        FUZZ_CHECK(blankLine != std::string_view::npos && whole.taken == blankLine + 4);
        break;
    case UpstreamProxyAnswer::State::reading:
        // Only when the stream ended inside the head.
        FUZZ_CHECK(whole.taken == stream.size() && blankLine == std::string_view::npos);
        break;
    case UpstreamProxyAnswer::State::invalid:
        FUZZ_CHECK(blankLine == std::string_view::npos || whole.taken <= blankLine + 4);
        break;
    }
    return 0;
}
