#pragma once

// The one place where rule texts are trimmed, split, searched and ordered.
// Every function takes and returns UTF-8; invalid sequences are read as U+FFFD and never fail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::text {

/// Separator sets, as code points.
/// Line feeds, commas, full-width commas and tabs (application selections).
inline constexpr std::u32string_view kSourceAppSeparators = U"\n,\uFF0C\t";
/// Commas, full-width commas, spaces, line feeds and tabs (method lists).
inline constexpr std::u32string_view kMethodSeparators = U",\uFF0C \n\t";
/// Commas, full-width commas, line feeds and tabs (exclude filters: spaces stay inside).
inline constexpr std::u32string_view kExcludeSeparators = U",\uFF0C\n\t";
/// Spaces and tabs (tokens of a rule line).
inline constexpr std::u32string_view kSpacesAndTabs = U" \t";
/// Every line-break character: LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
inline constexpr std::u32string_view kLineBreaks = U"\n\u000B\u000C\r\u0085\u2028\u2029";

/// Horizontal white space: tab and the space separators (general category Zs).
bool isWhitespace(char32_t c);
/// A line-break character (see kLineBreaks).
bool isNewline(char32_t c);
/// White space or a line break.
bool isWhitespaceOrNewline(char32_t c);

/// The text without white space and line breaks at both ends.
std::string trimmed(std::string_view text);
/// The text without horizontal white space (tab, Zs) at both ends; line breaks stay.
std::string trimmedWhitespace(std::string_view text);
/// Like trimmed(), as a view into the same text (no copy).
std::string_view trimmedView(std::string_view text);

/// Splits at every code point of the separator set; empty pieces are kept.
std::vector<std::string> split(std::string_view text, std::u32string_view separators);
/// Like split(), as views into the text (no copies of the pieces).
std::vector<std::string_view> splitViews(std::string_view text, std::u32string_view separators);
/// Like tokens(), as views into the text.
std::vector<std::string_view> tokenViews(std::string_view text, std::u32string_view separators);
/// Splits at every line-break character; a CR LF pair yields an empty line between.
std::vector<std::string> splitLines(std::string_view text);
/// Like splitLines(), as views into the text.
std::vector<std::string_view> splitLineViews(std::string_view text);
/// Splits at the separators, trims each piece of white space and line breaks, drops empty pieces.
std::vector<std::string> tokens(std::string_view text, std::u32string_view separators);

/// Locale-aware case-insensitive containment (full Unicode case folding). An empty needle
/// is contained in every text.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
/// Byte range [first, second) in the haystack of the first case-insensitive occurrence of the
/// needle. Where a folded match begins or ends inside a code point that folds to several,
/// the range covers that whole code point.
std::optional<std::pair<std::size_t, std::size_t>> rangeOfIgnoringCase(std::string_view haystack,
                                                                       std::string_view needle);

/// Full Unicode upper-casing (root locale).
std::string uppercased(std::string_view text);
/// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view text);
/// ASCII-only case-insensitive equality.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);
/// Whether the text starts with the prefix, ignoring ASCII case.
bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix);
/// Whether the text ends with the suffix, ignoring ASCII case.
bool endsWithIgnoringASCIICase(std::string_view text, std::string_view suffix);

/// The Unicode general category of a code point, as its two-letter alias ("Lu", "Mn", "Nd", "Zs"…).
std::string_view generalCategory(char32_t c);
/// A letter, mark or digit of any script (general categories L*, M*, N*).
bool isLetterMarkOrNumber(char32_t c);

/// Decodes UTF-8 into code points; every invalid sequence becomes U+FFFD.
std::u32string decodeUTF8(std::string_view text);
/// Encodes code points as UTF-8 (surrogates and values beyond U+10FFFF become U+FFFD).
std::string encodeUTF8(std::u32string_view codePoints);
/// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);
/// True when every byte is below 0x80.
bool isASCII(std::string_view text);
/// Byte offset of the first byte that does not belong to a valid UTF-8 sequence (overlong
/// forms, surrogates and values beyond U+10FFFF count as invalid); nothing when all is valid.
std::optional<std::size_t> firstInvalidUTF8Offset(std::string_view text);
/// Whether the bytes are valid UTF-8 throughout.
inline bool isValidUTF8(std::string_view text) { return !firstInvalidUTF8Offset(text); }

/// Finder-like order: digit runs compare numerically, case and accents decide only ties
/// (ICU root collation with numeric ordering). Returns <0, 0 or >0; 0 only for equal bytes.
int localizedStandardCompare(std::string_view a, std::string_view b);
/// localizedStandardCompare(a, b) < 0.
bool localizedStandardLess(std::string_view a, std::string_view b);

/// Joins pieces with a separator.
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

} // namespace quorvel::text
