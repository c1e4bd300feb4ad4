#pragma once

// Header-injection rules: the rule value, its text format and parser, matching, and JSON form.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VarnockCore/Uuid.hpp"

namespace quorvel {

/// Where a header rule's fields are injected.
enum class HeaderInjectionStage { request, response };

/// Every stage, in order.
inline constexpr std::array<HeaderInjectionStage, 2> allHeaderInjectionStages = {HeaderInjectionStage::request,
                                                                                  HeaderInjectionStage::response};
/// "request" / "response".
std::string_view rawValue(HeaderInjectionStage stage);
/// "Request" / "Response" (the stage picker's label).
std::string_view title(HeaderInjectionStage stage);
/// Exact, case-sensitive reading of a raw value; nothing for any other text.
std::optional<HeaderInjectionStage> headerInjectionStage(std::string_view raw);

/// One parsed header field.
struct HTTPHeaderField {
    std::string name;
    std::string value;
    friend bool operator==(const HTTPHeaderField&, const HTTPHeaderField&) = default;
};

/// The facts a header rule is matched against, built per request.
struct HeaderMatchContext {
    std::string url;
    std::string method;
    /// Carried for diagnostics; matching ignores it.
    std::optional<std::string> sourceAppName;
};

/// Conditions limiting a header rule; blank texts mean no condition.
struct HeaderMatchRules {
    std::string urlContains;
    std::string methods;
    /// Stored and shown, never consulted by matching.
    std::string sourceApps;

    /// URL containment (ignoring case) and method membership; sourceApps plays no part.
    bool matches(const HeaderMatchContext& context) const;
    /// Method list split at commas, full-width commas, spaces, line feeds and tabs; trimmed, non-empty.
    static std::vector<std::string> tokens(std::string_view text);
    /// Whether a URL or method condition is set.
    bool hasRules() const;
    /// How many of the URL and method conditions are set (0–2).
    int ruleCount() const;
    /// "已设置 N 个自定义规则：URL、方法", or nothing when no condition is set.
    std::optional<std::string> summary() const;

    friend bool operator==(const HeaderMatchRules&, const HeaderMatchRules&) = default;
};

/// One header rule: one or more fields injected into requests or responses.
struct HTTPHeader {
    Uuid id = Uuid::random();
    std::string name;
    std::string value;
    /// The rule's fields as text, one "Name: Value" per line; the authoritative content.
    std::string headersText;
    HeaderInjectionStage stage = HeaderInjectionStage::request;
    bool isEnabled = true;
    HeaderMatchRules rules;

    HTTPHeader() = default;
    /// Without a headersText, the text is built from name and value (defaultHeadersText).
    HTTPHeader(Uuid id, std::string name, std::string value, std::optional<std::string> headersText = std::nullopt,
               HeaderInjectionStage stage = HeaderInjectionStage::request, bool isEnabled = true,
               HeaderMatchRules rules = {});

    /// The single-field text "Name: Value" (empty when both are blank; line breaks and tabs in
    /// the value become spaces).
    static std::string defaultHeadersText(std::string_view name, std::string_view value);

    /// headersText trimmed of white space and line breaks.
    std::string serialized() const;
    /// Same as serialized().
    std::string normalizedHeadersText() const;
    /// True when the trimmed headersText is empty.
    bool isEmptyDraft() const;
    std::string trimmedName() const;
    std::string trimmedValue() const;
    /// Parses the trimmed headersText; throws HeaderParser::HeaderParserError.
    std::vector<HTTPHeaderField> parsedHeaderFields() const;
    /// The parsed fields, or nothing when the text does not parse (no exception).
    std::optional<std::vector<HTTPHeaderField>> parsedHeaderFieldsIfValid() const;
    /// Enabled, parses, yields at least one field, and its conditions match.
    bool applies(const HeaderMatchContext& context) const;

    /// Compares everything but the id.
    friend bool operator==(const HTTPHeader& a, const HTTPHeader& b);
};

/// The "Name: Value" line parser.
struct HeaderParser {
    /// A parse failure with the 1-based number of the first bad line.
    class HeaderParserError : public std::runtime_error {
    public:
        enum class Kind { malformedLine, invalidName };
        static HeaderParserError malformedLine(int lineNumber);
        static HeaderParserError invalidName(int lineNumber, std::string name);

        Kind kind() const { return kind_; }
        int lineNumber() const { return lineNumber_; }
        /// The trimmed name (invalidName only).
        const std::string& name() const { return name_; }
        /// The user-facing message (same as what()).
        std::string errorDescription() const { return what(); }

    private:
        HeaderParserError(Kind kind, int lineNumber, std::string name, const std::string& message);
        Kind kind_;
        int lineNumber_;
        std::string name_;
    };

    /// Parses "Name: Value" lines into single-field request rules; blank and "#" lines are
    /// skipped but counted. Throws HeaderParserError at the first bad line.
    static std::vector<HTTPHeader> parse(std::string_view text);
    /// Non-empty, and every scalar a letter, mark or digit (L, M, N) or one of "!#$%&'*+-.^_`|~".
    static bool isValidHeaderName(std::string_view name);
};

void to_json(nlohmann::json& j, HeaderInjectionStage stage);
/// Any string but "request" / "response" throws.
void from_json(const nlohmann::json& j, HeaderInjectionStage& stage);
void to_json(nlohmann::json& j, const HeaderMatchRules& rules);
/// All three keys are required strings.
void from_json(const nlohmann::json& j, HeaderMatchRules& rules);
void to_json(nlohmann::json& j, const HTTPHeader& header);
/// "headersText" and "stage" are optional (text from name/value; request); the rest required.
void from_json(const nlohmann::json& j, HTTPHeader& header);

} // namespace quorvel
