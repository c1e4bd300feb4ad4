// Response intake: an upstream's bytes through the response parser, then each response encoded
// the way the client connection's encoder frames it and parsed again. The status and the body
// must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

namespace {

struct Response {
    HTTPResponseHead head;
    std::string body;
    HTTPHeaders trailers;
    bool ended = false;
};

struct Recorder : HTTPParser::Delegate {
    std::vector<Response> responses;
    void onResponseHead(HTTPResponseHead&& head) override { responses.push_back({std::move(head), {}, {}, false}); }
    void onBody(std::string_view part) override {
        FUZZ_CHECK(!responses.empty());
        responses.back().body.append(part);
    }
    bool onEnd(HTTPHeaders&& trailers) override {
        FUZZ_CHECK(!responses.empty());
        responses.back().trailers = std::move(trailers);
        responses.back().ended = true;
        return true;
    }
};

// Parses a whole stream, in pieces of `piece` bytes; false on a parse error.
bool parse(std::string_view bytes, size_t piece, bool toHEAD, Recorder& recorder) {
    HTTPParser parser(HTTPParser::Kind::response, recorder);
    parser.setResponseToHEAD(toHEAD);
    size_t offset = 0;
    while (offset < bytes.size()) {
        size_t size = std::min(piece, bytes.size() - offset);
        auto result = parser.feed(bytes.substr(offset, size));
        if (result.status == HTTPParser::Status::error) return false;
        if (result.status == HTTPParser::Status::stopped) return true;
        offset += size;
    }
    return parser.finish().status != HTTPParser::Status::error;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool toHEAD = data[0] & 1;
    const bool chunkedAllowed = data[0] & 2;
    const size_t piece = 1 + (data[0] >> 2);
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    Recorder first;
    if (!parse(bytes, piece, toHEAD, first)) return 0;

    // Encode every complete response; a body that ends with the connection can only be last.
    std::string encoded;
    std::vector<const Response*> sent;
    for (const auto& response : first.responses) {
        if (!response.ended) break;
        BodyFraming framing = appendResponseHead(encoded, response.head, chunkedAllowed);
        if (toHEAD && !(response.head.status >= 100 && response.head.status < 200)) framing = BodyFraming::none;
        appendBody(encoded, framing, response.body);
        appendEnd(encoded, framing, &response.trailers);
        sent.push_back(&response);
        if (framing == BodyFraming::closeDelimited) break;
    }

    Recorder second;
    FUZZ_CHECK(parse(encoded, encoded.size() + 1, toHEAD, second));
    FUZZ_CHECK(second.responses.size() == sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const Response& before = *sent[i];
        const Response& after = second.responses[i];
        FUZZ_CHECK(after.ended);
        FUZZ_CHECK(after.head.status == before.head.status);
        FUZZ_CHECK(after.head.version == before.head.version);
        FUZZ_CHECK(after.body == before.body);
    }
    return 0;
}
