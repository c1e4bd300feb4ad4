#pragma once

// Local file rules: requests whose URL contains a text are answered from a file, or from a
// folder the rest of the URL's path is mapped into.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VarnockCore/Uuid.hpp"

namespace quorvel {

/// One local file rule. Texts are kept as typed; matching trims them.
struct LocalFileRule {
    Uuid id = Uuid::random();
    /// Text searched for in the request URL, ignoring case (as a forwarding row's match text).
    std::string urlContains;
    /// Methods separated as a forwarding row's; empty means every method.
    std::string methods;
    /// Veto texts separated as a forwarding row's; empty means none.
    std::string excludeFilter;
    /// Absolute path of a file (answers every matching request) or a folder (the rest of the
    /// URL's path is looked up in it).
    std::string path;
    bool isEnabled = true;

    /// No URL text, no methods, no exclude texts and no path.
    bool isEmptyDraft() const;
    /// The methods, upper-cased, without empty pieces.
    std::vector<std::string> methodTokens() const;
    /// The exclude texts as typed, without empty pieces.
    std::vector<std::string> excludeFilters() const;
    /// Enabled, non-blank URL text in the URL ignoring case, the method among the tokens (if
    /// any), and no exclude text in the URL: the URL after the match text's first occurrence.
    std::optional<std::string> match(std::string_view url, std::string_view method) const;

    friend bool operator==(const LocalFileRule&, const LocalFileRule&) = default;
};

/// The first matching rule, in list order, and the URL after its match text.
struct LocalFileMatch {
    const LocalFileRule* rule = nullptr;
    std::string rest;
};
std::optional<LocalFileMatch> firstLocalFileMatch(const std::vector<LocalFileRule>& rules, std::string_view url,
                                                  std::string_view method);

/// Where the rest of a URL leads inside a rule's folder: a relative path of plain names
/// (never "..", never absolute, no NUL or backslash), or a refusal.
struct LocalFilePath {
    /// Names joined by "/", percent-decoded; empty for the folder itself.
    std::string relative;
    /// The URL's path ends with "/" (or is empty): the folder's index.html is meant.
    bool wantsIndex = false;
    /// Why the path is refused (403), or empty.
    std::string refusal;
    bool refused() const { return !refusal.empty(); }
};

/// Maps the URL's rest (path, maybe query or fragment, which are dropped) to a path under the
/// folder. "..", percent-encoded dots, slashes, backslashes or NUL, raw backslashes and NUL,
/// and malformed escapes are refused; empty and "." names are skipped. At most
/// `kMaximumNames` names of `kMaximumNameLength` bytes.
LocalFilePath localFilePath(std::string_view rest);
inline constexpr std::size_t kMaximumLocalFileNames = 128;
inline constexpr std::size_t kMaximumLocalFileNameLength = 255;

void to_json(nlohmann::json& j, const LocalFileRule& rule);
/// "methods" and "excludeFilter" may be absent; the other keys are required.
void from_json(const nlohmann::json& j, LocalFileRule& rule);

} // namespace quorvel
