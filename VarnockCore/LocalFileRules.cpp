/*
 * Decides which local file rule answers a request and turns the rest of its URL into a safe
 * relative path. firstLocalFileMatch walks the rules in list order and asks each rule's match,
 * which yields the URL text after the rule's match text. localFilePath then cleans that rest into
 * percent-decoded names or a refusal. Rules travel as JSON through to_json and from_json, and
 * localFileRulesSection ties the list into the stored configuration.
 */
#include "VarnockCore/LocalFileRules.hpp"

#include <algorithm>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/HexDigits.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {

// Builds a result that carries only the refusal message; relative stays empty and wantsIndex stays
// false.
LocalFilePath refusedPath(std::string reason) {
    LocalFilePath path;
    path.refusal = std::move(reason);
    return path;
}

} // namespace

// Blank texts, and texts made only of separators, count as empty, so a row holding just spaces or
// commas is still a draft.
bool LocalFileRule::isEmptyDraft() const {
    return text::trimmedView(urlContains).empty() && text::tokenViews(methods, text::kMethodSeparators).empty() &&
           text::tokenViews(excludeFilter, text::kExcludeSeparators).empty() && text::trimmedView(path).empty();
}

// Upper-casing here, together with upper-casing the request method in match, makes the method test
// ignore case: "get, Post" yields GET and POST.
std::vector<std::string> LocalFileRule::methodTokens() const {
    auto tokens = text::tokens(methods, text::kMethodSeparators);
    for (auto& token : tokens) token = text::uppercased(token);
    return tokens;
}

std::vector<std::string> LocalFileRule::excludeFilters() const {
    return text::tokens(excludeFilter, text::kExcludeSeparators);
}

std::optional<std::string> LocalFileRule::match(std::string_view url, std::string_view method) const {
    if (!isEnabled) return std::nullopt;
    const std::string_view needle = text::trimmedView(urlContains);
    // A blank match text never matches, so a rule without one catches nothing rather than every
    // URL.
    if (needle.empty()) return std::nullopt;
    const auto range = text::rangeOfIgnoringCase(url, needle);
    if (!range) return std::nullopt;
    // The method test runs only when the rule lists methods; an empty list lets any method
    // through.
    if (const auto tokens = methodTokens(); !tokens.empty()) {
        const std::string upper = text::uppercased(text::trimmedView(method));
        if (std::find(tokens.begin(), tokens.end(), upper) == tokens.end()) return std::nullopt;
    }
    // Any exclude text anywhere in the URL vetoes the rule, even one that appears before the match
    // position.
    for (const auto& exclude : excludeFilters())
        if (text::containsIgnoringCase(url, exclude)) return std::nullopt;
    return std::string(url.substr(range->second));
}

std::optional<LocalFileMatch> firstLocalFileMatch(const std::vector<LocalFileRule>& rules, std::string_view url,
                                                  std::string_view method) {
    // The result points into rules, so it is valid only while that vector is alive and unchanged.
    for (const auto& rule : rules)
        if (auto rest = rule.match(url, method)) return LocalFileMatch{&rule, std::move(*rest)};
    return std::nullopt;
}

LocalFilePath localFilePath(std::string_view rest) {
    // The query and fragment name no file.
    if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
    LocalFilePath result;
    // Checked after the query is cut, so "docs/?x" and "" both ask for the folder's index.
    result.wantsIndex = rest.empty() || rest.back() == '/';
    std::vector<std::string> names;
    std::string name;
    // Each name is decoded on its own: an encoded slash could otherwise join or split names,
    // and an encoded dot could form "..". Both are refused outright, as browsers never send them
    // for a plain path.
    auto finishName = [&]() -> std::string {
        if (name == "..") return "路径含有“..”";
        // Empty names from doubled slashes and "." names are dropped, so "a//./b" gives "a/b".
        if (!name.empty() && name != ".") {
            if (name.size() > kMaximumLocalFileNameLength) return "路径中的名称过长";
            if (names.size() >= kMaximumLocalFileNames) return "路径层级过多";
            names.push_back(std::move(name));
        }
        name.clear();
        return {};
    };
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '/') {
            if (auto refusal = finishName(); !refusal.empty()) return refusedPath(std::move(refusal));
            continue;
        }
        if (c == '\\') return refusedPath("路径含有反斜杠");
        if (c == '\0') return refusedPath("路径含有 NUL");
        if (c != '%') {
            name.push_back(c);
            continue;
        }
        // An escape needs two more characters. For "a%4" at i = 1, i + 2 is 3, which is not below
        // the size 3, so the path is refused.
        if (i + 2 >= rest.size()) return refusedPath("路径含有无效的百分号编码");
        const int high = hexDigitValue(rest[i + 1]), low = hexDigitValue(rest[i + 2]);
        if (high < 0 || low < 0) return refusedPath("路径含有无效的百分号编码");
        const char decoded = char(high * 16 + low);
        if (decoded == '.' || decoded == '/' || decoded == '\\' || decoded == '\0')
            return refusedPath("路径含有编码的点、斜杠、反斜杠或 NUL");
        name.push_back(decoded);
        // Together with the loop's ++i, this moves past all three characters of the escape.
        i += 2;
    }
    if (auto refusal = finishName(); !refusal.empty()) return refusedPath(std::move(refusal));
    // Example: "/a/%41b/?q" ends as relative "a/Ab" with wantsIndex true.
    result.relative = text::join(names, "/");
    return result;
}

void to_json(nlohmann::json& j, const LocalFileRule& rule) {
    j = nlohmann::json{{"id", rule.id},         {"urlContains", rule.urlContains},
                       {"methods", rule.methods}, {"excludeFilter", rule.excludeFilter},
                       {"path", rule.path},       {"isEnabled", rule.isEnabled}};
}

void from_json(const nlohmann::json& j, LocalFileRule& rule) {
    // Decodes into a fresh rule and assigns only at the end, so a missing key or a wrong type
    // throws with rule left as it was; the two optional keys default to empty.
    LocalFileRule decoded;
    decoded.id = j.at("id").get<Uuid>();
    decoded.urlContains = j.at("urlContains").get<std::string>();
    decoded.methods = j.value("methods", std::string());
    decoded.excludeFilter = j.value("excludeFilter", std::string());
    decoded.path = j.at("path").get<std::string>();
    decoded.isEnabled = j.at("isEnabled").get<bool>();
    rule = std::move(decoded);
}

ConfigurationSection localFileRulesSection() {
    // Absent in older documents and stored files, and left out while there are none.
    return sections::make(sections::Required<std::vector<LocalFileRule>>{
        .key = "localFileRules",
        .member = &QuorvelConfigurationSnapshot::localFileRules,
        .field = &ProxyConfiguration::localFileRules,
        .normalized = QuorvelConfigurationValidator::normalizedLocalFileRules,
        .mergeImport = sections::mergedById<LocalFileRule>,
        .keyOptional = true,
    });
}

} // namespace quorvel
