/*
 * Decides which breakpoint rule holds a request or response, and checks, converts and registers
 * the rules and the master settings. Matching walks the rules in list order and takes the first
 * enabled one whose stage fits, whose trimmed URL text occurs in the URL ignoring case, and whose
 * method tokens, if any, include the method. Normalisation trims texts and drops drafts and
 * enabled rules without URL text. It rejects bad text, duplicate ids and too many rules with
 * BreakpointError. The two section factories turn that error into a validation error for the
 * shared configuration sections.
 */
#include "VarnockCore/Breakpoints.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

using json = nlohmann::json;

std::string_view breakpointStageName(BreakpointStage stage) {
    switch (stage) {
    case BreakpointStage::request: return "request";
    case BreakpointStage::response: return "response";
    case BreakpointStage::both: return "both";
    }
    // Reached only for a value outside the three enumerators, which can come from a cast.
    return "request";
}

std::optional<BreakpointStage> parseBreakpointStage(std::string_view text) {
    // Upper-cased forms are compared, so "Both" and "RESPONSE" parse, while an empty or unknown
    // text gives nothing.
    for (auto stage : {BreakpointStage::request, BreakpointStage::response, BreakpointStage::both})
        if (text::uppercased(text) == text::uppercased(breakpointStageName(stage))) return stage;
    return std::nullopt;
}

bool BreakpointRule::matches(std::string_view url, std::string_view method, BreakpointStage at) const {
    if (!isEnabled) return false;
    // A rule at `both` holds at either stage; otherwise the stage asked for must equal the rule's
    // own.
    if (stage != BreakpointStage::both && stage != at) return false;
    const std::string_view needle = text::trimmedView(urlContains);
    // A blank URL text never matches, so an enabled rule without text holds nothing.
    if (needle.empty() || !text::containsIgnoringCase(url, needle)) return false;
    const auto tokens = text::tokenViews(methods, text::kMethodSeparators);
    // No method tokens means every method. With a token "get", a method " GET " matches after
    // trimming and upper-casing.
    if (tokens.empty()) return true;
    const std::string upper = text::uppercased(text::trimmedView(method));
    return std::any_of(tokens.begin(), tokens.end(), [&](std::string_view token) { return text::uppercased(token) == upper; });
}

bool BreakpointRule::isEmptyDraft() const {
    return text::trimmedView(urlContains).empty() && text::tokenViews(methods, text::kMethodSeparators).empty();
}

const BreakpointRule* firstBreakpointMatch(const std::vector<BreakpointRule>& rules, std::string_view url,
                                           std::string_view method, BreakpointStage stage) {
    // The result points into `rules` and stays valid only while that vector is not changed or
    // destroyed.
    for (const auto& rule : rules)
        if (rule.matches(url, method, stage)) return &rule;
    return nullptr;
}

namespace {

// Rejects text longer than maximumTextLength bytes (quoting its first 64 bytes). Also rejects text
// that is not UTF-8 or that holds a control character other than tab or line feed, or DEL.
void checkText(const std::string& value, const char* what) {
    if (value.size() > BreakpointRule::maximumTextLength)
        throw BreakpointError(std::string("断点的") + what + "过长：" + value.substr(0, 64) + "…");
    if (!text::isValidUTF8(value) ||
        std::any_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; }))
        throw BreakpointError(std::string("断点的") + what + "含有无效字符。");
}

} // namespace

std::vector<BreakpointRule> normalizedBreakpointRules(const std::vector<BreakpointRule>& rules) {
    std::vector<BreakpointRule> result;
    for (const auto& rule : rules) {
        // Works on a copy, so the caller's rules keep their typed text.
        BreakpointRule normalized = rule;
        normalized.urlContains = text::trimmed(rule.urlContains);
        normalized.methods = text::trimmed(rule.methods);
        // Drafts are dropped before the text checks, so an empty row never raises an error.
        if (normalized.isEmptyDraft()) continue;
        checkText(normalized.urlContains, "网址文本");
        checkText(normalized.methods, "方法");
        // Without URL text (not filled in yet) it could never hold anything.
        if (normalized.isEnabled && normalized.urlContains.empty()) continue;
        // Ids are compared only among kept rules, so a dropped draft may share an id with a kept
        // rule without error.
        if (std::any_of(result.begin(), result.end(), [&](const BreakpointRule& kept) { return kept.id == normalized.id; }))
            throw BreakpointError("断点的 id 重复：" + normalized.id.string());
        result.push_back(std::move(normalized));
    }
    // The limit counts kept rules only. For example, 257 rows of which one is an empty draft still
    // pass.
    if (result.size() > kMaximumBreakpointRules)
        throw BreakpointError("断点最多 " + std::to_string(kMaximumBreakpointRules) + " 条。");
    return result;
}

BreakpointSettings normalizedBreakpointSettings(const BreakpointSettings& settings) {
    // The range is inclusive: 1 and 86400 seconds pass, while 0 and 86401 throw.
    if (settings.timeoutSeconds < BreakpointSettings::minimumTimeoutSeconds ||
        settings.timeoutSeconds > BreakpointSettings::maximumTimeoutSeconds)
        throw BreakpointError("断点的等待时间需要是 " + std::to_string(BreakpointSettings::minimumTimeoutSeconds) + "-" +
                              std::to_string(BreakpointSettings::maximumTimeoutSeconds) + " 秒。");
    return settings;
}

void to_json(json& j, const BreakpointRule& rule) {
    j = json{{"id", rule.id},
             {"urlContains", rule.urlContains},
             {"methods", rule.methods},
             {"stage", std::string(breakpointStageName(rule.stage))},
             {"isEnabled", rule.isEnabled}};
}

// Decodes into a fresh rule and assigns only at the end, so a throw leaves `rule` unchanged. A
// missing methods stays empty, a missing stage stays request, and a missing isEnabled stays true;
// a missing id or urlContains throws from at().
void from_json(const json& j, BreakpointRule& rule) {
    if (!j.is_object()) throw BreakpointError("断点需要是 JSON 对象。");
    BreakpointRule decoded;
    decoded.id = j.at("id").get<Uuid>();
    decoded.urlContains = j.at("urlContains").get<std::string>();
    decoded.methods = j.value("methods", std::string());
    if (auto found = j.find("stage"); found != j.end()) {
        const auto stage = parseBreakpointStage(found->get<std::string>());
        // A stage text that is present but unknown is an error rather than the default.
        if (!stage) throw BreakpointError("断点的阶段需要是 request、response 或 both：" + found->get<std::string>());
        decoded.stage = *stage;
    }
    if (auto found = j.find("isEnabled"); found != j.end()) decoded.isEnabled = found->get<bool>();
    rule = std::move(decoded);
}

void to_json(json& j, const BreakpointSettings& settings) {
    j = json{{"enabled", settings.enabled}, {"timeoutSeconds", settings.timeoutSeconds}};
}

void from_json(const json& j, BreakpointSettings& settings) {
    if (!j.is_object()) throw BreakpointError("breakpoints 需要是 JSON 对象。");
    BreakpointSettings decoded;
    if (auto found = j.find("enabled"); found != j.end()) decoded.enabled = found->get<bool>();
    if (auto found = j.find("timeoutSeconds"); found != j.end()) {
        // The JSON number is checked before narrowing: floats, negatives and values above
        // UINT32_MAX throw here. The 1–86400 range is left to normalizedBreakpointSettings.
        if (!found->is_number_integer() || found->get<int64_t>() < 0 || found->get<int64_t>() > int64_t(UINT32_MAX))
            throw BreakpointError("breakpoints.timeoutSeconds 需要是整数秒。");
        decoded.timeoutSeconds = uint32_t(found->get<int64_t>());
    }
    settings = decoded;
}

namespace {

// Keeps the BreakpointError message and labels it invalidSnapshot, so the validator reports it
// like any other section's error.
QuorvelConfigurationValidationError invalid(const BreakpointError& error) {
    return QuorvelConfigurationValidationError(QuorvelConfigurationValidationError::Kind::invalidSnapshot, error.what());
}

} // namespace

// Absent in older documents and stored files, and left out while there are none.
ConfigurationSection breakpointRulesSection() {
    // Imports replace a rule with the same id in place and append new ones. Normalisation errors
    // leave as validation errors.
    return sections::make(sections::Required<std::vector<BreakpointRule>>{
        .key = "breakpointRules",
        .member = &QuorvelConfigurationSnapshot::breakpointRules,
        .field = &ProxyConfiguration::breakpointRules,
        .normalized =
            [](const std::vector<BreakpointRule>& rules) {
                try {
                    return normalizedBreakpointRules(rules);
                } catch (const BreakpointError& error) {
                    throw invalid(error);
                }
            },
        .mergeImport = sections::mergedById<BreakpointRule>,
        .keyOptional = true,
    });
}

// Absent (off, five minutes) unless changed; older readers ignore the key.
ConfigurationSection breakpointSettingsSection() {
    // An optional setting: the snapshot leaves it absent at its default, and normalisation
    // range-checks the timeout.
    return sections::setting<BreakpointSettings>(
        "breakpoints", &QuorvelConfigurationSnapshot::breakpoints, &ProxyConfiguration::breakpoints,
        [](const BreakpointSettings& settings) {
            try {
                return normalizedBreakpointSettings(settings);
            } catch (const BreakpointError& error) {
                throw invalid(error);
            }
        });
}

} // namespace quorvel
