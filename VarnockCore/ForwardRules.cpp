/*
 * Parses, stores and matches request-forwarding rules: each rule pairs a match text with an http
 * or https target URL, an optional method list and optional exclude texts. A group holds its rules
 * as edited rows or, when no row is filled, as whistle-style text lines, and parsedRules turns
 * whichever applies into RequestForwardRule values, numbered for error messages. firstForwardMatch
 * walks the enabled groups, gets each group's compiled form from a per-thread cache keyed by group
 * id, and picks the rule with the longest match text, with earlier groups and rows winning ties.
 * Import functions turn pasted text into rows, and the JSON functions read and write groups and
 * rows, filling missing keys with defaults.
 */
#include "VarnockCore/ForwardRules.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <arpa/inet.h>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kExcludePrefix = "excludeFilter://";
constexpr std::array<std::string_view, 4> kMethodPrefixes = {"method://", "methods://", "method=", "methods="};
// Pieces of a whistle method filter: commas, full-width commas and vertical bars.
constexpr std::u32string_view kMethodFilterSeparators = U",\uFF0C|";
// Name given to a decoded group whose "name" key is missing or not a string.
constexpr const char* kDefaultGroupName = "请求转发";

// Expects text that is already trimmed, so an indented "#" line counts as a comment only after
// trimming.
bool isBlankOrComment(std::string_view trimmedLine) { return trimmedLine.empty() || trimmedLine.front() == '#'; }

// Tokens of a rule line: split at spaces and tabs, runs of separators give no empty token.
std::vector<std::string> lineTokens(std::string_view line) {
    std::vector<std::string> out;
    // "a  \t b" splits into "a", "", "", "b" at best, and the empty pieces are dropped, so any
    // number of spaces and tabs makes one break.
    for (auto& piece : text::split(line, text::kSpacesAndTabs)) {
        if (!piece.empty()) out.push_back(std::move(piece));
    }
    return out;
}

// Lines of a stored rule text: empty lines are dropped (so a CR LF pair is one break).
std::vector<std::string> nonEmptyLines(std::string_view rulesText) {
    std::vector<std::string> out;
    for (auto& line : text::splitLines(rulesText)) {
        // Lines made only of spaces are not empty here, so they stay and still use up a line
        // number in parsedRules.
        if (!line.empty()) out.push_back(std::move(line));
    }
    return out;
}

// The trimmed remainder of an "excludeFilter://" token, if it is one with something after it.
std::optional<std::string> excludeText(std::string_view token) {
    // Case matters for this prefix, unlike the method prefixes.
    if (!token.starts_with(kExcludePrefix)) return std::nullopt;
    std::string rest = text::trimmed(token.substr(kExcludePrefix.size()));
    if (rest.empty()) return std::nullopt;
    return rest;
}

// The normalised methods of a whistle method-filter token ("GET, POST"), if it is one.
std::optional<std::string> methodFilter(std::string_view token) {
    for (std::string_view prefix : kMethodPrefixes) {
        // "methods=GET|post" matches the prefix "methods=", which leaves "GET|post" and becomes
        // "GET, POST".
        if (!text::startsWithIgnoringASCIICase(token, prefix)) continue;
        const std::string rest = text::trimmed(token.substr(prefix.size()));
        // A prefix with nothing after it gives no filter, and the loop stops; later prefixes are
        // not tried.
        if (rest.empty()) return std::nullopt;
        std::vector<std::string> pieces = text::tokens(rest, kMethodFilterSeparators);
        for (auto& piece : pieces) piece = text::uppercased(piece);
        return text::join(pieces, ", ");
    }
    return std::nullopt;
}

// --- Target URLs (RFC 3986 syntax, absolute form with an authority) -----------------------

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// These classes only test ASCII, so any byte of a multi-byte character fails them and must arrive
// percent-encoded.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Every character is allowed or part of a well-formed percent escape.
template <typename Allowed>
bool isValidComponent(std::string_view s, Allowed allowed) {
    // The percent branch skips the two hex digits, so "%2F" passes while "%2" or "%zz" fails; a
    // lone trailing "%" also fails.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // For "%41", i is 0 and i + 2 is 2, which is below the size 3, so both digits exist
            // and are checked.
            if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
            i += 2;
        } else if (!allowed(s[i])) {
            return false;
        }
    }
    return true;
}

bool isValidIPLiteral(std::string_view literal) {
    if (literal.empty()) return false;
    // "v1.abc" passes: the dot is at index 2, so at least one hex digit sits between "v" and "."
    // and something follows it.
    if (literal.front() == 'v' || literal.front() == 'V') { // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        const std::size_t dot = literal.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
        if (!std::all_of(literal.begin() + 1, literal.begin() + dot, isHexDigit)) return false;
        return std::all_of(literal.begin() + dot + 1, literal.end(),
                           [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
    }
    // Longer texts are refused before copying, so inet_pton is never handed an oversized literal.
    if (literal.size() > 45) return false;
    const std::string copy(literal);
    std::array<unsigned char, 16> address{};
    // The text is copied because inet_pton needs a NUL-terminated string and a string_view need
    // not end in one.
    return inet_pton(AF_INET6, copy.c_str(), address.data()) == 1;
}

// Only the parts forwarding needs: userinfo, query and fragment are checked for syntax and then
// dropped.
struct URLParts {
    std::string scheme; // lower case
    std::string host;
    std::optional<uint32_t> port;
    std::string path;
};

std::optional<URLParts> parseAbsoluteURL(std::string_view url) {
    URLParts parts;
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        parts.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
    std::string_view rest = url.substr(colon + 1);
    // The whole rest of the text is the authority, path, query and fragment; "http:host" is
    // refused here because it has no authority.
    if (!rest.starts_with("//")) return std::nullopt; // no authority, so no host
    rest.remove_prefix(2);

    // The authority ends at the first "/", "?" or "#", or at the end: "h:8080?q" gives the
    // authority "h:8080" and an empty path.
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd);
    const std::size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
    const std::string_view path = rest.substr(0, pathEnd);
    rest.remove_prefix(pathEnd);
    std::string_view query, fragment;
    if (rest.starts_with('?')) {
        const std::size_t queryEnd = std::min(rest.find('#'), rest.size());
        query = rest.substr(1, queryEnd - 1);
        rest.remove_prefix(queryEnd);
    }
    if (rest.starts_with('#')) fragment = rest.substr(1);

    // A query or fragment may also hold "/" and "?", which a path segment cannot, so each
    // component gets its own check.
    const auto isQueryChar = [](char c) { return isPathChar(c) || c == '/' || c == '?'; };
    if (!isValidComponent(path, [](char c) { return isPathChar(c) || c == '/'; }) ||
        !isValidComponent(query, isQueryChar) || !isValidComponent(fragment, isQueryChar)) {
        return std::nullopt;
    }

    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
        const auto isUserInfoChar = [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; };
        if (!isValidComponent(authority.substr(0, at), isUserInfoChar)) return std::nullopt;
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    bool hasPort = false;
    // A bracketed literal is found by its closing "]", so colons inside it are not taken for a
    // port separator.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view literal = authority.substr(1, close - 1);
        if (!isValidIPLiteral(literal)) return std::nullopt;
        parts.host = std::string(literal);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            // Anything after "]" other than ":port" is refused, such as "[::1]x".
            if (after.front() != ':') return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        std::string_view host = authority;
        // The last colon splits off the port, so "h:80" gives the host "h"; any colon left in the
        // host then fails the character check below.
        if (const std::size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
            host = authority.substr(0, portColon);
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
        // An empty host passes this check; the target constructor refuses it.
        if (!isValidComponent(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return std::nullopt;
        parts.host = std::string(host);
    }
    if (hasPort && !portText.empty()) {
        uint32_t port = 0;
        for (char c : portText) {
            if (!isDigit(c)) return std::nullopt;
            // The check runs after each digit, so "99999" stops once it exceeds the limit and the
            // value never grows past six digits.
            port = port * 10 + static_cast<uint32_t>(c - '0');
            if (port > 65535) return std::nullopt; // cannot be stored; refused rather than wrapped
        }
        parts.port = port;
    }
    parts.path = std::string(path);
    return parts;
}

// Builds the user-facing message for each kind, with the 1-based line number inserted.
std::string errorMessage(RequestForwardRuleError::Kind kind, int lineNumber) {
    const std::string number = std::to_string(lineNumber);
    switch (kind) {
    case RequestForwardRuleError::Kind::invalidLine:
        return "请求转发规则第 " + number + " 行格式无效，应为：匹配文本 目标URL。";
    case RequestForwardRuleError::Kind::invalidTarget:
        return "请求转发规则第 " + number + " 行目标地址无效，仅支持 http/https URL。";
    }
    // Only reached for a kind value outside the enum.
    return {};
}

// --- Matching -------------------------------------------------------------------------------

// Method filter and exclude texts, once the match text has been found.
bool passesFilters(const RequestForwardRule& rule, std::string_view url, std::string_view upperMethod) {
    // An empty method list lets every method through; otherwise the already uppercased method must
    // equal one entry exactly.
    if (!rule.methods.empty() && std::find(rule.methods.begin(), rule.methods.end(), upperMethod) == rule.methods.end()) {
        return false;
    }
    // Each exclude text is a case-insensitive substring test on the whole URL, so one hit vetoes
    // the rule even after its match text was found.
    return std::none_of(rule.excludeFilters.begin(), rule.excludeFilters.end(),
                        [&](const std::string& exclude) { return text::containsIgnoringCase(url, exclude); });
}

std::string normalizedMethod(std::string_view method) { return text::uppercased(text::trimmed(method)); }

// Only A to Z change, so UTF-8 bytes pass through unchanged; resizing lets a reused string keep
// its capacity.
void asciiLowerInto(std::string_view in, std::string& out) {
    out.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
}

// Pairs of adjacent bytes of an ASCII-lowered text, hashed into 4096 bits. A needle one of whose
// pairs is missing from the URL's set cannot occur in it, which rejects most rules of a request
// with a few bit tests instead of a substring search.
class BytePairSet {
public:
    // 64 words of 64 bits give these 4096 slots.
    static constexpr uint16_t kSlots = 4096;
    static uint16_t slot(char a, char b) {
        // Masking keeps the slot below 4096, so different pairs can share a slot; that only
        // weakens the filter and never rejects a needle that occurs.
        return static_cast<uint16_t>((static_cast<unsigned char>(a) * 67u + static_cast<unsigned char>(b)) & 4095u);
    }
    void assign(std::string_view lowered) {
        bits_.fill(0);
        for (std::size_t i = 0; i + 1 < lowered.size(); ++i) {
            const uint16_t s = slot(lowered[i], lowered[i + 1]);
            // Slot 130 sets bit 2 of word 2: the upper bits pick the word and the low six bits
            // pick the bit.
            bits_[s >> 6] |= uint64_t{1} << (s & 63);
        }
    }
    bool contains(uint16_t s) const { return (bits_[s >> 6] >> (s & 63)) & 1; }

private:
    std::array<uint64_t, 64> bits_{};
};

// A group's rules prepared for matching, with the row and text values they came from so that a
// later call can tell whether the group still holds the same rules.
struct CompiledGroup {
    // Copies of the rows and, for text-backed groups, the text, which holds compares against a
    // newer group value.
    std::vector<ForwardRuleEntry> sourceRows;
    std::string sourceText;
    bool fromText = false;

    // Set when parsing failed; rules and candidates are then empty and firstForwardMatch throws
    // this error.
    std::optional<RequestForwardRuleError> error;
    std::vector<RequestForwardRule> rules;
    struct Candidate {
        // Position in rules, kept because candidates are reordered by length.
        std::size_t ruleIndex;
        // Counted in characters, not bytes, so a non-ASCII needle ranks by its visible length.
        std::size_t matchLength;
        bool asciiNeedle;         // match text is ASCII: search the ASCII-lowered URL directly
        std::string loweredNeedle;
        // A one-character needle has no pairs, so its list is empty and the pair test passes,
        // leaving the decision to the substring search.
        std::vector<uint16_t> pairSlots; // distinct BytePairSet slots of loweredNeedle
    };
    // Longest match text first, then row order: the first full match is the group's best.
    std::vector<Candidate> candidates;

    // Only the texts decide the parse; row ids do not.
    bool holds(const ForwardRuleGroup& group) const {
        // Compared field by field in row order, so a reordered group is treated as changed and
        // compiled again.
        if (sourceRows.size() != group.rules.size()) return false;
        for (std::size_t i = 0; i < sourceRows.size(); ++i) {
            const ForwardRuleEntry& a = sourceRows[i];
            const ForwardRuleEntry& b = group.rules[i];
            if (a.matchText != b.matchText || a.targetURL != b.targetURL || a.methods != b.methods ||
                a.excludeFilter != b.excludeFilter) {
                return false;
            }
        }
        // The text matters only when the rules came from it; with filled rows a text edit leaves
        // the compiled rules valid.
        return !fromText || sourceText == group.rulesText;
    }
};

bool hasFilledRow(const ForwardRuleGroup& group) {
    // A row counts as filled when any of its four fields has content after trimming and
    // tokenising.
    return std::any_of(group.rules.begin(), group.rules.end(), [](const auto& row) { return !row.isEmptyDraft(); });
}

std::shared_ptr<const CompiledGroup> compile(const ForwardRuleGroup& group) {
    auto compiled = std::make_shared<CompiledGroup>();
    compiled->sourceRows = group.rules;
    // Mirrors parsedRules, which reads the text only when no row is filled.
    compiled->fromText = !hasFilledRow(group);
    if (compiled->fromText) compiled->sourceText = group.rulesText;
    try {
        compiled->rules = group.parsedRules();
    } catch (const RequestForwardRuleError& error) {
        // The error is cached with the group, so a broken group is not parsed again on every
        // request until it changes.
        compiled->error = error;
        return compiled;
    }
    for (std::size_t i = 0; i < compiled->rules.size(); ++i) {
        const std::string& needle = compiled->rules[i].matchText;
        CompiledGroup::Candidate candidate{i, text::characterCount(needle), text::isASCII(needle), {}, {}};
        if (candidate.asciiNeedle) {
            asciiLowerInto(needle, candidate.loweredNeedle);
            BytePairSet needlePairs;
            needlePairs.assign(candidate.loweredNeedle);
            // All 4096 slots are scanned once at compile time, so matching tests only the needle's
            // own distinct slots.
            for (uint16_t slot = 0; slot < BytePairSet::kSlots; ++slot) {
                if (needlePairs.contains(slot)) candidate.pairSlots.push_back(slot);
            }
        }
        compiled->candidates.push_back(std::move(candidate));
    }
    // Stable sorting keeps row order among equal lengths, so of two four-character needles the
    // earlier row stays first.
    std::stable_sort(compiled->candidates.begin(), compiled->candidates.end(),
                     [](const auto& a, const auto& b) { return a.matchLength > b.matchLength; });
    return compiled;
}

// Parsed groups of this thread, by group id. Each event loop keeps its own, so lookups need no
// lock; an entry is used only while the group's rows and text are unchanged.
std::shared_ptr<const CompiledGroup> compiledGroup(const ForwardRuleGroup& group) {
    // Random ids need no mixing: two 64-bit loads are a good hash.
    struct IdHash {
        std::size_t operator()(const Uuid& id) const noexcept {
            uint64_t high, low;
            std::memcpy(&high, id.bytes().data(), 8);
            std::memcpy(&low, id.bytes().data() + 8, 8);
            // Only the ids need spreading across buckets; the constant mixes the low half before
            // combining.
            return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ull));
        }
    };
    // Entries are shared pointers, so a group replaced here stays alive for any caller still
    // holding it.
    thread_local std::unordered_map<Uuid, std::shared_ptr<const CompiledGroup>, IdHash> cache;
    constexpr std::size_t kMaxCachedGroups = 512;
    auto it = cache.find(group.id);
    // A cached entry for the id is reused only when holds confirms the rows and text are
    // unchanged; otherwise it is overwritten in place.
    if (it != cache.end() && it->second->holds(group)) return it->second;
    auto compiled = compile(group);
    if (it != cache.end()) {
        it->second = compiled;
    } else {
        // Clearing everything bounds memory to about 512 entries without tracking use order;
        // surviving groups are compiled again on their next request.
        if (cache.size() >= kMaxCachedGroups) cache.clear(); // ids of groups decoded without one never repeat
        cache.emplace(group.id, compiled);
    }
    return compiled;
}

} // namespace

// --- RequestForwardRuleError -----------------------------------------------------------------

RequestForwardRuleError::RequestForwardRuleError(Kind kind, int lineNumber)
    : kind_(kind), lineNumber_(lineNumber), description_(errorMessage(kind, lineNumber)) {}

// --- RequestForwardTarget --------------------------------------------------------------------

RequestForwardTarget::RequestForwardTarget(std::string_view rawValue, int lineNumber) {
    auto parts = parseAbsoluteURL(rawValue);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
        throw RequestForwardRuleError::invalidTarget(lineNumber);
    }
    scheme = std::move(parts->scheme);
    host = std::move(parts->host);
    // The parser caps ports at 65535, so the narrowing keeps the value; without a port, https gets
    // 443 and http gets 80.
    port = static_cast<uint16_t>(parts->port.value_or(scheme == "https" ? 443 : 80));
    pathPrefix = std::move(parts->path);
}

// With a prefix "/base": "" gives "/base", "x" gives "/base/x", "?q" gives "/base?q" and "/" gives
// "/base/". With a prefix "/base/", "/x" gives "/base/x", as the duplicate slash is dropped.
std::string RequestForwardTarget::forwardedPath(std::string_view relativePathAndQuery) const {
    const std::string_view r = relativePathAndQuery;
    std::string normalized;
    if (r.empty()) {
        normalized = "/";
    } else if (r.front() == '/' || (r.front() == '?' && !pathPrefix.empty())) {
        normalized = r;
    } else {
        // A request target starts with a path: without a prefix, a bare query gets "/" in
        // front as well ("?q" alone is no origin-form target, and origins refuse it).
        normalized.reserve(r.size() + 1);
        normalized.push_back('/');
        normalized.append(r);
    }
    if (pathPrefix.empty()) return normalized;
    if (normalized == "/") {
        // An empty remainder keeps the prefix exactly as written, while an explicit "/" forces a
        // trailing slash.
        if (r.empty()) return pathPrefix;
        return pathPrefix.back() == '/' ? pathPrefix : pathPrefix + "/";
    }
    if (pathPrefix.back() == '/' && normalized.front() == '/') return pathPrefix + normalized.substr(1);
    return pathPrefix + normalized;
}

// --- RequestForwardRule ----------------------------------------------------------------------

std::optional<RequestForwardRule> RequestForwardRule::fromEntry(const ForwardRuleEntry& entry, int lineNumber) {
    // Rows with nothing in them are skipped rather than reported, so an unfinished row is no
    // error.
    if (entry.isEmptyDraft()) return std::nullopt;
    std::string matchText = entry.trimmedMatchText();
    const std::string targetURL = entry.trimmedTargetURL();
    // A row with only one of the two required fields is an invalid line, not a draft.
    if (matchText.empty() || targetURL.empty()) throw RequestForwardRuleError::invalidLine(lineNumber);
    RequestForwardTarget target(targetURL, lineNumber);
    return RequestForwardRule{std::move(matchText), std::move(target), entry.methodTokens(), entry.excludeFilters(),
                              lineNumber};
}

std::optional<RequestForwardRule> RequestForwardRule::fromLine(std::string_view line, int lineNumber) {
    const std::string trimmedLine = text::trimmed(line);
    if (isBlankOrComment(trimmedLine)) return std::nullopt;
    const auto tokens = lineTokens(trimmedLine);
    // A line needs a match text and a target; tokens after the target are kept only as exclude
    // filters, and any other token is ignored.
    if (tokens.size() < 2) throw RequestForwardRuleError::invalidLine(lineNumber);
    std::string matchText = text::trimmed(tokens[0]);
    if (matchText.empty()) throw RequestForwardRuleError::invalidLine(lineNumber);
    RequestForwardTarget target(tokens[1], lineNumber);
    std::vector<std::string> excludes;
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        if (auto exclude = excludeText(tokens[i])) excludes.push_back(std::move(*exclude));
    }
    return RequestForwardRule{std::move(matchText), std::move(target), {}, std::move(excludes), lineNumber};
}

std::optional<RequestForwardMatch> RequestForwardRule::match(std::string_view url, std::string_view method) const {
    // The remainder starts just after the first case-insensitive occurrence, which is what
    // forwardedPath appends to the target's prefix.
    const auto range = text::rangeOfIgnoringCase(url, matchText);
    if (!range || !passesFilters(*this, url, normalizedMethod(method))) return std::nullopt;
    return RequestForwardMatch{target, std::string(url.substr(range->second)), text::characterCount(matchText),
                               matchText};
}

// --- ForwardRuleEntry ------------------------------------------------------------------------

std::string ForwardRuleEntry::trimmedMatchText() const { return text::trimmed(matchText); }

std::string ForwardRuleEntry::trimmedTargetURL() const { return text::trimmed(targetURL); }

std::vector<std::string> ForwardRuleEntry::methodTokens() const {
    // Split at the method separators and uppercased, so "get post" gives "GET" and "POST".
    auto tokens = text::tokens(methods, text::kMethodSeparators);
    for (auto& token : tokens) token = text::uppercased(token);
    return tokens;
}

std::vector<std::string> ForwardRuleEntry::excludeFilters() const {
    return text::tokens(excludeFilter, text::kExcludeSeparators);
}

bool ForwardRuleEntry::isEmptyDraft() const {
    // Each field is trimmed or tokenised first, so a row of spaces and separators still counts as
    // empty.
    return trimmedMatchText().empty() && trimmedTargetURL().empty() && methodTokens().empty() &&
           excludeFilters().empty();
}

std::string ForwardRuleEntry::whistleLine() const {
    std::vector<std::string> parts;
    // Empty fields are left out, so a row with only a match text gives one token, which
    // importedEntry would skip as too short.
    for (std::string part : {trimmedMatchText(), trimmedTargetURL()}) {
        if (!part.empty()) parts.push_back(std::move(part));
    }
    // In the form the importer reads back, so that copying the text keeps the limit.
    if (auto methods = methodTokens(); !methods.empty()) parts.push_back("method://" + text::join(methods, ","));
    // Each exclude text becomes its own prefixed token, matching how importedEntry and fromLine
    // collect them.
    for (const auto& exclude : excludeFilters()) parts.push_back(std::string(kExcludePrefix) + exclude);
    return text::join(parts, " ");
}

std::optional<ForwardRuleEntry> ForwardRuleEntry::importedEntry(std::string_view line) {
    const std::string trimmedLine = text::trimmed(line);
    if (isBlankOrComment(trimmedLine)) return std::nullopt;
    auto tokens = lineTokens(trimmedLine);
    // Returns nothing instead of throwing; the target URL is not checked here.
    if (tokens.size() < 2) return std::nullopt;
    std::vector<std::string> methodFilters, excludes;
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        // Empty method lists ("method=|") add nothing rather than a dangling separator.
        if (auto methods = methodFilter(tokens[i]); methods && !methods->empty()) methodFilters.push_back(*methods);
        // A token can carry at most one of the two prefixes, so each is collected by at most one
        // of these checks.
        if (auto exclude = excludeText(tokens[i])) excludes.push_back(std::move(*exclude));
    }
    // Each imported row gets a fresh random id, so importing the same text twice gives distinct
    // rows.
    return ForwardRuleEntry(Uuid::random(), std::move(tokens[0]), std::move(tokens[1]), text::join(methodFilters, ", "),
                            text::join(excludes, ", "));
}

ForwardRuleImportResult ForwardRuleEntry::importResult(std::string_view pastedText) {
    ForwardRuleImportResult result;
    // Blank lines are kept here, so skipped line numbers match the pasted text as the user sees
    // it.
    const auto lines = text::splitLines(pastedText);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int lineNumber = static_cast<int>(i + 1);
        if (isBlankOrComment(text::trimmed(lines[i]))) continue;
        auto entry = importedEntry(lines[i]);
        if (!entry) {
            result.skippedLineNumbers.push_back(lineNumber);
            continue;
        }
        try {
            // Building a rule only checks the row; the rule itself is discarded and the row is
            // kept as typed.
            RequestForwardRule::fromEntry(*entry, lineNumber);
        } catch (const RequestForwardRuleError&) {
            result.skippedLineNumbers.push_back(lineNumber);
            continue;
        }
        result.entries.push_back(std::move(*entry));
    }
    return result;
}

std::vector<ForwardRuleEntry> ForwardRuleEntry::importedEntries(std::string_view pastedText) {
    // Drops the skipped line numbers.
    return importResult(pastedText).entries;
}

std::vector<ForwardRuleEntry> forwardRuleEntries(std::string_view rulesText) {
    std::vector<ForwardRuleEntry> rows;
    for (const auto& line : nonEmptyLines(rulesText)) {
        // Unlike importResult, lines with a bad target are kept as rows and only fail later when
        // parsedRules builds them.
        if (auto row = ForwardRuleEntry::importedEntry(line)) rows.push_back(std::move(*row));
    }
    return rows;
}

// --- ForwardRuleGroup ------------------------------------------------------------------------

ForwardRuleGroup::ForwardRuleGroup(Uuid id, std::string name, std::string rulesText,
                                   std::optional<std::vector<ForwardRuleEntry>> rules, bool isEnabled)
    : id(id), name(std::move(name)), rulesText(std::move(rulesText)), isEnabled(isEnabled) {
    // Without stored rows, rows are derived from the text, so a group read from text alone still
    // gets editable rows.
    this->rules = rules ? std::move(*rules) : forwardRuleEntries(this->rulesText);
}

std::string ForwardRuleGroup::trimmedName() const { return text::trimmed(name); }

// Empty means no filled row and text that is blank after trimming.
bool ForwardRuleGroup::isEmptyDraft() const { return !hasFilledRow(*this) && text::trimmed(rulesText).empty(); }

std::string ForwardRuleGroup::normalizedRulesText() const {
    std::vector<std::string> lines;
    for (const auto& row : rules) {
        if (!row.isEmptyDraft()) lines.push_back(row.whistleLine());
    }
    // When no row is filled, the stored text stands as the group's rules.
    if (lines.empty()) return text::trimmed(rulesText);
    return text::join(lines, "\n");
}

std::vector<RequestForwardRule> ForwardRuleGroup::parsedRules() const {
    std::vector<RequestForwardRule> parsed;
    int lineNumber = 0;
    for (const auto& row : rules) {
        if (row.isEmptyDraft()) continue;
        // fromEntry returns nothing only for empty drafts, which were skipped just above, so this
        // dereference always has a value.
        parsed.push_back(*RequestForwardRule::fromEntry(row, ++lineNumber));
    }
    // Any filled row makes the rows authoritative and the text is not read.
    if (lineNumber > 0) return parsed;
    // Here the number counts every kept line, comments and space-only lines included, so messages
    // point at the stored line.
    for (const auto& line : nonEmptyLines(rulesText)) {
        if (auto rule = RequestForwardRule::fromLine(line, ++lineNumber)) parsed.push_back(std::move(*rule));
    }
    return parsed;
}

// --- Choosing among all rules ----------------------------------------------------------------

std::optional<RequestForwardMatch> firstForwardMatch(const std::vector<ForwardRuleGroup>& groups,
                                                     std::string_view url, std::string_view method) {
    // A non-ASCII URL skips the lowered copy and the pair set, and every rule goes through the
    // case-insensitive search below.
    const bool asciiURL = text::isASCII(url);
    thread_local std::string loweredURL; // reused: no allocation per request
    thread_local BytePairSet urlPairs;
    if (asciiURL) {
        asciiLowerInto(url, loweredURL);
        urlPairs.assign(loweredURL);
    }
    const std::string upperMethod = normalizedMethod(method);

    // The best rule's group is held so that a later group with the same id cannot free it.
    std::shared_ptr<const CompiledGroup> bestGroup;
    const RequestForwardRule* best = nullptr;
    std::size_t bestLength = 0, bestEnd = 0;
    for (const auto& group : groups) {
        if (!group.isEnabled) continue;
        std::shared_ptr<const CompiledGroup> compiledPtr = compiledGroup(group);
        const CompiledGroup& compiled = *compiledPtr;
        // One enabled group with a bad rule aborts the whole lookup by throwing, even if another
        // group would match.
        if (compiled.error) throw *compiled.error;
        for (const auto& candidate : compiled.candidates) {
            // Candidates are longest first, and only a strictly longer match beats an earlier one.
            if (best && candidate.matchLength <= bestLength) break;
            const RequestForwardRule& rule = compiled.rules[candidate.ruleIndex];
            std::size_t end;
            if (asciiURL && candidate.asciiNeedle) {
                const auto& slots = candidate.pairSlots;
                if (!std::all_of(slots.begin(), slots.end(), [](uint16_t s) { return urlPairs.contains(s); })) continue;
                const std::size_t at = std::string_view(loweredURL).find(candidate.loweredNeedle);
                // The pair test only rules needles out; the real search still decides, and the end
                // offset is in bytes of the lowered copy, which has the URL's own length.
                if (at == std::string_view::npos || candidate.loweredNeedle.empty()) continue;
                end = at + candidate.loweredNeedle.size();
            } else {
                const auto range = text::rangeOfIgnoringCase(url, rule.matchText);
                if (!range) continue;
                end = range->second;
            }
            // Filters run after the text match, so a rule stopped by its method or an exclude lets
            // the next shorter candidate in the same group be tried.
            if (!passesFilters(rule, url, upperMethod)) continue;
            bestGroup = compiledPtr;
            best = &rule;
            bestLength = candidate.matchLength;
            bestEnd = end;
            // Candidates are ordered longest first, so the first one that passes is this group's
            // best and the rest cannot beat it.
            break;
        }
    }
    if (!best) return std::nullopt;
    // The remainder is cut from the original URL, keeping its case for forwarding.
    return RequestForwardMatch{best->target, std::string(url.substr(bestEnd)), bestLength, best->matchText};
}

std::optional<RequestForwardTarget> firstForwardTarget(const std::vector<ForwardRuleGroup>& groups,
                                                       std::string_view url, std::string_view method) {
    auto match = firstForwardMatch(groups, url, method);
    if (!match) return std::nullopt;
    // Only the target is kept; the remainder and the match text are dropped.
    return std::move(match->target);
}

// --- JSON ------------------------------------------------------------------------------------

namespace {

Uuid decodedId(const nlohmann::json& j) {
    if (auto it = j.find("id"); it != j.end() && it->is_string()) {
        // A missing, non-string or unparsable id yields a new random id, so the group or row gets
        // a new identity each time it is decoded.
        if (auto id = Uuid::parse(it->get_ref<const std::string&>())) return *id;
    }
    return Uuid::random();
}

std::string decodedString(const nlohmann::json& j, const char* key, std::string fallback = {}) {
    // A value of the wrong type falls back silently instead of throwing.
    if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
    return fallback;
}

void requireObject(const nlohmann::json& j, const char* what) {
    if (!j.is_object()) {
        // Uses the library's own type_error with code 302, so callers catch it like any other
        // nlohmann type mismatch.
        throw nlohmann::json::type_error::create(302, std::string(what) + " must be an object, but is " + j.type_name(),
                                                 &j);
    }
}

} // namespace

void to_json(nlohmann::json& j, const ForwardRuleEntry& entry) {
    j = nlohmann::json{{"id", entry.id},
                       {"matchText", entry.matchText},
                       {"targetURL", entry.targetURL},
                       {"methods", entry.methods},
                       {"excludeFilter", entry.excludeFilter}};
}

// Every key is optional and an unreadable value counts as missing.
void from_json(const nlohmann::json& j, ForwardRuleEntry& entry) {
    // Only a non-object row throws; anything inside it falls back to defaults.
    requireObject(j, "forwarding rule row");
    entry = ForwardRuleEntry(decodedId(j), decodedString(j, "matchText"), decodedString(j, "targetURL"),
                             decodedString(j, "methods"), decodedString(j, "excludeFilter"));
}

void to_json(nlohmann::json& j, const ForwardRuleGroup& group) {
    j = nlohmann::json{{"id", group.id},
                       {"name", group.name},
                       {"rulesText", group.rulesText},
                       {"rules", group.rules},
                       {"isEnabled", group.isEnabled}};
}

// Lenient for older stored groups: only a "rulesText" or "rules" of the wrong type fails.
void from_json(const nlohmann::json& j, ForwardRuleGroup& group) {
    requireObject(j, "forwarding rule group");
    std::string rulesText;
    // Unlike the other keys, a non-string "rulesText" throws from get instead of falling back.
    if (auto it = j.find("rulesText"); it != j.end() && !it->is_null()) rulesText = it->get<std::string>();
    std::optional<std::vector<ForwardRuleEntry>> rows;
    if (auto it = j.find("rules"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) {
            throw nlohmann::json::type_error::create(302, std::string("\"rules\" must be an array, but is ") +
                                                              it->type_name(),
                                                     &*it);
        }
        // Each row is decoded through the row from_json above, so a non-object row fails the whole
        // group.
        rows = it->get<std::vector<ForwardRuleEntry>>();
    }
    bool isEnabled = true;
    // A missing or non-boolean "isEnabled" leaves the group enabled.
    if (auto it = j.find("isEnabled"); it != j.end() && it->is_boolean()) isEnabled = it->get<bool>();
    group = ForwardRuleGroup(decodedId(j), decodedString(j, "name", kDefaultGroupName), std::move(rulesText),
                             std::move(rows), isEnabled);
}

ConfigurationSection forwardRuleGroupsSection() {
    // Ties the "forwardRuleGroups" key to the snapshot and configuration members and passes the
    // validator's normaliser to ruleList.
    return sections::ruleList<ForwardRuleGroup>("forwardRuleGroups", &QuorvelConfigurationSnapshot::forwardRuleGroups,
                                                &ProxyConfiguration::forwardRuleGroups,
                                                QuorvelConfigurationValidator::normalizedForwardRuleGroups);
}

} // namespace quorvel
