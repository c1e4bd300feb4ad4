#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VarnockCore/ForwardRules.hpp"

using namespace quorvel;
using Kind = RequestForwardRuleError::Kind;

namespace {

// Runs the call and returns the error it throws, or nothing.
template <typename F>
std::optional<RequestForwardRuleError> errorOf(F&& f) {
    try {
        f();
    } catch (const RequestForwardRuleError& error) {
        return error;
    }
    return std::nullopt;
}

ForwardRuleEntry row(std::string match, std::string target, std::string methods = {}, std::string exclude = {}) {
    return ForwardRuleEntry(Uuid::random(), std::move(match), std::move(target), std::move(methods), std::move(exclude));
}

} // namespace

TEST(ForwardRuleError, MessagesCarryTheLineNumber) {
    EXPECT_EQ(RequestForwardRuleError::invalidLine(3).errorDescription(),
              "请求转发规则第 3 行格式无效，应为：匹配文本 目标URL。");
    EXPECT_EQ(RequestForwardRuleError::invalidTarget(12).errorDescription(),
              "请求转发规则第 12 行目标地址无效，仅支持 http/https URL。");
    EXPECT_STREQ(RequestForwardRuleError::invalidTarget(1).what(), "请求转发规则第 1 行目标地址无效，仅支持 http/https URL。");
}

TEST(ForwardTarget, ParsesHttpAndHttpsURLs) {
    struct Case { std::string input, scheme, host; uint16_t port; std::string path; };
    const Case cases[] = {
        {"http://localhost:3000", "http", "localhost", 3000, ""},
        {"https://example.com", "https", "example.com", 443, ""},
        {"http://example.com/", "http", "example.com", 80, "/"},
        {"HTTPS://Example.COM/Api", "https", "Example.COM", 443, "/Api"},
        {"Http://127.0.0.1:8080/api/v1/?q=1#frag", "http", "127.0.0.1", 8080, "/api/v1/"},
        {"http://user:secret@dev.local:9000/p", "http", "dev.local", 9000, "/p"},
        {"http://[::1]:3000/x", "http", "::1", 3000, "/x"},
        {"https://[2001:db8::7]", "https", "2001:db8::7", 443, ""},
        {"http://host:/p", "http", "host", 80, "/p"},  // empty port: the scheme's default
        {"http://host:65535", "http", "host", 65535, ""},
        {"http://host:0080", "http", "host", 80, ""},
        {"http://h/a%20b/%E4%B8%AD", "http", "h", 80, "/a%20b/%E4%B8%AD"},
        {"http://h?only=query", "http", "h", 80, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const RequestForwardTarget target(c.input, 1);
        EXPECT_EQ(target, RequestForwardTarget(c.scheme, c.host, c.port, c.path));
        EXPECT_EQ(target.usesTLS(), c.scheme == "https");
    }
}

TEST(ForwardTarget, RefusesAnythingButAbsoluteHttpURLsWithAHost) {
    const std::string cases[] = {
        "",
        "ftp://example.com/",
        "localhost:3000",
        "//example.com/path",
        "/relative",
        "http:example.com",
        "http://",
        "http:///path",
        "http://:8080/",
        "http://user@/",
        "http://host:65536",
        "http://host:99999999999999999999999",
        "http://host:-1",
        "http://host:80a",
        "http://[::1",
        "http://[not-ipv6]/",
        "http://[::1]x/",
        "http://a b/",
        "http://host/a b",
        "http://host/{id}",
        "http://host/%zz",
        "http://host/%4",
        "http://ho\xff" "st/",
        "http://例子.测试/",
        "1http://host/",
    };
    for (const auto& input : cases) {
        SCOPED_TRACE(input);
        const auto error = errorOf([&] { RequestForwardTarget(input, 7); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, RequestForwardRuleError::invalidTarget(7));
    }
}

TEST(ForwardTarget, ForwardedPathJoinsPrefixAndRelativePart) {
    struct Case { std::string prefix, relative, expected; };
    const Case cases[] = {
        {"/api/", "/users?id=1", "/api/users?id=1"},
        {"/api/", "?id=1", "/api/?id=1"},
        {"/api/", "", "/api/"},
        {"/api/", "/", "/api/"},
        {"/api", "/", "/api/"},
        {"/api", "", "/api"},
        {"/api", "/users", "/api/users"},
        {"/api", "?x", "/api?x"},
        {"/api", "users", "/api/users"},
        {"/api/", "users", "/api/users"},
        {"", "users", "/users"},
        {"", "", "/"},
        {"", "/a/b?c", "/a/b?c"},
        {"", "?q", "/?q"}, // a request target is a path: "?q" alone is refused by origins
        {"", "?users?id<1", "/?users?id<1"},
        {"", ":8080/x", "/:8080/x"},
        {"/", "//double", "//double"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + " + " + c.relative);
        EXPECT_EQ(RequestForwardTarget("http", "h", 80, c.prefix).forwardedPath(c.relative), c.expected);
    }
}

TEST(ForwardRuleEntry, SplitsMethodsAndExcludeTexts) {
    const auto entry = row("x", "y", " get,post，put\tdelete\npatch  Options ", " a b, C ,，\td\n\n");
    EXPECT_EQ(entry.methodTokens(), (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}));
    EXPECT_EQ(entry.excludeFilters(), (std::vector<std::string>{"a b", "C", "d"}));
    EXPECT_EQ(row(" \n ", "\t").trimmedMatchText(), "");
    EXPECT_EQ(row(" /api \n", " http://x\t").trimmedMatchText(), "/api");
    EXPECT_EQ(row(" /api \n", " http://x\t").trimmedTargetURL(), "http://x");
}

TEST(ForwardRuleEntry, EmptyDraftsAndRuleLines) {
    struct Case { std::string name; ForwardRuleEntry entry; bool emptyDraft; std::string line; };
    const Case cases[] = {
        {"blank", row(" ", "\n", " , ", ",\t"), true, ""},
        {"full", row(" /api ", " http://x/ ", "GET", "a, b c"), false,
         "/api http://x/ method://GET excludeFilter://a excludeFilter://b c"},
        {"methods only", row("", "", "get post"), false, "method://GET,POST"},
        {"exclude only", row("", "", "", "skip"), false, "excludeFilter://skip"},
        {"target only", row("", "http://x"), false, "http://x"},
        {"match only", row("m", ""), false, "m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.entry.isEmptyDraft(), c.emptyDraft);
        EXPECT_EQ(c.entry.whistleLine(), c.line);
    }
}

TEST(ForwardRuleEntry, ImportsOneWhistleLine) {
    struct Expected { std::string match, target, methods, exclude; };
    struct Case { std::string line; std::optional<Expected> expected; };
    const Case cases[] = {
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {"# a comment http://x", std::nullopt},
        {"  #indented comment", std::nullopt},
        {"onlyone", std::nullopt},
        {"a\thttp://x", Expected{"a", "http://x", "", ""}},
        {"  a   \t  b  ", Expected{"a", "b", "", ""}},  // the target is not validated here
        {"/api ftp://x", Expected{"/api", "ftp://x", "", ""}},
        {"/api http://localhost:3000 method://get|post methods=put", Expected{"/api", "http://localhost:3000", "GET, POST, PUT", ""}},
        {"a b METHODS://Get,，delete Method=patch", Expected{"a", "b", "GET, DELETE, PATCH", ""}},
        {"a b method:// method= methods=|,", Expected{"a", "b", "", ""}},
        {"a b excludeFilter://one excludeFilter://Two", Expected{"a", "b", "", "one, Two"}},
        {"a b ExcludeFilter://no excludeFilter://", Expected{"a", "b", "", ""}},
        {"a b #comment method://get excludeFilter://x other", Expected{"a", "b", "GET", "x"}},
        {"a b methodx://get", Expected{"a", "b", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto entry = ForwardRuleEntry::importedEntry(c.line);
        ASSERT_EQ(entry.has_value(), c.expected.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->matchText, c.expected->match);
        EXPECT_EQ(entry->targetURL, c.expected->target);
        EXPECT_EQ(entry->methods, c.expected->methods);
        EXPECT_EQ(entry->excludeFilter, c.expected->exclude);
        EXPECT_EQ(ForwardRuleEntry::fromLegacyLine(c.line)->matchText, entry->matchText);
    }
    EXPECT_NE(ForwardRuleEntry::importedEntry("a b")->id, ForwardRuleEntry::importedEntry("a b")->id);
}

TEST(ForwardRuleEntry, PastedTextRecordsSkippedLineNumbers) {
    // CR LF counts as two breaks here: lines 1 "a…", 2 "", 3 "b", 4 "", 5 "# c", …
    const std::string pasted =
        "a http://x\r\nb\r\n# c\r\n\r\nd ftp://y\ne http://z/p method=get\u2028f http://[::1\u2029  \ng";
    const auto result = ForwardRuleEntry::importResult(pasted);
    ASSERT_EQ(result.entries.size(), 2u);
    EXPECT_EQ(result.entries[0].matchText, "a");
    EXPECT_EQ(result.entries[1].matchText, "e");
    EXPECT_EQ(result.entries[1].methods, "GET");
    EXPECT_EQ(result.skippedLineNumbers, (std::vector<int>{3, 9, 11, 13}));
    EXPECT_EQ(result.skippedCount(), 4u);
    EXPECT_EQ(ForwardRuleEntry::importedEntries(pasted).size(), 2u);

    const auto empty = ForwardRuleEntry::importResult("");
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_TRUE(empty.skippedLineNumbers.empty());
}

TEST(ForwardRule, FromRow) {
    struct Case { std::string name; ForwardRuleEntry entry; std::optional<Kind> error; };
    const Case cases[] = {
        {"target without match text", row(" ", "http://x"), Kind::invalidLine},
        {"exclude text only", row("", "", "", "skip"), Kind::invalidLine},
        {"methods only", row("", "", "GET"), Kind::invalidLine},
        {"match text without target", row("/api", " "), Kind::invalidLine},
        {"ftp target", row("/api", "ftp://x"), Kind::invalidTarget},
        {"port too large", row("/api", "http://x:70000"), Kind::invalidTarget},
        {"fine", row(" /api\n", " http://x:1/p ", "get post", "a,b"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = errorOf([&] { RequestForwardRule::fromEntry(c.entry, 4); });
        EXPECT_EQ(error.has_value(), c.error.has_value());
        if (error && c.error) {
            EXPECT_EQ(*error, RequestForwardRuleError(*c.error, 4));
        }
    }
    EXPECT_FALSE(RequestForwardRule::fromEntry(row(" ", "\n", ",", "\t"), 1).has_value());
    const auto rule = RequestForwardRule::fromEntry(row(" /api\n", " http://x:1/p ", "get post", "a,b"), 4);
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(*rule, (RequestForwardRule{"/api", RequestForwardTarget("http", "x", 1, "/p"), {"GET", "POST"}, {"a", "b"}, 4}));
}

TEST(ForwardRule, FromLegacyLine) {
    struct Case { std::string line; std::optional<Kind> error; bool hasRule; };
    const Case cases[] = {
        {"", std::nullopt, false},
        {"  # comment", std::nullopt, false},
        {"single", Kind::invalidLine, false},
        {"a ftp://x", Kind::invalidTarget, false},
        {"a http://x", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<RequestForwardRule> rule;
        const auto error = errorOf([&] { rule = RequestForwardRule::fromLine(c.line, 9); });
        EXPECT_EQ(error.has_value(), c.error.has_value());
        if (error && c.error) {
            EXPECT_EQ(*error, RequestForwardRuleError(*c.error, 9));
        }
        EXPECT_EQ(rule.has_value(), c.hasRule);
    }
    // Method filters are not read from this form; exclude texts are (case-sensitive prefix).
    const auto rule = RequestForwardRule::fromLine(" /api\thttp://x method://get excludeFilter://a ExcludeFilter://b excludeFilter:// ", 2);
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(*rule, (RequestForwardRule{"/api", RequestForwardTarget("http", "x", 80, ""), {}, {"a"}, 2}));
}

TEST(ForwardRuleGroup, ParsesRowsOrElseTheText) {
    struct Case { std::string name; ForwardRuleGroup group; std::optional<RequestForwardRuleError> error; std::size_t count; };
    const Case cases[] = {
        // Empty drafts are not counted: the broken row is the second filled one.
        {"rows numbered among filled rows",
         ForwardRuleGroup(Uuid::random(), "g", "", std::vector{row("", ""), row("a", "http://x"), row(" ", " "), row("b", "ftp://y")}),
         RequestForwardRuleError::invalidTarget(2), 0},
        {"rows win over text",
         ForwardRuleGroup(Uuid::random(), "g", "broken", std::vector{row("a", "http://x"), row("b", "https://y")}),
         std::nullopt, 2},
        // Empty lines are neither kept nor counted; a blank line of spaces is counted.
        {"text lines", ForwardRuleGroup(Uuid::random(), "g", "a http://x\r\n\r\n   \n# c\nb ftp://y", std::vector<ForwardRuleEntry>{}),
         RequestForwardRuleError::invalidTarget(4), 0},
        {"text single token", ForwardRuleGroup(Uuid::random(), "g", "\n\nonly", std::vector{row("", "")}),
         RequestForwardRuleError::invalidLine(1), 0},
        {"text fine", ForwardRuleGroup(Uuid::random(), "g", "a http://x\n# c\nb http://y/z", std::vector<ForwardRuleEntry>{}),
         std::nullopt, 2},
        {"nothing", ForwardRuleGroup(Uuid::random(), "g", "  ", std::vector<ForwardRuleEntry>{}), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RequestForwardRule> rules;
        const auto error = errorOf([&] { rules = c.group.parsedRules(); });
        EXPECT_EQ(error, c.error);
        if (!error) {
            EXPECT_EQ(rules.size(), c.count);
        }
    }
}

TEST(ForwardRuleGroup, TextRulesIgnoreMethodFilters) {
    const ForwardRuleGroup group(Uuid::random(), "g", "/api http://x method://post", std::vector{row(" ", "")});
    const auto rules = group.parsedRules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_TRUE(rules[0].methods.empty());
    EXPECT_TRUE(rules[0].matches("http://h/api", "GET"));
}

TEST(ForwardRuleGroup, DerivesRowsFromTextWhenNoneAreGiven) {
    const ForwardRuleGroup group(Uuid::random(), "g", "a http://x method://get\r\n\r\nsingle\r\nb ftp://y excludeFilter://z");
    ASSERT_EQ(group.rules.size(), 2u);
    EXPECT_EQ(group.rules[0].methods, "GET");
    EXPECT_EQ(group.rules[1].targetURL, "ftp://y");  // not validated here
    EXPECT_EQ(group.rules[1].excludeFilter, "z");
    EXPECT_TRUE(ForwardRuleGroup(Uuid::random(), "g", "x http://y", std::vector<ForwardRuleEntry>{}).rules.empty());
}

TEST(ForwardRuleGroup, DraftsNamesAndTextMirror) {
    const ForwardRuleGroup drafts(Uuid::random(), "  Name \n", " \n ", std::vector{row(" ", ""), row("", "\t")});
    EXPECT_TRUE(drafts.isEmptyDraft());
    EXPECT_EQ(drafts.trimmedName(), "Name");
    EXPECT_EQ(drafts.normalizedRulesText(), "");

    const ForwardRuleGroup textOnly(Uuid::random(), "", "\n a http://x \n", std::vector{row(" ", "")});
    EXPECT_FALSE(textOnly.isEmptyDraft());
    EXPECT_EQ(textOnly.normalizedRulesText(), "a http://x");

    const ForwardRuleGroup rows(Uuid::random(), "", "old text",
                                std::vector{row(" a ", "http://x", "GET", "p, q"), row("", ""), row("b", " https://y/ ")});
    EXPECT_FALSE(rows.isEmptyDraft());
    EXPECT_EQ(rows.normalizedRulesText(), "a http://x method://GET excludeFilter://p excludeFilter://q\nb https://y/");
}

TEST(ForwardRuleGroup, TheTextMirrorImportsBackToTheSameRules) {
    // Methods in every accepted spelling, excludes, full-width separators, a row without limits.
    const ForwardRuleGroup group(Uuid::random(), "g", "",
                                 std::vector{row(" /api ", "http://127.0.0.1:3000/v1", "get, Post\tdelete", "/health，/metrics"),
                                             row("", ""),
                                             row("example.test/static", "https://cdn.local/", "", "remoteEntry.js"),
                                             row("/upload", "http://localhost:4000", "PUT")});
    const auto imported = ForwardRuleEntry::importResult(group.normalizedRulesText());
    EXPECT_TRUE(imported.skippedLineNumbers.empty());
    const ForwardRuleGroup copy(Uuid::random(), "copy", "", imported.entries);
    EXPECT_EQ(copy.parsedRules(), group.parsedRules());
    // And the copy's own text is the same text again.
    EXPECT_EQ(copy.normalizedRulesText(), group.normalizedRulesText());
    ASSERT_EQ(imported.entries.size(), 3u);
    EXPECT_EQ(imported.entries[0].methodTokens(), (std::vector<std::string>{"GET", "POST", "DELETE"}));
    EXPECT_EQ(imported.entries[2].methods, "PUT");
}

TEST(ForwardRules, BadInputNeverCrashes) {
    const std::string invalidUTF8 = "\xff\xfe /a\xc3 http://x/\xe4\xb8 excludeFilter://\x80\n\xed\xa0\x80 h";
    const std::string hugeToken(1 << 18, 'a');
    const std::string hugeLine = hugeToken + " http://x/" + hugeToken + " " + std::string(1 << 16, '\t') + "method://get";
    for (const std::string& input : {invalidUTF8, hugeLine, std::string(), std::string(1 << 16, '\n'), std::string("\0\0", 2)}) {
        (void)ForwardRuleEntry::importResult(input);
        (void)ForwardRuleGroup(Uuid::random(), input, input).normalizedRulesText();
        (void)errorOf([&] { (void)RequestForwardRule::fromLine(input, 1); });
        (void)errorOf([&] { RequestForwardTarget(input, 1); });
        (void)RequestForwardTarget("http", "h", 80, input).forwardedPath(input);
        (void)row(input, input, input, input).whistleLine();
        (void)errorOf([&] { (void)firstForwardMatch({ForwardRuleGroup(Uuid::random(), "g", input)}, input, input); });
    }
    const auto big = ForwardRuleEntry::importedEntry(hugeLine);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->methods, "GET");
    EXPECT_EQ(big->matchText.size(), hugeToken.size());
}
