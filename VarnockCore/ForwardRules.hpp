#pragma once

// Forwarding rules: rows and groups as the user edits them, the whistle-style rule lines they
// are imported from and mirrored to, and the matching that picks a request's forwarding target.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VarnockCore/Uuid.hpp"

namespace quorvel {

/// A rule row or rule line that cannot be used. Thrown by the parsing operations below.
class RequestForwardRuleError : public std::exception {
public:
    enum class Kind { invalidLine, invalidTarget };

    RequestForwardRuleError(Kind kind, int lineNumber);
    static RequestForwardRuleError invalidLine(int lineNumber) { return {Kind::invalidLine, lineNumber}; }
    static RequestForwardRuleError invalidTarget(int lineNumber) { return {Kind::invalidTarget, lineNumber}; }

    /// Which case this is.
    Kind kind() const { return kind_; }
    /// 1-based number of the offending row or line.
    int lineNumber() const { return lineNumber_; }
    /// The complete user-facing message.
    const std::string& errorDescription() const { return description_; }
    /// Same text as errorDescription().
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RequestForwardRuleError& a, const RequestForwardRuleError& b) {
        return a.kind_ == b.kind_ && a.lineNumber_ == b.lineNumber_;
    }

private:
    Kind kind_;
    int lineNumber_;
    std::string description_;
};

/// Where matching requests are sent: an http or https origin plus a path prefix.
struct RequestForwardTarget {
    /// "http" or "https", lower case.
    std::string scheme;
    /// Host as written in the target URL (an IPv6 literal without its brackets).
    std::string host;
    /// Explicit port, else 443 for https and 80 for http.
    uint16_t port = 80;
    /// The target URL's path in percent-encoded form; may be empty.
    std::string pathPrefix;

    RequestForwardTarget() = default;
    RequestForwardTarget(std::string scheme, std::string host, uint16_t port, std::string pathPrefix)
        : scheme(std::move(scheme)), host(std::move(host)), port(port), pathPrefix(std::move(pathPrefix)) {}
    /// Parses an absolute http/https URL; throws RequestForwardRuleError::invalidTarget with the
    /// line number for anything else (including ports above 65535).
    RequestForwardTarget(std::string_view rawValue, int lineNumber);

    /// Whether the upstream connection uses TLS.
    bool usesTLS() const { return scheme == "https"; }
    /// The path-and-query to request from the target, given the part of the request URL after
    /// the match text (also used with the original path-and-query).
    std::string forwardedPath(std::string_view relativePathAndQuery) const;

    bool operator==(const RequestForwardTarget&) const = default;
};

/// The outcome of matching a request against the forwarding rules.
struct RequestForwardMatch {
    /// Where the request goes.
    RequestForwardTarget target;
    /// The request URL after the first occurrence of the match text.
    std::string relativePathAndQuery;
    /// Number of characters (grapheme clusters) of the rule's match text.
    std::size_t matchLength = 0;
    /// The rule's match text (for the debugging headers).
    std::string matchText;

    bool operator==(const RequestForwardMatch&) const = default;
};

struct ForwardRuleEntry;
struct ForwardRuleImportResult;

/// A validated rule, ready for matching.
struct RequestForwardRule {
    /// Trimmed match text searched for in the request URL.
    std::string matchText;
    /// Where matching requests go.
    RequestForwardTarget target;
    /// Upper-case method names; empty means every method.
    std::vector<std::string> methods;
    /// Texts that veto the rule when the URL contains one.
    std::vector<std::string> excludeFilters;
    /// Position of the row or line, for error messages.
    int lineNumber = 0;

    /// The rule of a row: nothing for an empty draft; throws invalidLine / invalidTarget.
    static std::optional<RequestForwardRule> fromEntry(const ForwardRuleEntry& entry, int lineNumber);
    /// The rule of an older text line: nothing for a blank or "#" line; throws invalidLine /
    /// invalidTarget. Method filters are not read from this form.
    static std::optional<RequestForwardRule> fromLine(std::string_view line, int lineNumber);

    /// The match for a full request URL and a method, if the rule covers them.
    std::optional<RequestForwardMatch> match(std::string_view url, std::string_view method) const;
    /// Whether match() finds one.
    bool matches(std::string_view url, std::string_view method) const { return match(url, method).has_value(); }

    bool operator==(const RequestForwardRule&) const = default;
};

/// One rule row; every text is kept exactly as typed.
struct ForwardRuleEntry {
    /// Identity for list editing.
    Uuid id = Uuid::random();
    /// Text searched for in the request URL.
    std::string matchText;
    /// Absolute http or https URL the request is sent to.
    std::string targetURL;
    /// Methods separated by commas, full-width commas, spaces, line feeds or tabs; empty = all.
    std::string methods;
    /// Veto texts separated by commas, full-width commas, line feeds or tabs; empty = none.
    std::string excludeFilter;

    ForwardRuleEntry() = default;
    ForwardRuleEntry(Uuid id, std::string matchText, std::string targetURL, std::string methods = {},
                     std::string excludeFilter = {})
        : id(id), matchText(std::move(matchText)), targetURL(std::move(targetURL)), methods(std::move(methods)),
          excludeFilter(std::move(excludeFilter)) {}

    /// matchText without white space and line breaks at both ends.
    std::string trimmedMatchText() const;
    /// targetURL without white space and line breaks at both ends.
    std::string trimmedTargetURL() const;
    /// The methods, upper-cased, without empty pieces.
    std::vector<std::string> methodTokens() const;
    /// The exclude texts as typed (case and inner spaces kept), without empty pieces.
    std::vector<std::string> excludeFilters() const;
    /// No match text, no target, no methods and no exclude texts.
    bool isEmptyDraft() const;
    /// The row as one rule line: match text, target, "method://GET,POST" when it limits the
    /// methods, then "excludeFilter://" per exclude text (importedEntry reads it back).
    std::string whistleLine() const;

    /// The row of one whistle-style line, or nothing for blank, comment and one-token lines.
    static std::optional<ForwardRuleEntry> importedEntry(std::string_view line);
    /// Same as importedEntry (the older stored line form).
    static std::optional<ForwardRuleEntry> fromLegacyLine(std::string_view line) { return importedEntry(line); }
    /// Imports a pasted text: the usable rows, and the numbers of the lines that were not.
    static ForwardRuleImportResult importResult(std::string_view text);
    /// The rows of importResult only.
    static std::vector<ForwardRuleEntry> importedEntries(std::string_view text);

    bool operator==(const ForwardRuleEntry&) const = default;
};

/// The outcome of a pasted-text import.
struct ForwardRuleImportResult {
    /// The usable rows, in line order.
    std::vector<ForwardRuleEntry> entries;
    /// 1-based numbers of the lines that held something but gave no usable rule.
    std::vector<int> skippedLineNumbers;

    /// Number of skipped lines.
    std::size_t skippedCount() const { return skippedLineNumbers.size(); }
    bool operator==(const ForwardRuleImportResult&) const = default;
};

/// A named, switchable list of rule rows.
struct ForwardRuleGroup {
    /// Identity for list editing and merging.
    Uuid id = Uuid::random();
    /// Label shown in the panel.
    std::string name = "请求转发";
    /// Rule lines mirroring the rows; read only when no row is filled in (older stored groups).
    std::string rulesText;
    /// The rule rows, evaluated in order.
    std::vector<ForwardRuleEntry> rules;
    /// Disabled groups are neither matched nor validated.
    bool isEnabled = true;

    ForwardRuleGroup() = default;
    /// Without rows, the rows are derived from the text's lines.
    ForwardRuleGroup(Uuid id, std::string name, std::string rulesText,
                     std::optional<std::vector<ForwardRuleEntry>> rules = std::nullopt, bool isEnabled = true);

    /// name without white space and line breaks at both ends.
    std::string trimmedName() const;
    /// Every row is an empty draft and the text is blank; the name does not count.
    bool isEmptyDraft() const;
    /// The text mirror: the rule lines of the filled-in rows, else the trimmed text. Importing
    /// it (ForwardRuleEntry::importResult) gives the same rules back.
    std::string normalizedRulesText() const;
    /// The group's rules in order; throws the first RequestForwardRuleError met.
    std::vector<RequestForwardRule> parsedRules() const;

    bool operator==(const ForwardRuleGroup&) const = default;
};

/// Rows from a rule text: one per importable line, nothing validated or reported.
std::vector<ForwardRuleEntry> forwardRuleEntries(std::string_view rulesText);

/// The match with the longest match text among the rules of the enabled groups (ties go to the
/// earlier group, then the earlier row), or nothing. Throws the first parse failure of an
/// enabled group. Parsed groups are cached per thread, keyed by their content, so repeated
/// calls with the same configuration skip the parsing.
std::optional<RequestForwardMatch> firstForwardMatch(const std::vector<ForwardRuleGroup>& groups,
                                                     std::string_view url, std::string_view method);
/// firstForwardMatch's target only.
std::optional<RequestForwardTarget> firstForwardTarget(const std::vector<ForwardRuleGroup>& groups,
                                                       std::string_view url, std::string_view method);

/// JSON forms. Decoding is lenient for older stored data: see the .cpp.
void to_json(nlohmann::json& j, const ForwardRuleEntry& entry);
void from_json(const nlohmann::json& j, ForwardRuleEntry& entry);
void to_json(nlohmann::json& j, const ForwardRuleGroup& group);
void from_json(const nlohmann::json& j, ForwardRuleGroup& group);

} // namespace quorvel
