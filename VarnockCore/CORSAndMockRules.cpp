/*
 * Matches requests against CORS and mock rules, builds CORS response headers, and registers both
 * rule lists as configuration sections. CORS matching needs any enabled rule whose trimmed text
 * occurs in the URL, ignoring case. The headers it supplies echo the request's Origin and
 * preflight fields, or fall back to fixed lists. Mock matching takes the first enabled rule whose
 * URL text fits and whose method tokens, if any, include the method; its status text is read
 * leniently. The CORS section also converts the older single-rule keys when no list is stored.
 */
#include "VarnockCore/CORSAndMockRules.hpp"

#include <charconv>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {
namespace {

// The value of the first field with this name (ignoring ASCII case), if any.
const std::string* firstField(const HeaderFieldPairs& fields, std::string_view name) {
    // Returns a pointer into `fields`, valid while they are unchanged; when a name repeats, the
    // first field wins.
    for (const auto& [fieldName, fieldValue] : fields)
        if (text::equalsIgnoringASCIICase(fieldName, name)) return &fieldValue;
    return nullptr;
}

// Pure-ASCII pairs are compared without allocating. When either side has non-ASCII text, both are
// upper-cased, the method once and only when first needed.
bool methodAmong(std::string_view methods, std::string_view method) {
    const auto tokens = text::tokenViews(methods, text::kMethodSeparators);
    // No method tokens means any method.
    if (tokens.empty()) return true;
    const std::string_view trimmedMethod = text::trimmedView(method);
    const bool ascii = text::isASCII(trimmedMethod);
    std::string upperMethod;
    for (const auto token : tokens) {
        if (ascii && text::isASCII(token)) {
            if (text::equalsIgnoringASCIICase(token, trimmedMethod)) return true;
            continue;
        }
        if (upperMethod.empty()) upperMethod = text::uppercased(trimmedMethod);
        if (text::uppercased(token) == upperMethod) return true;
    }
    return false;
}

} // namespace

// MARK: CORSRule

bool CORSRule::isEmptyDraft() const { return text::trimmedView(urlContains).empty(); }

std::string CORSRule::normalizedRule() const { return text::trimmed(urlContains); }

bool CORSRule::matches(std::string_view url) const {
    if (!isEnabled) return false;
    const std::string_view needle = text::trimmedView(urlContains);
    return !needle.empty() && text::containsIgnoringCase(url, needle);
}

// MARK: CORSConfiguration

CORSConfiguration::CORSConfiguration(bool isEnabled, std::string_view urlContains) {
    // A blank text gives no rules. The switch only sets the one rule's isEnabled, so an off rule
    // is kept but matches nothing.
    std::string trimmedText = text::trimmed(urlContains);
    if (!trimmedText.empty()) rules.push_back(CORSRule{Uuid::random(), std::move(trimmedText), isEnabled});
}

bool CORSConfiguration::matches(std::string_view url) const {
    for (const auto& rule : rules)
        if (rule.matches(url)) return true;
    return false;
}

// The origin is echoed, and "*" is used only when the request sent no Origin. Requested method and
// headers are echoed the same way, else fixed lists are sent. Preflight answers may be cached for
// 86400 seconds, and "Vary: Origin" ties cached answers to the origin.
HeaderFieldPairs CORSConfiguration::responseHeaders(const HeaderFieldPairs& requestHeaders) const {
    const std::string* origin = firstField(requestHeaders, "Origin");
    const std::string* method = firstField(requestHeaders, "Access-Control-Request-Method");
    const std::string* headers = firstField(requestHeaders, "Access-Control-Request-Headers");
    return {
        {"Access-Control-Allow-Origin", origin ? *origin : "*"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", method ? *method : "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", headers ? *headers : "Origin, Content-Type, Accept, Authorization, X-Requested-With"},
        {"Access-Control-Max-Age", "86400"},
        {"Vary", "Origin"},
    };
}

// MARK: MockRule

std::string MockRule::trimmedURL() const { return text::trimmed(urlContains); }

// Returns owned, upper-cased copies of the tokens, unlike the views methodAmong compares.
std::vector<std::string> MockRule::methodTokens() const {
    auto tokens = text::tokens(methods, text::kMethodSeparators);
    for (auto& token : tokens) token = text::uppercased(token);
    return tokens;
}

int64_t MockRule::statusCode() const {
    std::string_view digits = text::trimmedView(statusCodeText);
    // from_chars takes a leading "-" but not "+"; a sign alone is not a number.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return 200;
    }
    if (digits.empty()) return 200;
    int64_t code = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, 10);
    // Worked cases: " 404 " gives 404, "+201" gives 201, and "-1" gives -1. "+", "+-5" and "20x"
    // give 200, and a value beyond int64 also gives 200 because from_chars reports an error.
    if (error != std::errc() || end != digits.data() + digits.size()) return 200;
    return code;
}

// The status text is not consulted, so a row with only a status code still counts as a draft.
bool MockRule::isEmptyDraft() const {
    return text::trimmedView(urlContains).empty() && text::tokenViews(methods, text::kMethodSeparators).empty() &&
           text::trimmedView(responseBody).empty();
}

bool MockRule::matches(std::string_view url, std::string_view method) const {
    if (!isEnabled) return false;
    const std::string_view needle = text::trimmedView(urlContains);
    // A blank URL text never matches, even on an enabled rule.
    if (needle.empty() || !text::containsIgnoringCase(url, needle)) return false;
    return methodAmong(methods, method);
}

// The pointer stays valid only while `rules` is unchanged.
const MockRule* firstMockRule(const std::vector<MockRule>& rules, std::string_view url, std::string_view method) {
    for (const auto& rule : rules)
        if (rule.matches(url, method)) return &rule;
    return nullptr;
}

std::optional<MockRule> firstMockResponse(const std::vector<MockRule>& rules, std::string_view url,
                                          std::string_view method) {
    // Copies the matched rule, so the result outlives later changes to the list.
    if (const MockRule* rule = firstMockRule(rules, url, method)) return *rule;
    return std::nullopt;
}

// MARK: JSON

void to_json(nlohmann::json& j, const CORSRule& rule) {
    j = nlohmann::json{{"id", rule.id}, {"urlContains", rule.urlContains}, {"isEnabled", rule.isEnabled}};
}

// Every key is required here: a missing one throws from at(), and `rule` is assigned only after
// all reads succeed.
void from_json(const nlohmann::json& j, CORSRule& rule) {
    CORSRule decoded;
    decoded.id = j.at("id").get<Uuid>();
    decoded.urlContains = j.at("urlContains").get<std::string>();
    decoded.isEnabled = j.at("isEnabled").get<bool>();
    rule = std::move(decoded);
}

void to_json(nlohmann::json& j, const CORSConfiguration& configuration) {
    j = nlohmann::json{{"rules", configuration.rules}};
}

// The vector is replaced only after get returns, so a decoding error leaves the old rules in
// place.
void from_json(const nlohmann::json& j, CORSConfiguration& configuration) {
    configuration.rules = j.at("rules").get<std::vector<CORSRule>>();
}

void to_json(nlohmann::json& j, const MockRule& rule) {
    j = nlohmann::json{{"id", rule.id},
                       {"urlContains", rule.urlContains},
                       {"methods", rule.methods},
                       {"statusCodeText", rule.statusCodeText},
                       {"responseBody", rule.responseBody},
                       {"isEnabled", rule.isEnabled}};
}

// Unlike a breakpoint rule, every field must be present, including methods, statusCodeText and
// responseBody.
void from_json(const nlohmann::json& j, MockRule& rule) {
    MockRule decoded;
    decoded.id = j.at("id").get<Uuid>();
    decoded.urlContains = j.at("urlContains").get<std::string>();
    decoded.methods = j.at("methods").get<std::string>();
    decoded.statusCodeText = j.at("statusCodeText").get<std::string>();
    decoded.responseBody = j.at("responseBody").get<std::string>();
    decoded.isEnabled = j.at("isEnabled").get<bool>();
    rule = std::move(decoded);
}

// The rules live inside ProxyConfiguration::cors, so accessors take the place of a field pointer.
// Setting rebuilds the whole CORSConfiguration from the list.
ConfigurationSection corsRulesSection() {
    return sections::make(sections::Required<std::vector<CORSRule>>{
        .key = "corsRules",
        .member = &QuorvelConfigurationSnapshot::corsRules,
        .get = [](const ProxyConfiguration& c) { return c.cors.rules; },
        .set = [](ProxyConfiguration& c, std::vector<CORSRule> rules) { c.cors = CORSConfiguration(std::move(rules)); },
        .normalized = QuorvelConfigurationValidator::normalizedCORSRules,
        .load = [](const DefaultsDictionary& values, const SectionLoadOptions&) -> std::vector<CORSRule> {
            // A stored list wins, even an empty one. The older keys are read only when corsRules
            // is absent or unreadable.
            if (auto rules = sections::storedJSON<std::vector<CORSRule>>(values, "corsRules")) return std::move(*rules);
            // Older versions kept one rule: its text and a switch.
            const auto older = values.find("corsURLRule");
            const auto* urlRule = older == values.end() ? nullptr : std::get_if<std::string>(&older->second);
            const std::string urlText = urlRule ? text::trimmed(*urlRule) : std::string();
            // A blank older text gives no rules, whatever the switch says.
            if (urlText.empty()) return {};
            bool enabled = true;
            // A missing switch means on; Boolean false, integer zero or any other stored type
            // means off. For example, corsURLRule " api " with enableCORS 1 gives one enabled rule
            // with text "api" and a fresh id.
            if (auto found = values.find("enableCORS"); found != values.end()) {
                if (const auto* flag = std::get_if<bool>(&found->second)) enabled = *flag;
                else if (const auto* number = std::get_if<std::int64_t>(&found->second)) enabled = *number != 0;
                else enabled = false;
            }
            return {CORSRule{Uuid::random(), urlText, enabled}};
        },
        .mergeImport = sections::mergedById<CORSRule>,
        .olderKeys = {"enableCORS", "corsURLRule"},
    });
}

// Mock rules form a plain rule list: stored as JSON data, merged by id on import, and normalised
// by the validator.
ConfigurationSection mockRulesSection() {
    return sections::ruleList<MockRule>("mockRules", &QuorvelConfigurationSnapshot::mockRules, &ProxyConfiguration::mockRules,
                                        QuorvelConfigurationValidator::normalizedMockRules);
}

} // namespace quorvel
