/*
 * Implements the header-injection rules: one "Name: Value" text parser, matching of a rule against
 * a request's URL and method, the JSON forms, and the configuration section that loads the rule
 * list. parseFields does all the parsing. HeaderParser::parse turns its first error into an
 * exception. The HTTPHeader methods reach it through a per-thread cache keyed by the trimmed
 * headersText, so a rule tested on every request is parsed once per thread. A rule applies only
 * when it is enabled, its text yields at least one field, and its URL and method conditions both
 * hold.
 */
#include "VarnockCore/HeaderRules.hpp"

#include <algorithm>
#include <unordered_map>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {
namespace {

// The characters other than letters, marks and digits that isValidHeaderName accepts in a name.
constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";

// Parsing without exceptions: the engine tests every rule on every request, and a broken
// rule must cost no more than a working one.
struct ParseOutcome {
    std::vector<HTTPHeaderField> fields;
    std::optional<HeaderParser::HeaderParserError> error;
};

// Stops at the first bad line and reports only that one. Callers ignore the fields gathered before
// it. Blank and "#" lines are skipped but still counted, so "A: 1\n\nB" fails with
// malformedLine(3).
ParseOutcome parseFields(std::string_view text) {
    ParseOutcome outcome;
    int lineNumber = 0;
    for (const auto rawLine : text::splitLineViews(text)) {
        ++lineNumber;
        const std::string_view line = text::trimmedView(rawLine);
        if (line.empty() || line.front() == '#') continue;
        // Only the first colon splits the line, so "Host: a:80" gives the name "Host" and the
        // value "a:80".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            outcome.error = HeaderParser::HeaderParserError::malformedLine(lineNumber);
            return outcome;
        }
        // An empty value is allowed, but an empty name fails isValidHeaderName, so ": x" reports
        // invalidName with an empty name.
        std::string name = text::trimmedWhitespace(line.substr(0, colon));
        std::string value = text::trimmedWhitespace(line.substr(colon + 1));
        if (!HeaderParser::isValidHeaderName(name)) {
            outcome.error = HeaderParser::HeaderParserError::invalidName(lineNumber, std::move(name));
            return outcome;
        }
        outcome.fields.push_back({std::move(name), std::move(value)});
    }
    return outcome;
}

// The engine tests every rule on every request; parsing the same text again each time would
// dominate the decision. The outcome is a pure function of the text, so a per-thread cache
// keyed by the text changes nothing observable.
struct TextHash {
    using is_transparent = void;
    // Transparent hashing lets find() take a string_view without building a std::string key. The
    // string and string_view hashes agree for the same characters.
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The returned reference points into the thread_local map. It stays usable until a later call on
// the same thread clears the cache, so callers read it at once.
const ParseOutcome& cachedParse(std::string_view trimmedText) {
    // Bounded in entries and in bytes: a full cache simply starts again.
    constexpr std::size_t kMaximumEntries = 1024;
    // 8 MiB of key text. Only the keys are counted, not the parsed fields.
    constexpr std::size_t kMaximumBytes = 8 << 20;
    thread_local std::unordered_map<std::string, ParseOutcome, TextHash, std::equal_to<>> cache;
    thread_local std::size_t cachedBytes = 0;
    if (auto found = cache.find(trimmedText); found != cache.end()) return found->second;
    // The limits are checked before inserting. A single text over the byte limit is still cached,
    // and the next miss then clears everything.
    if (cache.size() >= kMaximumEntries || cachedBytes + trimmedText.size() > kMaximumBytes) {
        cache.clear();
        cachedBytes = 0;
    }
    cachedBytes += trimmedText.size();
    // find() has just missed, so emplace always inserts here.
    return cache.emplace(std::string(trimmedText), parseFields(trimmedText)).first->second;
}

// The method condition, compared without building an upper-cased token list.
bool methodAllowed(std::string_view methods, std::string_view method) {
    // A blank text or one made only of separators sets no method condition.
    const auto tokens = text::tokenViews(methods, text::kMethodSeparators);
    if (tokens.empty()) return true;
    // ASCII methods and tokens are compared without allocating. Anything else is compared after
    // full upper-casing, and the method is upper-cased at most once.
    const bool asciiMethod = text::isASCII(method);
    std::string upperMethod;
    for (const auto token : tokens) {
        if (asciiMethod && text::isASCII(token)) {
            if (text::equalsIgnoringASCIICase(token, method)) return true;
            continue;
        }
        if (upperMethod.empty()) upperMethod = text::uppercased(method);
        if (text::uppercased(token) == upperMethod) return true;
    }
    return false;
}

} // namespace

// Every stage other than response maps to "request".
std::string_view rawValue(HeaderInjectionStage stage) {
    return stage == HeaderInjectionStage::response ? "response" : "request";
}

std::string_view title(HeaderInjectionStage stage) {
    return stage == HeaderInjectionStage::response ? "Response" : "Request";
}

// Matching is case-sensitive: "Request" gives nothing, so from_json rejects it.
std::optional<HeaderInjectionStage> headerInjectionStage(std::string_view raw) {
    if (raw == "request") return HeaderInjectionStage::request;
    if (raw == "response") return HeaderInjectionStage::response;
    return std::nullopt;
}

// MARK: HeaderMatchRules

bool HeaderMatchRules::matches(const HeaderMatchContext& context) const {
    const std::string_view url = text::trimmedView(urlContains);
    if (!url.empty() && !text::containsIgnoringCase(context.url, url)) return false;
    return methodAllowed(methods, context.method);
}

std::vector<std::string> HeaderMatchRules::tokens(std::string_view text) {
    return text::tokens(text, text::kMethodSeparators);
}

bool HeaderMatchRules::hasRules() const { return ruleCount() > 0; }

int HeaderMatchRules::ruleCount() const {
    // sourceApps is never counted, so the result is 0, 1 or 2.
    return (text::trimmedView(urlContains).empty() ? 0 : 1) + (text::trimmedView(methods).empty() ? 0 : 1);
}

std::optional<std::string> HeaderMatchRules::summary() const {
    std::vector<std::string> labels;
    if (!text::trimmedView(urlContains).empty()) labels.emplace_back("URL");
    if (!text::trimmedView(methods).empty()) labels.emplace_back("方法");
    if (labels.empty()) return std::nullopt;
    // With both conditions set the result is "已设置 2 个自定义规则：URL、方法".
    return "已设置 " + std::to_string(labels.size()) + " 个自定义规则：" + text::join(labels, "、");
}

// MARK: HTTPHeader

HTTPHeader::HTTPHeader(Uuid id, std::string name, std::string value, std::optional<std::string> headersText,
                       HeaderInjectionStage stage, bool isEnabled, HeaderMatchRules rules)
    : id(id), name(std::move(name)), value(std::move(value)), stage(stage), isEnabled(isEnabled),
      rules(std::move(rules)) {
    // A given headersText is kept as it is, even when empty. Only a missing one is derived from
    // name and value.
    this->headersText = headersText ? std::move(*headersText) : defaultHeadersText(this->name, this->value);
}

// For example, name " X-A " and value "a\r\nb" give "X-A: a  b": CR and LF each become a space,
// and inner spaces stay. A blank name with a value gives ": v", which later fails as invalidName.
std::string HTTPHeader::defaultHeadersText(std::string_view name, std::string_view value) {
    const std::string trimmedName = text::trimmed(name);
    std::string flattened(value);
    // Carriage returns, line feeds and tabs each become one space.
    std::replace(flattened.begin(), flattened.end(), '\r', ' ');
    std::replace(flattened.begin(), flattened.end(), '\n', ' ');
    std::replace(flattened.begin(), flattened.end(), '\t', ' ');
    const std::string trimmedValue = text::trimmed(flattened);
    // An empty result makes a rule with neither name nor value an empty draft.
    if (trimmedName.empty() && trimmedValue.empty()) return {};
    return trimmedName + ": " + trimmedValue;
}

std::string HTTPHeader::serialized() const { return text::trimmed(headersText); }
std::string HTTPHeader::normalizedHeadersText() const { return serialized(); }
bool HTTPHeader::isEmptyDraft() const { return text::trimmedView(headersText).empty(); }
std::string HTTPHeader::trimmedName() const { return text::trimmed(name); }
std::string HTTPHeader::trimmedValue() const { return text::trimmed(value); }

std::vector<HTTPHeaderField> HTTPHeader::parsedHeaderFields() const {
    // The trimmed text is the cache key. Error line numbers therefore count from the first
    // non-blank line, not from the start of headersText.
    const auto& outcome = cachedParse(text::trimmedView(headersText));
    // Both the thrown error and the returned fields are copies of the cached outcome.
    if (outcome.error) throw *outcome.error;
    return outcome.fields;
}

std::optional<std::vector<HTTPHeaderField>> HTTPHeader::parsedHeaderFieldsIfValid() const {
    const auto& outcome = cachedParse(text::trimmedView(headersText));
    if (outcome.error) return std::nullopt;
    return outcome.fields;
}

bool HTTPHeader::applies(const HeaderMatchContext& context) const {
    if (!isEnabled) return false;
    const auto& outcome = cachedParse(text::trimmedView(headersText));
    // A text holding only blank or "#" lines parses without error but has no fields, so it never
    // applies.
    if (outcome.error || outcome.fields.empty()) return false;
    return rules.matches(context);
}

// Leaving out the id lets a rule rebuilt with a fresh id compare equal to the stored one.
bool operator==(const HTTPHeader& a, const HTTPHeader& b) {
    return a.name == b.name && a.value == b.value && a.headersText == b.headersText && a.stage == b.stage &&
           a.isEnabled == b.isEnabled && a.rules == b.rules;
}

// MARK: HeaderParser

HeaderParser::HeaderParserError::HeaderParserError(Kind kind, int lineNumber, std::string name,
                                                   const std::string& message)
    : std::runtime_error(message), kind_(kind), lineNumber_(lineNumber), name_(std::move(name)) {}

HeaderParser::HeaderParserError HeaderParser::HeaderParserError::malformedLine(int lineNumber) {
    return HeaderParserError(Kind::malformedLine, lineNumber, {},
                             "第 " + std::to_string(lineNumber) + " 行请求头需要使用 `Name: Value` 格式。");
}

HeaderParser::HeaderParserError HeaderParser::HeaderParserError::invalidName(int lineNumber, std::string name) {
    const std::string message =
        "第 " + std::to_string(lineNumber) + " 行请求头名称 `" + name + "` 不符合 HTTP token 规则。";
    return HeaderParserError(Kind::invalidName, lineNumber, std::move(name), message);
}

// Calls parseFields directly, without the cache. Each field becomes its own enabled request-stage
// rule, and its headersText is rebuilt from the name and value by the constructor.
std::vector<HTTPHeader> HeaderParser::parse(std::string_view text) {
    auto outcome = parseFields(text);
    if (outcome.error) throw *outcome.error;
    std::vector<HTTPHeader> headers;
    headers.reserve(outcome.fields.size());
    for (auto& field : outcome.fields)
        headers.emplace_back(Uuid::random(), std::move(field.name), std::move(field.value));
    return headers;
}

// Names are already trimmed, so any inner space makes a name invalid: "X-Token" passes, "X Token"
// does not.
bool HeaderParser::isValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    // ASCII names are checked byte by byte. Other names are decoded to code points, and only ASCII
    // code points may be token symbols.
    if (text::isASCII(name)) {
        for (const char c : name)
            if (!text::isLetterMarkOrNumber(static_cast<char32_t>(c)) && kTokenSymbols.find(c) == std::string_view::npos)
                return false;
        return true;
    }
    for (char32_t c : text::decodeUTF8(name)) {
        if (c < 0x80 && kTokenSymbols.find(static_cast<char>(c)) != std::string_view::npos) continue;
        if (!text::isLetterMarkOrNumber(c)) return false;
    }
    return true;
}

// MARK: JSON

void to_json(nlohmann::json& j, HeaderInjectionStage stage) { j = std::string(rawValue(stage)); }

void from_json(const nlohmann::json& j, HeaderInjectionStage& stage) {
    // A non-string stage throws before the name is looked up.
    const auto& raw = j.get_ref<const std::string&>(); // throws type_error for a non-string
    const auto parsed = headerInjectionStage(raw);
    if (!parsed)
        throw nlohmann::json::other_error::create(501, "unknown header stage \"" + raw + "\"", &j);
    stage = *parsed;
}

void to_json(nlohmann::json& j, const HeaderMatchRules& rules) {
    // All three keys are always written, so the strict from_json below reads back what this
    // writes.
    j = nlohmann::json{{"urlContains", rules.urlContains}, {"methods", rules.methods}, {"sourceApps", rules.sourceApps}};
}

void from_json(const nlohmann::json& j, HeaderMatchRules& rules) {
    rules.urlContains = j.at("urlContains").get<std::string>();
    rules.methods = j.at("methods").get<std::string>();
    rules.sourceApps = j.at("sourceApps").get<std::string>();
}

void to_json(nlohmann::json& j, const HTTPHeader& header) {
    j = nlohmann::json{{"id", header.id},
                       {"name", header.name},
                       {"value", header.value},
                       {"headersText", header.headersText},
                       {"stage", header.stage},
                       {"isEnabled", header.isEnabled},
                       {"rules", header.rules}};
}

void from_json(const nlohmann::json& j, HTTPHeader& header) {
    // Decoding into a temporary leaves the target header unchanged if a required key is missing or
    // mistyped.
    HTTPHeader decoded;
    decoded.id = j.at("id").get<Uuid>();
    decoded.name = j.at("name").get<std::string>();
    decoded.value = j.at("value").get<std::string>();
    // Optional keys: absent or null counts as missing.
    const auto headersText = j.find("headersText");
    if (headersText != j.end() && !headersText->is_null())
        decoded.headersText = headersText->get<std::string>();
    else
        decoded.headersText = HTTPHeader::defaultHeadersText(decoded.name, decoded.value);
    const auto stage = j.find("stage");
    decoded.stage = stage != j.end() && !stage->is_null() ? stage->get<HeaderInjectionStage>()
                                                          : HeaderInjectionStage::request;
    // j.at throws out_of_range for a missing key. get throws type_error for a wrong type.
    decoded.isEnabled = j.at("isEnabled").get<bool>();
    decoded.rules = j.at("rules").get<HeaderMatchRules>();
    header = std::move(decoded);
}

// Binds the "headerRules" key to the snapshot field, the configuration field and the validator's
// normalizer, and supplies the loader for stored values.
ConfigurationSection headerRulesSection() {
    return sections::ruleList<HTTPHeader>(
        "headerRules", &QuorvelConfigurationSnapshot::headerRules, &ProxyConfiguration::additionalHeaders,
        QuorvelConfigurationValidator::normalizedHeaders,
        [](const DefaultsDictionary& values, const SectionLoadOptions&) -> std::vector<HTTPHeader> {
            // A stored JSON rule list takes precedence over everything else.
            if (auto rules = sections::storedJSON<std::vector<HTTPHeader>>(values, "headerRules")) return std::move(*rules);
            // Parsing the default's own text would give the same rules with fresh ids on every load;
            // the default itself keeps its fixed ids, so listed ids work before the first save.
            const auto older = values.find("headers");  // the text of older versions
            // Only a string-valued "headers" entry is read. Any other type falls back to the
            // defaults.
            const auto* headersText = older == values.end() ? nullptr : std::get_if<std::string>(&older->second);
            if (!headersText) return ProxyConfiguration::defaultHeaderRules();
            try {
                // An empty older text parses to an empty list, not to the defaults. A text that
                // fails to parse is replaced by the defaults rather than reported.
                return HeaderParser::parse(*headersText);
            } catch (const HeaderParser::HeaderParserError&) {
                return ProxyConfiguration::defaultHeaderRules();
            }
        });
}

} // namespace quorvel
