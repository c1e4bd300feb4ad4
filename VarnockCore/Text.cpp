/*
 * Provides the program's UTF-8 text helpers: code point decoding and encoding, trimming, splitting
 * into pieces and tokens, case-insensitive search, case conversion, Unicode categories, grapheme
 * counting and collation. Most functions take an ASCII fast path chosen by isASCII. Otherwise they
 * decode with nextCodePoint, which turns ill-formed bytes into U+FFFD, and hand UTF-16 or UTF-8 to
 * ICU. Case folding goes through foldCase or foldCodePoint, and rangeOfIgnoringCase maps folded
 * units back to byte offsets. A thread_local collator and grapheme break iterator are opened once
 * per thread and reused by localizedStandardCompare and characterCount.
 */
#include "VarnockCore/Text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

namespace quorvel::text {
namespace {

// Substituted for any ill-formed sequence, surrogate or value above U+10FFFF, on decoding and
// encoding alike.
constexpr char32_t kReplacement = 0xFFFD;

// Reads one code point at i and advances i past it. Ill-formed input yields U+FFFD and
// advances by the longest well-formed prefix (at least one byte), so decoding always ends.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // Only the second byte gets a narrowed range; later continuation bytes always use 0x80 to
    // 0xBF.
    unsigned char lowerBound = 0x80, upperBound = 0xBF;
    // C0 and C1 would give overlong two-byte forms, so they fall to the replacement branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        // E0 with a second byte below A0 would be an overlong encoding of a code point under
        // U+0800.
        if (lead == 0xE0) lowerBound = 0xA0;
        if (lead == 0xED) upperBound = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        // F0 needs a second byte of at least 90 (below is overlong) and F4 at most 8F (above
        // exceeds U+10FFFF).
        if (lead == 0xF0) lowerBound = 0x90;
        if (lead == 0xF4) upperBound = 0x8F;
    } else {
        // Continuation bytes and F5 to FF cannot start a sequence; only this one byte is consumed.
        ++i;
        return kReplacement;
    }
    std::size_t k = i + 1;
    for (std::size_t n = 1; n < length; ++n, ++k) {
        // A sequence truncated by the end of the text stops at that end, so the caller's loop over
        // i terminates.
        if (k >= s.size()) {
            i = k;
            return kReplacement;
        }
        const unsigned char b = byte(k);
        const unsigned char lo = n == 1 ? lowerBound : 0x80;
        const unsigned char hi = n == 1 ? upperBound : 0xBF;
        if (b < lo || b > hi) {
            // i stops at the offending byte rather than past it, so that byte is decoded afresh:
            // E2 41 gives U+FFFD and then 'A'.
            i = k;
            return kReplacement;
        }
        // Worked: E2 82 AC starts cp at 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C =
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    i = k;
    return cp;
}

void appendUTF8(std::string& out, char32_t c) {
    // Lone surrogates and values past U+10FFFF have no UTF-8 form, so they are written as U+FFFD
    // (EF BF BD).
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void appendUTF16(std::u16string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // Worked: U+1F600 less 0x10000 is 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 =
        // DE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    // One UTF-16 unit per input byte is an upper bound, so this reserve avoids reallocation.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) appendUTF16(out, nextCodePoint(s, i));
    return out;
}

std::string fromUTF16(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Only a high surrogate followed by a low one is combined; an unpaired one reaches
        // appendUTF8 and becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        appendUTF8(out, c);
    }
    return out;
}

// ASCII-only case mapping; bytes of 0x80 and above pass through unchanged.
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// First occurrence of the needle, both ASCII. memchr finds candidates for the needle's first
// byte in either case, which keeps the usual miss over a URL to a few vector scans.
std::optional<std::size_t> asciiFindIgnoringCase(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return std::nullopt;
    // Callers pass a non-empty needle, since needle[0] is read here.
    const char lower = asciiLower(needle[0]), upper = asciiUpper(needle[0]);
    const std::size_t last = haystack.size() - needle.size(); // last possible start
    const char* base = haystack.data();
    const auto nextOf = [&](char c, std::size_t from) -> std::size_t {
        if (from > last) return std::string_view::npos;
        // Starts past last cannot fit the needle, so memchr scans only up to last.
        const void* found = std::memchr(base + from, c, last - from + 1);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - base) : std::string_view::npos;
    };
    std::size_t nextLower = nextOf(lower, 0);
    // When the first byte has no case (a digit, say), a single memchr stream suffices.
    std::size_t nextUpper = lower == upper ? std::string_view::npos : nextOf(upper, 0);
    while (true) {
        // The nearer of the two candidates is tried first, so the first match in the haystack is
        // returned.
        const std::size_t i = std::min(nextLower, nextUpper);
        if (i == std::string_view::npos) return std::nullopt;
        std::size_t k = 1;
        while (k < needle.size() && asciiLower(base[i + k]) == asciiLower(needle[k])) ++k;
        if (k == needle.size()) return i;
        // Only the stream that produced i advances; the other candidate is still ahead and stays
        // valid.
        if (i == nextLower) nextLower = nextOf(lower, i + 1);
        else nextUpper = nextOf(upper, i + 1);
    }
}

// Full case folding (default mapping, not Turkic) of a UTF-16 text.
std::u16string foldCase(const std::u16string& s) {
    // The eight spare units cover small expansions (ß folds to ss); a larger need is reported as
    // overflow with the required length, and the second attempt sizes the buffer to it.
    std::u16string out(s.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), s.data(),
                                             static_cast<int32_t>(s.size()), U_FOLD_CASE_DEFAULT, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, u'\0');
            continue;
        }
        // On any other ICU failure the text is returned unfolded rather than failing the caller.
        if (U_FAILURE(status)) return s;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return s;
}

std::u32string foldCodePoint(char32_t c) {
    std::u16string unit;
    appendUTF16(unit, c);
    const std::u16string folded = foldCase(unit);
    std::u32string out;
    for (std::size_t i = 0; i < folded.size(); ++i) {
        char32_t f = folded[i];
        // The folded result may contain a surrogate pair, which is recombined into one code point.
        if (f >= 0xD800 && f <= 0xDBFF && i + 1 < folded.size()) {
            f = 0x10000 + ((f - 0xD800) << 10) + (folded[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(f);
    }
    return out;
}

template <typename Convert>
std::string convertCase(std::string_view text, Convert convert) {
    const std::u16string source = toUTF16(text);
    // Same sizing as foldCase: a guess, then at most one retry with the length ICU reports.
    std::u16string out(source.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = convert(out.data(), static_cast<int32_t>(out.size()), source.data(),
                                       static_cast<int32_t>(source.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, u'\0');
            continue;
        }
        // On failure the text comes back as decoded, with ill-formed bytes already turned into
        // U+FFFD.
        if (U_FAILURE(status)) return fromUTF16(source);
        out.resize(static_cast<std::size_t>(length));
        return fromUTF16(out);
    }
    return fromUTF16(source);
}

// One collator per thread: ICU collators are cheap to use but costly to open.
struct Collator {
    UCollator* collator = nullptr;
    Collator() {
        UErrorCode status = U_ZERO_ERROR;
        // A failed open leaves collator null, which localizedStandardCompare treats as having no
        // collator.
        collator = ucol_open("", &status);
        if (U_FAILURE(status)) {
            collator = nullptr;
            return;
        }
        // Numeric collation compares digit runs by value, so "file9" orders before "file10".
        ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        // Tertiary strength makes case and accents count, so "a" and "A" still differ.
        ucol_setStrength(collator, UCOL_TERTIARY);
    }
    ~Collator() {
        if (collator) ucol_close(collator);
    }
    Collator(const Collator&) = delete;
    Collator& operator=(const Collator&) = delete;
};

struct GraphemeBreaker {
    UBreakIterator* iterator = nullptr;
    GraphemeBreaker() {
        UErrorCode status = U_ZERO_ERROR;
        iterator = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        // A null iterator makes characterCount fall back to counting code points.
        if (U_FAILURE(status)) iterator = nullptr;
    }
    ~GraphemeBreaker() {
        if (iterator) ubrk_close(iterator);
    }
    GraphemeBreaker(const GraphemeBreaker&) = delete;
    GraphemeBreaker& operator=(const GraphemeBreaker&) = delete;
};

} // namespace

bool isWhitespace(char32_t c) {
    // Among ASCII, only tab and space count; newlines are left to isNewline.
    if (c == U'\t' || c == U' ') return true;
    if (c < 0x80) return false;
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isNewline(char32_t c) {
    // ASCII newlines are LF, VT, FF and CR (0x0A to 0x0D).
    if (c < 0x80) return c >= U'\n' && c <= U'\r';
    // Beyond ASCII: NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
    return c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespaceOrNewline(char32_t c) { return isWhitespace(c) || isNewline(c); }

namespace {
template <typename Predicate>
std::string_view trimmedBy(std::string_view text, Predicate isTrimmed) {
    // Fast path: both ends are ASCII, which is nearly always the case.
    std::size_t front = 0, back = text.size();
    while (front < back && static_cast<unsigned char>(text[front]) < 0x80 &&
           isTrimmed(static_cast<char32_t>(text[front])))
        ++front;
    while (back > front && static_cast<unsigned char>(text[back - 1]) < 0x80 &&
           isTrimmed(static_cast<char32_t>(text[back - 1])))
        --back;
    if (front == back) return {};
    // If either remaining end is non-ASCII, a multibyte space could still be trimmed there, so the
    // full decode below runs.
    if (static_cast<unsigned char>(text[front]) < 0x80 && static_cast<unsigned char>(text[back - 1]) < 0x80)
        return text.substr(front, back - front);
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = nextCodePoint(text, i);
        if (!isTrimmed(c)) {
            if (begin == text.size()) begin = start;
            end = i;
        }
    }
    // Text made only of trimmed characters leaves begin at size and end at 0, which gives an empty
    // view.
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}
} // namespace

std::string trimmed(std::string_view text) { return std::string(trimmedView(text)); }

std::string_view trimmedView(std::string_view text) {
    return trimmedBy(text, [](char32_t c) { return isWhitespaceOrNewline(c); });
}

// Keeps line breaks at the ends, since only isWhitespace is applied.
std::string trimmedWhitespace(std::string_view text) { return std::string(trimmedBy(text, [](char32_t c) { return isWhitespace(c); })); }

std::vector<std::string_view> splitViews(std::string_view text, std::u32string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t pieceStart = 0;
    if (isASCII(text)) {
        // Non-ASCII separators cannot occur in ASCII text.
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Each separator ends a piece, so "a,,b" splits into "a", "", "b", and a trailing
            // separator adds an empty last piece.
            if (separators.find(static_cast<char32_t>(text[i])) == std::u32string_view::npos) continue;
            pieces.push_back(text.substr(pieceStart, i - pieceStart));
            pieceStart = i + 1;
        }
        pieces.push_back(text.substr(pieceStart));
        return pieces;
    }
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // Separators are compared as decoded code points, so a full-width comma (three bytes) is
        // cut out as one separator.
        const char32_t c = nextCodePoint(text, i);
        if (separators.find(c) != std::u32string_view::npos) {
            pieces.push_back(text.substr(pieceStart, start - pieceStart));
            // The next piece starts after the whole separator, not one byte past its start.
            pieceStart = i;
        }
    }
    pieces.push_back(text.substr(pieceStart));
    return pieces;
}

std::vector<std::string_view> tokenViews(std::string_view text, std::u32string_view separators) {
    // Pieces are trimmed and compacted in place; the views still point into text, which must
    // outlive them.
    auto pieces = splitViews(text, separators);
    std::size_t kept = 0;
    for (auto piece : pieces) {
        piece = trimmedView(piece);
        if (!piece.empty()) pieces[kept++] = piece;
    }
    pieces.resize(kept);
    return pieces;
}

std::vector<std::string> split(std::string_view text, std::u32string_view separators) {
    const auto views = splitViews(text, separators);
    return std::vector<std::string>(views.begin(), views.end());
}

std::vector<std::string> splitLines(std::string_view text) { return split(text, kLineBreaks); }

std::vector<std::string_view> splitLineViews(std::string_view text) { return splitViews(text, kLineBreaks); }

std::vector<std::string> tokens(std::string_view text, std::u32string_view separators) {
    const auto views = tokenViews(text, separators);
    return std::vector<std::string>(views.begin(), views.end());
}

bool isASCII(std::string_view text) {
    // Eight bytes at a time: URLs and rule texts are tested on every request.
    const char* p = text.data();
    std::size_t n = text.size();
    uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        high |= word;
    }
    for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
    // OR-ing every byte keeps any set high bit, so one mask test answers for the whole text;
    // memcpy avoids unaligned reads.
    return (high & 0x8080808080808080ULL) == 0;
}

std::optional<std::size_t> firstInvalidUTF8Offset(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead == 0xE0) length = 3, low = 0xA0;
        else if (lead == 0xED) length = 3, high = 0x9F;  // no UTF-16 surrogates
        else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
        else if (lead == 0xF0) length = 4, low = 0x90;
        else if (lead == 0xF4) length = 4, high = 0x8F;  // nothing beyond U+10FFFF
        else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
        else return i;
        // A sequence cut off by the end reports its lead byte's offset, as does any bad
        // continuation byte.
        if (i + length > size) return i;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
        for (std::size_t k = 2; k < length; ++k)
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return i;
        i += length;
    }
    return std::nullopt;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return false; // as Foundation: an empty text is found nowhere
    if (isASCII(needle) && isASCII(haystack)) return asciiFindIgnoringCase(haystack, needle).has_value();
    // The ASCII route needs both sides to be ASCII; otherwise both are folded in full, so
    // "STRASSE" contains "straße".
    const std::u16string foldedHaystack = foldCase(toUTF16(haystack));
    const std::u16string foldedNeedle = foldCase(toUTF16(needle));
    if (foldedNeedle.empty()) return false;
    return std::u16string_view(foldedHaystack).find(foldedNeedle) != std::u16string_view::npos;
}

std::optional<std::pair<std::size_t, std::size_t>> rangeOfIgnoringCase(std::string_view haystack,
                                                                       std::string_view needle) {
    if (needle.empty()) return std::nullopt;
    if (isASCII(needle) && isASCII(haystack)) {
        const auto at = asciiFindIgnoringCase(haystack, needle);
        if (!at) return std::nullopt;
        return std::make_pair(*at, *at + needle.size());
    }
    // Fold code point by code point, remembering where each folded unit came from.
    std::u32string folded;
    std::vector<std::size_t> origin;    // byte offset of the source code point, per folded unit
    std::vector<std::size_t> originEnd; // byte offset just past it
    for (std::size_t i = 0; i < haystack.size();) {
        const std::size_t start = i;
        const char32_t c = nextCodePoint(haystack, i);
        // One code point may fold to several units, each tagged with the same source range, so a
        // match that starts or ends inside it maps to whole code points.
        for (char32_t f : foldCodePoint(c)) {
            folded.push_back(f);
            origin.push_back(start);
            originEnd.push_back(i);
        }
    }
    std::u32string foldedNeedle;
    // The needle is folded code point by code point in the same way, so both sides use identical
    // folding.
    for (std::size_t i = 0; i < needle.size();) foldedNeedle += foldCodePoint(nextCodePoint(needle, i));
    if (foldedNeedle.empty()) return std::nullopt;
    const std::size_t at = folded.find(foldedNeedle);
    if (at == std::u32string::npos) return std::nullopt;
    // The end comes from the last matched folded unit: finding "ss" in "aßb" returns bytes 1 to 3,
    // the whole ß.
    return std::make_pair(origin[at], originEnd[at + foldedNeedle.size() - 1]);
}

std::string uppercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) c = asciiUpper(c);
        return out;
    }
    // Non-ASCII text goes through ICU with the root locale; ß uppercases to SS, so the length can
    // change.
    return convertCase(text, u_strToUpper);
}

std::string lowercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) c = asciiLower(c);
        return out;
    }
    return convertCase(text, u_strToLower);
}

// Only ASCII letters are folded; other bytes, including UTF-8 ones, must match exactly.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringASCIICase(text.substr(0, prefix.size()), prefix);
}

bool endsWithIgnoringASCIICase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && equalsIgnoringASCIICase(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view generalCategory(char32_t c) {
    // Values past U+10FFFF are not code points, so they are reported as unassigned.
    if (c > 0x10FFFF) return "Cn";
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: return "Lu";
    case U_LOWERCASE_LETTER: return "Ll";
    case U_TITLECASE_LETTER: return "Lt";
    case U_MODIFIER_LETTER: return "Lm";
    case U_OTHER_LETTER: return "Lo";
    case U_NON_SPACING_MARK: return "Mn";
    case U_ENCLOSING_MARK: return "Me";
    case U_COMBINING_SPACING_MARK: return "Mc";
    case U_DECIMAL_DIGIT_NUMBER: return "Nd";
    case U_LETTER_NUMBER: return "Nl";
    case U_OTHER_NUMBER: return "No";
    case U_SPACE_SEPARATOR: return "Zs";
    case U_LINE_SEPARATOR: return "Zl";
    case U_PARAGRAPH_SEPARATOR: return "Zp";
    case U_CONTROL_CHAR: return "Cc";
    case U_FORMAT_CHAR: return "Cf";
    case U_PRIVATE_USE_CHAR: return "Co";
    case U_SURROGATE: return "Cs";
    case U_DASH_PUNCTUATION: return "Pd";
    case U_START_PUNCTUATION: return "Ps";
    case U_END_PUNCTUATION: return "Pe";
    case U_CONNECTOR_PUNCTUATION: return "Pc";
    case U_OTHER_PUNCTUATION: return "Po";
    case U_MATH_SYMBOL: return "Sm";
    case U_CURRENCY_SYMBOL: return "Sc";
    case U_MODIFIER_SYMBOL: return "Sk";
    case U_OTHER_SYMBOL: return "So";
    case U_INITIAL_PUNCTUATION: return "Pi";
    case U_FINAL_PUNCTUATION: return "Pf";
    // Any other type, including unassigned, maps to Cn.
    default: return "Cn";
    }
}

bool isLetterMarkOrNumber(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c > 0x10FFFF) return false;
    // The mask test accepts any letter (L*), mark (M*) or number (N*) category at once.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::u32string decodeUTF8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(nextCodePoint(text, i));
    return out;
}

std::string encodeUTF8(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (char32_t c : codePoints) appendUTF8(out, c);
    return out;
}

std::size_t characterCount(std::string_view text) {
    if (isASCII(text)) {
        // In ASCII only CR LF forms a cluster of two.
        std::size_t count = text.size();
        // Worked: "a\r\nb" has 4 bytes and one CR LF pair, giving 3 characters.
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') --count;
        return count;
    }
    // thread_local gives each thread its own iterator, since ubrk_setText changes its state.
    thread_local GraphemeBreaker breaker;
    const std::u16string units = toUTF16(text);
    // Without an iterator the count falls back to code points, which can exceed the grapheme
    // count.
    if (!breaker.iterator) return decodeUTF8(text).size();
    UErrorCode status = U_ZERO_ERROR;
    ubrk_setText(breaker.iterator, units.data(), static_cast<int32_t>(units.size()), &status);
    if (U_FAILURE(status)) return decodeUTF8(text).size();
    std::size_t count = 0;
    ubrk_first(breaker.iterator);
    while (ubrk_next(breaker.iterator) != UBRK_DONE) ++count;
    ubrk_setText(breaker.iterator, nullptr, 0, &status); // drop the pointer to our buffer
    return count;
}

int localizedStandardCompare(std::string_view a, std::string_view b) {
    // Opened on first use in each thread and closed at that thread's exit.
    thread_local Collator collator;
    if (collator.collator) {
        // Collate well-formed text only; ill-formed bytes are read as U+FFFD first.
        const std::string wa = isASCII(a) ? std::string(a) : encodeUTF8(decodeUTF8(a));
        const std::string wb = isASCII(b) ? std::string(b) : encodeUTF8(decodeUTF8(b));
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result =
            ucol_strcollUTF8(collator.collator, wa.data(), static_cast<int32_t>(wa.size()), wb.data(),
                             static_cast<int32_t>(wb.size()), &status);
        // Only a definite collator verdict is returned; equal or failed comparisons go on to the
        // byte order.
        if (U_SUCCESS(status) && result != UCOL_EQUAL) return result == UCOL_LESS ? -1 : 1;
    }
    // Ties (and a missing collator) fall back to the bytes so that the order is total.
    const int byBytes = a.compare(b);
    return byBytes < 0 ? -1 : (byBytes > 0 ? 1 : 0);
}

bool localizedStandardLess(std::string_view a, std::string_view b) { return localizedStandardCompare(a, b) < 0; }

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The separator goes only between pieces: ["a", "b"] with "\n" gives "a\nb", and no pieces
        // give an empty string.
        if (i) out += separator;
        out += pieces[i];
    }
    return out;
}

} // namespace quorvel::text
