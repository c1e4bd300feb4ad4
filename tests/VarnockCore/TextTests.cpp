#include <gtest/gtest.h>

#include <algorithm>

#include "VarnockCore/Text.hpp"
#include "VarnockCore/Uuid.hpp"

using namespace quorvel;

TEST(Text, TrimsUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case { std::string input, expected, expectedHorizontal; };
    const Case cases[] = {
        {"", "", ""},
        {"  \t\n ", "", "\n"},
        {" a b ", "a b", "a b"},
        {"\r\nX-Test: 1\r\n", "X-Test: 1", "\r\nX-Test: 1\r\n"},
        {"\u3000全角\u00A0", "全角", "全角"},               // ideographic space, no-break space (Zs)
        {"\u2028line\u2029\u0085", "line", "\u2028line\u2029\u0085"},
        {"\v\f x \v", "x", "\v\f x \v"},
        {"\u200Bzero", "\u200Bzero", "\u200Bzero"},         // zero width space is Cf, not white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(text::trimmed(c.input), c.expected);
        EXPECT_EQ(text::trimmedWhitespace(c.input), c.expectedHorizontal);
    }
}

TEST(Text, SplitsAtEveryLineBreakCharacterKeepingEmptyLines) {
    EXPECT_EQ(text::splitLines("a\r\nb"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(text::splitLines(""), (std::vector<std::string>{""}));
    EXPECT_EQ(text::splitLines("a\u2028b\u0085c\n"), (std::vector<std::string>{"a", "b", "c", ""}));
}

TEST(Text, TokensSplitTrimAndDropEmptyPieces) {
    EXPECT_EQ(text::tokens("Safari\nGoogle Chrome，Firefox\t, ,Arc", text::kSourceAppSeparators),
              (std::vector<std::string>{"Safari", "Google Chrome", "Firefox", "Arc"}));
    EXPECT_EQ(text::tokens("get, post\tPUT\n", text::kMethodSeparators),
              (std::vector<std::string>{"get", "post", "PUT"}));
    EXPECT_TRUE(text::tokens(" \n,\t", text::kMethodSeparators).empty());
}

TEST(Text, ContainsIgnoringCaseFoldsFullUnicodeCase) {
    struct Case { std::string haystack, needle; bool expected; };
    const Case cases[] = {
        {"https://API.example.com/v1", "api.EXAMPLE", true},
        {"https://example.com", "exAmple.org", false},
        {"Straße", "STRASSE", true},
        {"Ünïcode", "üNÏ", true},
        {"café", "CAFE", false},          // accents still count
        {"abc", "", false},
        {"", "a", false},
        {"ab", "abc", false},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
        {"\xff\xfe plain", "PLAIN", true}, // ill-formed haystack
        {"plain", "\xc3", false},          // truncated needle
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.haystack + " / " + c.needle);
        EXPECT_EQ(text::containsIgnoringCase(c.haystack, c.needle), c.expected);
    }
}

TEST(Text, RangeOfIgnoringCaseReportsByteOffsetsOfFirstOccurrence) {
    using R = std::optional<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(text::rangeOfIgnoringCase("http://a.com/API/api", "api"), R({13, 16}));
    EXPECT_EQ(text::rangeOfIgnoringCase("http://a.com", "x"), R());
    EXPECT_EQ(text::rangeOfIgnoringCase("/é/Straße/x", "STRASSE"), R({4, 11}));
    EXPECT_EQ(text::rangeOfIgnoringCase("/ÄB/", "äb"), R({1, 4}));
}

TEST(Text, CaseConversionAndCategories) {
    EXPECT_EQ(text::uppercased("get"), "GET");
    EXPECT_EQ(text::uppercased("straße"), "STRASSE");
    EXPECT_EQ(text::lowercased("ÄBC"), "äbc");
    EXPECT_TRUE(text::startsWithIgnoringASCIICase("METHOD://get", "method://"));
    EXPECT_EQ(text::generalCategory(U'A'), "Lu");
    EXPECT_EQ(text::generalCategory(U'\u0301'), "Mn");
    EXPECT_EQ(text::generalCategory(U'٣'), "Nd");
    EXPECT_EQ(text::generalCategory(U' '), "Zs");
    for (char32_t c : std::u32string(U"aZ9é中\u0301٣Ⅻ")) EXPECT_TRUE(text::isLetterMarkOrNumber(c)) << int(c);
    for (char32_t c : std::u32string(U" :/()\"\uFFFD\u200B")) EXPECT_FALSE(text::isLetterMarkOrNumber(c)) << int(c);
}

TEST(Text, DecodesIllFormedUTF8AsReplacementCharacters) {
    const std::string inputs[] = {"\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\xffz"};
    for (const auto& input : inputs) {
        const auto decoded = text::decodeUTF8(input);
        EXPECT_FALSE(decoded.empty());
        EXPECT_NE(decoded.find(U'\uFFFD'), std::u32string::npos);
        EXPECT_EQ(text::decodeUTF8(text::encodeUTF8(decoded)), decoded);
    }
    EXPECT_EQ(text::decodeUTF8("a\xffz"), U"a\uFFFDz");
}

TEST(Text, FindsTheFirstInvalidUTF8Byte) {
    struct Case {
        std::string bytes;
        std::optional<size_t> offset;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"plain", std::nullopt},
        {"\xe4\xb8\xad\xf0\x9f\x98\x80", std::nullopt},  // 3 and 4 bytes, the last one ending the text
        {"\xf4\x8f\xbf\xbf", std::nullopt},                // U+10FFFF
        {"ab\x80", 2},                                       // a lone continuation byte
        {"a\xc0\xaf", 1},                                   // overlong
        {"\xe0\x80\xaf", 0},                               // overlong, 3 bytes
        {"xy\xed\xa0\x80", 2},                             // a surrogate
        {"\xf4\x90\x80\x80", 0},                          // beyond U+10FFFF
        {"ok\xe2\x82", 2},                                  // cut short at the end
        {"\xe2\x28\xa1", 0},                               // a continuation byte missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(text::firstInvalidUTF8Offset(c.bytes), c.offset);
        EXPECT_EQ(text::isValidUTF8(c.bytes), !c.offset);
    }
}

TEST(Text, CountsUserPerceivedCharacters) {
    EXPECT_EQ(text::characterCount("abc"), 3u);
    EXPECT_EQ(text::characterCount("a\r\nb"), 3u);
    EXPECT_EQ(text::characterCount("e\u0301中"), 2u);
    EXPECT_EQ(text::characterCount(""), 0u);
}

TEST(Text, LocalizedStandardOrderIsFinderLike) {
    std::vector<std::string> names = {"img-100", "file10.txt", "File1.txt", "abd", "v1.10", "file2.txt",
                                      "img-9",   "Ábc",        "file1.txt", "v1.9"};
    std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return text::localizedStandardLess(a, b); });
    EXPECT_EQ(names, (std::vector<std::string>{"Ábc", "abd", "file1.txt", "File1.txt", "file2.txt", "file10.txt",
                                               "img-9", "img-100", "v1.9", "v1.10"}));
    EXPECT_EQ(text::localizedStandardCompare("same", "same"), 0);
    EXPECT_NE(text::localizedStandardCompare("\xff", "\xfe"), 0); // ill-formed texts still order totally
}

TEST(Uuid, RandomIsVersion4AndRoundTripsInEitherCase) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    EXPECT_NE(a, b);
    const std::string s = a.string();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(s, text::uppercased(s));
    EXPECT_EQ(Uuid::parse(text::lowercased(s)), a);
    EXPECT_EQ(nlohmann::json(a), s);
    EXPECT_EQ(nlohmann::json(text::lowercased(s)).get<Uuid>(), a);
    for (const char* bad : {"", "not-a-uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8xC36C-495A-93FC-0C247A3E6E5F",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    EXPECT_THROW(nlohmann::json(42).get<Uuid>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json("nope").get<Uuid>(), nlohmann::json::exception);
}

TEST(Text, ASCIISearchFindsCandidatesInEitherCase) {
    using R = std::optional<std::pair<std::size_t, std::size_t>>;
    struct Case { std::string haystack, needle; R expected; };
    const Case cases[] = {
        {"aaab", "aab", R({1, 4})},
        {"xAxaB", "ab", R({3, 5})},
        {"XaXAb", "ab", R({3, 5})},
        {"/API", "/api", R({0, 4})},
        {"abc", "abc", R({0, 3})},
        {"abc", "bcd", R()},
        {"ab", "b", R({1, 2})},
        {"123-456", "3-4", R({2, 5})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.haystack + " / " + c.needle);
        EXPECT_EQ(text::rangeOfIgnoringCase(c.haystack, c.needle), c.expected);
        EXPECT_EQ(text::containsIgnoringCase(c.haystack, c.needle), c.expected.has_value());
    }
}

TEST(Text, ASCIIDetectionAndViewsAcrossWordBoundaries) {
    for (std::size_t length = 0; length < 20; ++length) {
        std::string s(length, 'a');
        EXPECT_TRUE(text::isASCII(s));
        for (std::size_t at = 0; at < length; ++at) {
            std::string t = s;
            t[at] = '\x80';
            EXPECT_FALSE(text::isASCII(t)) << length << " " << at;
        }
    }
    EXPECT_EQ(text::trimmedView(" \u3000x\u3000 "), "x");
    EXPECT_EQ(text::trimmedView("é \n"), "é");
    EXPECT_EQ(text::tokenViews(" a ,, b\u3000，c", text::kMethodSeparators),
              (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_EQ(text::splitLineViews("a\r\nb"), (std::vector<std::string_view>{"a", "", "b"}));
}
