// CORS header sets: rule texts matched against a URL, and the answer headers built from a
// request as the parser delivers it. Sent in a response head and parsed back, every header of
// the set must come back as it was.
//
// Input: CORS rule texts (one per line), the URL, then the request bytes, NUL-separated.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "VarnockCore/CORSAndMockRules.hpp"
#include "VarnockCore/Text.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

namespace {
struct Recorder : HTTPParser::Delegate {
    std::optional<HTTPRequestHead> request;
    std::optional<HTTPResponseHead> response;
    void onRequestHead(HTTPRequestHead&& head) override { request = std::move(head); }
    void onResponseHead(HTTPResponseHead&& head) override { response = std::move(head); }
    void onBody(std::string_view) override {}
    bool onEnd(HTTPHeaders&&) override { return false; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::segments(data, size, 3);
    std::vector<CORSRule> rules;
    for (const auto& line : text::splitLines(parts[0])) rules.push_back(CORSRule{Uuid::random(), line, true});
    CORSConfiguration configuration(rules);
    const bool matches = configuration.matches(parts[1]);
    bool any = false;
    for (const auto& rule : rules) any = any || rule.matches(parts[1]);
    FUZZ_CHECK(matches == any);

    Recorder incoming;
    HTTPParser requestParser(HTTPParser::Kind::request, incoming);
    if (requestParser.feed(parts[2]).status == HTTPParser::Status::error || !incoming.request) return 0;
    HeaderFieldPairs requestHeaders;
    for (const auto& field : incoming.request->headers) requestHeaders.emplace_back(field.name, field.value);

    HTTPResponseHead answer;
    answer.status = 204;
    answer.reason = "No Content";
    for (auto& [name, value] : configuration.responseHeaders(requestHeaders)) answer.headers.add(name, value);
    std::string wire;
    appendResponseHead(wire, answer, true);

    Recorder outgoing;
    HTTPParser responseParser(HTTPParser::Kind::response, outgoing);
    FUZZ_CHECK(responseParser.feed(wire).status != HTTPParser::Status::error);
    FUZZ_CHECK(outgoing.response.has_value());
    FUZZ_CHECK(outgoing.response->headers == answer.headers);
    return 0;
}
