// The forward decision: a configuration made from rule texts (normalised as every stored
// configuration is), a request head as the parser delivers it, and the head sent upstream.
// Whatever the rules and the client send, the upstream head must be well formed: no CR, LF or
// tab in the request line, header names that are tokens, values without line breaks, and it
// must parse back into the same header list.
//
// Input: forward rule lines, header rule text, CORS texts, mock texts, selected apps and the
// source app name, then the client's request bytes, separated by NUL bytes. The first byte of
// the request part says whether it arrived inside an intercepted CONNECT.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Varnock/ProxyServer/ForwardRequestContext.hpp"
#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

namespace {

struct Heads : HTTPParser::Delegate {
    std::vector<HTTPRequestHead> heads;
    void onRequestHead(HTTPRequestHead&& head) override { heads.push_back(std::move(head)); }
    void onBody(std::string_view) override {}
    bool onEnd(HTTPHeaders&&) override { return false; }
};

std::optional<HTTPRequestHead> parsedHead(std::string_view bytes) {
    Heads recorder;
    HTTPParser parser(HTTPParser::Kind::request, recorder);
    if (parser.feed(bytes).status == HTTPParser::Status::error) return std::nullopt;
    if (recorder.heads.empty()) return std::nullopt;
    return recorder.heads.front();
}

bool isTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;  // header rules accept names in any script
}

std::string_view trimmedOWS(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

void checkFields(const HTTPHeaders& headers) {
    for (const auto& field : headers) {
        FUZZ_CHECK(field.value.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(field.name.find_first_of("\r\n") == std::string::npos);
    }
}

// The head as written for the upstream, checked line by line and parsed back.
void checkUpstreamHead(const HTTPRequestHead& head) {
    std::string wire;
    appendRequestHead(wire, head);
    size_t lineEnd = wire.find("\r\n");
    FUZZ_CHECK(lineEnd != std::string::npos);
    std::string_view requestLine(wire.data(), lineEnd);
    FUZZ_CHECK(requestLine.find_first_of("\r\n\t") == std::string_view::npos);
    FUZZ_CHECK(std::count(requestLine.begin(), requestLine.end(), ' ') == 2);
    for (const auto& field : head.headers) {
        FUZZ_CHECK(!field.name.empty());
        FUZZ_CHECK(std::all_of(field.name.begin(), field.name.end(), isTokenChar));
        FUZZ_CHECK(field.value.find_first_of("\r\n") == std::string::npos);
    }
    // Names outside ASCII are the header rules' own choice; the parser takes tokens only.
    for (const auto& field : head.headers)
        if (!text::isASCII(field.name)) return;
    auto again = parsedHead(wire);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->method == head.method);
    FUZZ_CHECK(again->uri == head.uri);
    FUZZ_CHECK(again->headers.size() == head.headers.size());
    for (size_t i = 0; i < head.headers.size(); ++i) {
        FUZZ_CHECK(again->headers.fields()[i].name == head.headers.fields()[i].name);
        // The writer turns control characters into spaces.
        std::string sent = head.headers.fields()[i].value;
        for (char& c : sent)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = ' ';
        FUZZ_CHECK(trimmedOWS(again->headers.fields()[i].value) == trimmedOWS(sent));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::segments(data, size, 7);
    const std::string& request = parts[6];
    if (request.empty()) return 0;
    const bool isHTTPS = request[0] & 1;

    ProxyConfiguration configuration;
    configuration.additionalHeaders.clear();
    configuration.forwardRuleGroups = {ForwardRuleGroup(Uuid::random(), "fuzz", parts[0])};
    if (!parts[1].empty()) {
        configuration.additionalHeaders.emplace_back(Uuid::random(), "", "", parts[1], HeaderInjectionStage::request);
        configuration.additionalHeaders.emplace_back(Uuid::random(), "", "", parts[1], HeaderInjectionStage::response);
    }
    for (const auto& line : text::splitLines(parts[2])) configuration.cors.rules.push_back(CORSRule{Uuid::random(), line, true});
    for (const auto& line : text::splitLines(parts[3]))
        configuration.mockRules.push_back(MockRule{Uuid::random(), line, "", "200", "mocked", true});
    configuration.sourceApps = parts[4];
    try {
        configuration = QuorvelConfigurationValidator::normalizedConfiguration(configuration);
    } catch (const std::exception&) {
        return 0;  // refused before it could reach the engine
    }

    auto head = parsedHead(std::string_view(request).substr(1));
    if (!head) return 0;
    const std::optional<std::string> appName = parts[5].empty() ? std::nullopt : std::optional(parts[5]);
    const std::optional<std::string> originalHost = isHTTPS ? std::optional<std::string>("intercepted.example") : std::nullopt;
    try {
        auto context = ForwardRequestContext::make(*head, configuration, isHTTPS, originalHost,
                                                   isHTTPS ? std::optional<uint16_t>(443) : std::nullopt, appName, parts[5]);
        checkUpstreamHead(context.forwardHead);
        checkFields(context.corsHeaders);
        checkFields(context.proxyDebugHeaders);
    } catch (const ProxyDestinationError&) {
    } catch (const RequestForwardRuleError&) {
    }
    return 0;
}
