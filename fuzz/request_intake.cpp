// Request intake: a client's bytes through the request parser the way the engine takes them:
// the parser stops at each request's end, is reset, and the bytes left over are fed again (the
// pipelining path). Fed whole and then in pieces whose sizes come from the input, both feedings
// must report the same messages, and each body must be as long as its framing says.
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
    std::vector<std::string> bodies; ///< one per head
    std::vector<HTTPHeaders> trailers; ///< one per ended message
    void onRequestHead(HTTPRequestHead&& head) override {
        heads.push_back(std::move(head));
        bodies.emplace_back();
    }
    void onBody(std::string_view part) override {
        FUZZ_CHECK(!bodies.empty());
        bodies.back().append(part);
    }
    bool onEnd(HTTPHeaders&& ended) override {
        trailers.push_back(std::move(ended));
        return false; // one request at a time, as the engine reads them
    }
};

struct Outcome {
    Recorder messages;
    bool failed = false;
    size_t consumed = 0;
};

// Feeds `bytes` in pieces of the given sizes (the rest in one piece); after each request's end
// the parser is reset and the bytes behind the end are fed again. Then the end of stream.
Outcome feed(std::string_view bytes, const std::vector<size_t>& pieces) {
    Outcome outcome;
    HTTPParser parser(HTTPParser::Kind::request, outcome.messages);
    size_t taken = 0, next = 0;
    std::string pending; // handed over and not yet consumed
    for (;;) {
        if (pending.empty()) {
            if (taken == bytes.size()) break;
            size_t size = next < pieces.size() ? std::min(pieces[next++], bytes.size() - taken) : bytes.size() - taken;
            pending.assign(bytes.substr(taken, size));
            taken += size;
        }
        auto result = parser.feed(pending);
        FUZZ_CHECK(result.consumed <= pending.size());
        if (result.status == HTTPParser::Status::error) {
            outcome.failed = true;
            return outcome;
        }
        if (result.status == HTTPParser::Status::needMore) {
            pending.clear();
            continue;
        }
        FUZZ_CHECK(result.consumed > 0);
        const auto& last = outcome.messages.heads.back();
        if (last.method == "CONNECT" || last.headers.contains("upgrade")) {
            // A CONNECT or an upgrade hands the rest to another protocol.
            outcome.consumed = taken - (pending.size() - result.consumed);
            return outcome;
        }
        pending.erase(0, result.consumed);
        parser.reset();
    }
    outcome.consumed = taken;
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
    FUZZ_CHECK(whole.messages.bodies == split.messages.bodies);
    FUZZ_CHECK(whole.messages.trailers == split.messages.trailers);
    FUZZ_CHECK(whole.consumed == split.consumed);
    for (size_t i = 0; i < whole.messages.heads.size(); ++i) {
        const auto& framing = whole.messages.heads[i].framing;
        const bool ended = i < whole.messages.trailers.size();
        if (framing.kind == BodyFraming::none) FUZZ_CHECK(whole.messages.bodies[i].empty());
        if (framing.kind == BodyFraming::contentLength) {
            FUZZ_CHECK(whole.messages.bodies[i].size() <= framing.length);
            if (ended) FUZZ_CHECK(whole.messages.bodies[i].size() == framing.length);
        }
        FUZZ_CHECK(framing.kind != BodyFraming::closeDelimited); // a request body never ends by the close
        if (framing.kind != BodyFraming::chunked && ended) FUZZ_CHECK(whole.messages.trailers[i].empty());
    }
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
