/*
 * Normalises snapshots and configurations before storage. A version check comes first; then each
 * configuration section's normalize hook builds a fresh result, which is stamped with version 1
 * and the application identifier. The per-list functions share kept(), which copies each rule and
 * lets a lambda trim and repair it. The lambda returns false to drop the rule, or throws when an
 * enabled rule cannot work. normalizedConfiguration round-trips a ProxyConfiguration through a
 * snapshot, so only the listen port and previous system proxy carry over from the input.
 */
#include "VarnockCore/QuorvelConfigurationValidator.hpp"

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

std::string_view QuorvelConfigurationValidationError::kindName() const {
    switch (kind_) {
    case Kind::invalidHeader: return "invalidHeader";
    case Kind::invalidForwardRule: return "invalidForwardRule";
    case Kind::invalidMock: return "invalidMock";
    case Kind::invalidSnapshot: return "invalidSnapshot";
    case Kind::invalidLocalFile: return "invalidLocalFile";
    }
    // Reached only for a kind_ outside the enumerators, such as one produced by a cast; it falls
    // back to the snapshot kind.
    return "invalidSnapshot";
}

namespace QuorvelConfigurationValidator {

using Error = QuorvelConfigurationValidationError;

QuorvelConfigurationSnapshot normalizedSnapshot(const QuorvelConfigurationSnapshot& snapshot) {
    // Checked before any section runs, so an unsupported version fails without normalising
    // anything.
    if (snapshot.schemaVersion != 1)
        throw Error(Error::Kind::invalidSnapshot,
                    "不支持的配置 schemaVersion：" + std::to_string(snapshot.schemaVersion) + "。");
    QuorvelConfigurationSnapshot result;
    for (const auto& section : configurationSections()) section.normalize(snapshot, result);
    // Set after the sections, so the result carries version 1 and the app identifier whatever the
    // sections wrote.
    result.schemaVersion = 1;
    result.appIdentifier = QuorvelDefaults::appIdentifier;
    return result;
}

ProxyConfiguration normalizedConfiguration(const ProxyConfiguration& configuration) {
    auto snapshot = normalizedSnapshot(QuorvelConfigurationSnapshot::fromConfiguration(configuration));
    auto result = snapshot.configuration(configuration.listenPort);
    // Copied back from the input after the round trip, so the caller's value is kept whatever the
    // snapshot conversion produced.
    result.previousSystemProxy = configuration.previousSystemProxy;
    return result;
}

namespace {

/// Each rule normalised in place by `keep`, which says whether it stays in the list.
template <typename T, typename Keep>
std::vector<T> kept(const std::vector<T>& rules, Keep keep) {
    std::vector<T> result;
    result.reserve(rules.size());
    // Each rule is taken by value, so the lambda edits a copy and the input list is unchanged;
    // surviving rules keep their order.
    for (T rule : rules)
        if (keep(rule)) result.push_back(std::move(rule));
    return result;
}

} // namespace

std::vector<ForwardRuleGroup> normalizedForwardRuleGroups(const std::vector<ForwardRuleGroup>& groups) {
    return kept(groups, [](ForwardRuleGroup& group) {
        // Fields are trimmed before rulesText is rebuilt and before the draft test, so both see
        // the trimmed values.
        group.name = text::trimmed(group.name);
        for (auto& row : group.rules) {
            row.matchText = text::trimmed(row.matchText);
            row.targetURL = text::trimmed(row.targetURL);
            row.methods = text::trimmed(row.methods);
            row.excludeFilter = text::trimmed(row.excludeFilter);
        }
        // Empty draft rows stay in the list; the mirror and the emptiness test skip them.
        group.rulesText = group.normalizedRulesText();
        if (group.isEmptyDraft()) return false;
        // Only enabled groups must parse; a disabled group with a bad rule is kept as it is. A
        // parse failure becomes invalidForwardRule with the rule error's own description.
        if (group.isEnabled) {
            try {
                (void)group.parsedRules();
            } catch (const RequestForwardRuleError& error) {
                throw Error(Error::Kind::invalidForwardRule, error.errorDescription());
            }
        }
        return true;
    });
}

std::vector<HTTPHeader> normalizedHeaders(const std::vector<HTTPHeader>& headers) {
    return kept(headers, [](HTTPHeader& header) {
        header.headersText = text::trimmed(header.headersText);
        header.rules.urlContains = text::trimmed(header.rules.urlContains);
        header.rules.methods = text::trimmed(header.rules.methods);
        // The per-rule application filter is always cleared, so stored header rules never carry
        // their own source apps.
        header.rules.sourceApps.clear();
        if (header.headersText.empty()) return false;
        std::optional<std::vector<HTTPHeaderField>> fields;
        // An enabled rule that does not parse fails with the parser's own error.
        if (header.isEnabled) fields = header.parsedHeaderFields();
        else fields = header.parsedHeaderFieldsIfValid();
        // name and value mirror the first parsed field; a disabled rule that does not parse, or
        // text with no fields, gets both emptied.
        if (fields && !fields->empty()) {
            header.name = fields->front().name;
            header.value = fields->front().value;
        } else {
            header.name.clear();
            header.value.clear();
        }
        return true;
    });
}

std::vector<CORSRule> normalizedCORSRules(const std::vector<CORSRule>& rules) {
    return kept(rules, [](CORSRule& rule) {
        rule.urlContains = text::trimmed(rule.urlContains);
        // Only rules with URL text survive; nothing here throws.
        return !rule.urlContains.empty();
    });
}

std::vector<MockRule> normalizedMockRules(const std::vector<MockRule>& rules) {
    return kept(rules, [](MockRule& rule) {
        rule.urlContains = text::trimmed(rule.urlContains);
        rule.methods = text::trimmed(rule.methods);
        rule.statusCodeText = text::trimmed(rule.statusCodeText);
        // Empty drafts are dropped whatever their enabled state; a disabled rule keeps an
        // out-of-range status code.
        if (rule.isEmptyDraft()) return false;
        if (rule.isEnabled) {
            // It could never match.
            if (rule.urlContains.empty()) return false;
            auto code = rule.statusCode();
            // A code such as 99 or 600 refuses the whole save with invalidMock.
            if (code < 100 || code > 599) throw Error(Error::Kind::invalidMock, "MOCK 响应状态码需要是 100-599。");
        }
        return true;
    });
}

std::vector<LocalFileRule> normalizedLocalFileRules(const std::vector<LocalFileRule>& rules) {
    return kept(rules, [](LocalFileRule& rule) {
        rule.urlContains = text::trimmed(rule.urlContains);
        rule.methods = text::trimmed(rule.methods);
        rule.excludeFilter = text::trimmed(rule.excludeFilter);
        rule.path = text::trimmed(rule.path);
        if (rule.isEmptyDraft()) return false;
        if (rule.isEnabled) {
            // Without URL text or a path (not filled in yet) it could never answer.
            if (rule.urlContains.empty() || rule.path.empty()) return false;
            // The path must start with '/'; a path holding a NUL byte is refused as well.
            if (rule.path.front() != '/' || rule.path.find('\0') != std::string::npos)
                throw Error(Error::Kind::invalidLocalFile, "本地文件路径需要是绝对路径：" + rule.path);
        }
        return true;
    });
}

std::string normalizedSourceApps(std::string_view sourceApps) {
    // What counts as a name is decided by SourceAppPolicy::tokens; the names it returns are
    // rejoined with single line feeds.
    return text::join(SourceAppPolicy::tokens(sourceApps), "\n");
}

} // namespace QuorvelConfigurationValidator

} // namespace quorvel
