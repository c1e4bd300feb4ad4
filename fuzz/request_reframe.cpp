// Request re-framing: a request the parser accepted, framed again for the upstream the way the
// engine sends it (one framing header from the parser's report, the body re-chunked or sent
// as is), must parse back as exactly one request with the same body and trailers, and nothing
// behind it. A difference is a request the origin would read differently from the proxy.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

namespace {

struct Message : HTTPParser::Delegate {
    std::optional<HTTPRequestHead> head;
    std::string body;
    std::optional<HTTPHeaders> trailers;
    void onRequestHead(HTTPRequestHead&& parsed) override { head = std::move(parsed); }
    void onBody(std::string_view part) override { body.append(part); }
    bool onEnd(HTTPHeaders&& ended) override {
        trailers = std::move(ended);
        return false;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Message original;
    HTTPParser parser(HTTPParser::Kind::request, original);
    if (parser.feed(bytes).status != HTTPParser::Status::stopped || !original.head || !original.trailers) return 0;
    HTTPRequestHead head = *original.head;
    // A CONNECT or an upgrade is not relayed as a message with a body.
    if (head.method == "CONNECT" || head.headers.contains("upgrade")) return 0;

    setFramingHeader(head.headers, head.framing);
    const BodyFraming framing = head.framing.kind == BodyFraming::chunked ? BodyFraming::chunked : BodyFraming::contentLength;
    std::string forwarded;
    appendRequestHead(forwarded, head);
    appendBody(forwarded, framing, original.body);
    appendEnd(forwarded, framing, &*original.trailers);

    Message reparsed;
    HTTPParser again(HTTPParser::Kind::request, reparsed);
    auto result = again.feed(forwarded);
    if (result.status == HTTPParser::Status::error) {
        std::fprintf(stderr, "re-framed request refused: %s\n", again.errorDescription().c_str());
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(result.status == HTTPParser::Status::stopped);
    FUZZ_CHECK(result.consumed == forwarded.size()); // nothing hidden behind the request
    FUZZ_CHECK(reparsed.head && reparsed.trailers);
    FUZZ_CHECK(reparsed.head->framing.kind == head.framing.kind);
    FUZZ_CHECK(reparsed.head->framing.length == head.framing.length);
    FUZZ_CHECK(reparsed.body == original.body);
    FUZZ_CHECK(*reparsed.trailers == *original.trailers);
    return 0;
}
