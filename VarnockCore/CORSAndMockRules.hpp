#pragma once

// CORS rules (local preflight answers and permissive response headers) and mock rules
// (fixed local answers), with their matching and JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VarnockCore/Uuid.hpp"

namespace quorvel {

/// Header fields as name/value pairs, in order.
using HeaderFieldPairs = std::vector<std::pair<std::string, std::string>>;

/// One CORS rule: requests whose URL contains the text get CORS treatment.
struct CORSRule {
    Uuid id = Uuid::random();
    std::string urlContains;
    bool isEnabled = true;

    /// True when the trimmed urlContains is empty.
    bool isEmptyDraft() const;
    /// The trimmed urlContains.
    std::string normalizedRule() const;
    /// Enabled, non-blank text, contained in the URL ignoring case.
    bool matches(std::string_view url) const;

    friend bool operator==(const CORSRule&, const CORSRule&) = default;
};

/// The configuration's CORS rules.
struct CORSConfiguration {
    std::vector<CORSRule> rules;

    CORSConfiguration() = default;
    explicit CORSConfiguration(std::vector<CORSRule> rules) : rules(std::move(rules)) {}
    /// The older single-rule form: no rules for a blank text, else one rule with a fresh id.
    CORSConfiguration(bool isEnabled, std::string_view urlContains);

    /// No rules.
    static CORSConfiguration defaultConfiguration() { return {}; }

    /// True when at least one rule matches.
    bool matches(std::string_view url) const;
    /// The CORS response header set for a request with these header fields.
    HeaderFieldPairs responseHeaders(const HeaderFieldPairs& requestHeaders) const;

    friend bool operator==(const CORSConfiguration&, const CORSConfiguration&) = default;
};

/// One mock rule: the first matching rule answers the request locally.
struct MockRule {
    Uuid id = Uuid::random();
    std::string urlContains;
    std::string methods;
    std::string statusCodeText;
    /// Sent as typed (not trimmed).
    std::string responseBody;
    bool isEnabled = true;

    /// urlContains trimmed.
    std::string trimmedURL() const;
    /// methods split at commas, full-width commas, spaces, line feeds and tabs; trimmed, upper case.
    std::vector<std::string> methodTokens() const;
    /// The trimmed status text read as a signed decimal integer; 200 when it is not one.
    /// No range check (normalisation refuses codes outside 100–599 on enabled rules).
    int64_t statusCode() const;
    /// No URL text, no methods, blank body (the status text does not count).
    bool isEmptyDraft() const;
    /// Enabled, non-blank URL text contained in the URL ignoring case, method among the tokens (if any).
    bool matches(std::string_view url, std::string_view method) const;

    friend bool operator==(const MockRule&, const MockRule&) = default;
};

/// The first rule, in list order, that matches; no ranking.
std::optional<MockRule> firstMockResponse(const std::vector<MockRule>& rules, std::string_view url,
                                          std::string_view method);
/// Like firstMockResponse, as a pointer into the list (no copy); null when none matches.
const MockRule* firstMockRule(const std::vector<MockRule>& rules, std::string_view url, std::string_view method);

void to_json(nlohmann::json& j, const CORSRule& rule);
void from_json(const nlohmann::json& j, CORSRule& rule);
void to_json(nlohmann::json& j, const CORSConfiguration& configuration);
void from_json(const nlohmann::json& j, CORSConfiguration& configuration);
void to_json(nlohmann::json& j, const MockRule& rule);
void from_json(const nlohmann::json& j, MockRule& rule);

} // namespace quorvel
