// Request intake: a client's bytes through the request parser, fed whole and then in pieces
// whose sizes come from the input. Both feedings must report the same messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

namespace {

struct Recorder : HTTPParser::Delegate {
    std::vector<HTTPRequestHead> heads;
    std::string body;
    size_t ends = 0;
    void onRequestHead(HTTPRequestHead&& head) override { heads.push_back(std::move(head)); }
    void onBody(std::string_view part) override { body.append(part); }
    bool onEnd(HTTPHeaders&&) override {
        ++ends;
        return true;
    }
};

struct Outcome {
    Recorder messages;
    bool failed = false;
    size_t consumed = 0;
};

// Feeds `bytes` in pieces of the given sizes (the rest in one piece), then the end of stream.
Outcome feed(std::string_view bytes, const std::vector<size_t>& pieces) {
    Outcome outcome;
    HTTPParser parser(HTTPParser::Kind::request, outcome.messages);
    size_t offset = 0, next = 0;
    while (offset < bytes.size()) {
        size_t size = next < pieces.size() ? std::min(pieces[next++], bytes.size() - offset) : bytes.size() - offset;
        auto result = parser.feed(bytes.substr(offset, size));
        FUZZ_CHECK(result.consumed <= size);
        if (result.status == HTTPParser::Status::error) {
            outcome.failed = true;
            return outcome;
        }
        offset += result.consumed;
        outcome.consumed = offset;
        if (result.status == HTTPParser::Status::stopped) return outcome;
    }
    if (parser.finish().status == HTTPParser::Status::error) outcome.failed = true;
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the piece sizes: 1 to 16 bytes, varying along the input.
    const unsigned seed = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    Outcome whole = feed(bytes, {});
    std::vector<size_t> pieces;
    for (size_t total = 0, i = 0; total < bytes.size(); ++i) {
        size_t piece = 1 + ((seed + i * 7) % 16);
        pieces.push_back(piece);
        total += piece;
    }
    Outcome split = feed(bytes, pieces);

    FUZZ_CHECK(whole.failed == split.failed);
    if (whole.failed) return 0;
    FUZZ_CHECK(whole.messages.heads == split.messages.heads);
    FUZZ_CHECK(whole.messages.body == split.messages.body);
    FUZZ_CHECK(whole.messages.ends == split.messages.ends);
    FUZZ_CHECK(whole.consumed == split.consumed);
    for (const auto& head : whole.messages.heads) {
        FUZZ_CHECK(!head.method.empty());
        FUZZ_CHECK(head.uri.size() <= HTTPParser::maximumHeadSize);
        for (const auto& field : head.headers) {
            FUZZ_CHECK(field.name.find_first_of("\r\n") == std::string::npos);
            FUZZ_CHECK(field.value.find_first_of("\r\n") == std::string::npos);
            // The persistence tokens of a Connection value: a value that is just the token has it.
            const bool close = hasHeaderToken(&field.value, "close");
            if (equalsIgnoringCase(field.value, "close")) FUZZ_CHECK(close);
            if (field.value.find(',') == std::string::npos && field.value.find_first_of(" \t") == std::string::npos)
                FUZZ_CHECK(close == equalsIgnoringCase(field.value, "close"));
        }
    }
    return 0;
}
