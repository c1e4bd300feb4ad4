// Header rule texts: "Name: Value" lines, the single-field form built from a name and a value,
// the match conditions and the rule's JSON form. Parsed fields go on the wire, so a name must
// be valid and a value must hold no line break.
//
// Input: rule text, URL condition, method condition, request URL and method, NUL-separated.
#include <cstddef>
#include <cstdint>
#include <string>

#include "VarnockCore/HeaderRules.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

namespace {
void checkFields(const std::vector<HTTPHeaderField>& fields) {
    for (const auto& field : fields) {
        FUZZ_CHECK(HeaderParser::isValidHeaderName(field.name));
        FUZZ_CHECK(field.value.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(field.name.find_first_of("\r\n\t :") == std::string::npos);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::segments(data, size, 5);

    bool parses = true;
    try {
        for (const auto& rule : HeaderParser::parse(parts[0])) checkFields(rule.parsedHeaderFields());
    } catch (const HeaderParser::HeaderParserError& error) {
        parses = false;
        FUZZ_CHECK(error.lineNumber() >= 1);
    }

    HTTPHeader rule(Uuid::random(), "", "", parts[0], HeaderInjectionStage::response, true,
                    HeaderMatchRules{parts[1], parts[2], ""});
    auto fields = rule.parsedHeaderFieldsIfValid();
    // The rule parses its trimmed text, the parser the text as given: blank edges aside, the same.
    if (parses) FUZZ_CHECK(fields.has_value());
    if (fields) checkFields(*fields);
    (void)rule.applies(HeaderMatchContext{parts[3], parts[4], std::nullopt});
    (void)rule.rules.summary();

    const std::string single = HTTPHeader::defaultHeadersText(parts[1], parts[2]);
    try {
        for (const auto& field : HeaderParser::parse(single)) checkFields(field.parsedHeaderFields());
    } catch (const HeaderParser::HeaderParserError&) {
    }

    nlohmann::json encoded = rule;
    if (encoded.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore) ==
        encoded.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
        HTTPHeader decoded = nlohmann::json::parse(encoded.dump()).get<HTTPHeader>();
        FUZZ_CHECK(decoded == rule);
    }
    return 0;
}
