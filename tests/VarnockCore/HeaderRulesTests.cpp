#include <gtest/gtest.h>

#include "VarnockCore/HeaderRules.hpp"

using namespace quorvel;
using nlohmann::json;
using Kind = HeaderParser::HeaderParserError::Kind;

namespace {

HTTPHeader rule(std::string text, HeaderMatchRules rules = {}, bool enabled = true) {
    return HTTPHeader(Uuid::random(), "", "", std::move(text), HeaderInjectionStage::request, enabled, std::move(rules));
}

} // namespace

TEST(HeaderParser, ParsesFieldsAndSkipsBlankAndCommentLines) {
    struct Case { const char* name; std::string text; std::vector<HTTPHeaderField> expected; };
    const Case cases[] = {
        {"empty", "", {}},
        {"only comments", "# one\n\n  # two\r\n", {}},
        {"simple", "X-A: 1", {{"X-A", "1"}}},
        {"value keeps later colons", "Authorization: Bearer abc:def", {{"Authorization", "Bearer abc:def"}}},
        {"empty value", "X-Empty:", {{"X-Empty", ""}}},
        {"trims around colon", "  X-A \t:\t 1 2  \r\nX-B:2", {{"X-A", "1 2"}, {"X-B", "2"}}},
        {"unicode name", "X-名前: ü", {{"X-名前", "ü"}}},
        {"token symbols", "!#$%&'*+-.^_`|~: x", {{"!#$%&'*+-.^_`|~", "x"}}},
        {"unicode line separators", "A: 1\u2028B: 2\u0085C: 3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto headers = HeaderParser::parse(c.text);
        ASSERT_EQ(headers.size(), c.expected.size());
        for (std::size_t i = 0; i < headers.size(); ++i) {
            EXPECT_EQ(headers[i].name, c.expected[i].name);
            EXPECT_EQ(headers[i].value, c.expected[i].value);
            EXPECT_EQ(headers[i].headersText, HTTPHeader::defaultHeadersText(c.expected[i].name, c.expected[i].value));
            EXPECT_EQ(headers[i].stage, HeaderInjectionStage::request);
            EXPECT_TRUE(headers[i].isEnabled);
            EXPECT_EQ(headers[i].rules, HeaderMatchRules{});
        }
        EXPECT_EQ(rule(c.text).parsedHeaderFields(), c.expected);
    }
    EXPECT_EQ(HeaderParser::parse("X-Empty:")[0].headersText, "X-Empty: ");
}

TEST(HeaderParser, ReportsFirstBadLineWithExactMessage) {
    struct Case { const char* name; std::string text; Kind kind; int line; std::string badName; std::string message; };
    const Case cases[] = {
        {"CR and LF each end a line", "X-A: 1\r\nno colon here", Kind::malformedLine, 3, "",
         "第 3 行请求头需要使用 `Name: Value` 格式。"},
        {"comments and blanks are counted", "# c\n\nX-A: 1\nbad", Kind::malformedLine, 4, "",
         "第 4 行请求头需要使用 `Name: Value` 格式。"},
        {"full-width colon", "X-A：1", Kind::malformedLine, 1, "", "第 1 行请求头需要使用 `Name: Value` 格式。"},
        {"space in name", "  Bad Name : x\nalso bad", Kind::invalidName, 1, "Bad Name",
         "第 1 行请求头名称 `Bad Name` 不符合 HTTP token 规则。"},
        {"empty name", "X-A: 1\n: value", Kind::invalidName, 2, "", "第 2 行请求头名称 `` 不符合 HTTP token 规则。"},
        {"slash in name", "a/b: 1", Kind::invalidName, 1, "a/b", "第 1 行请求头名称 `a/b` 不符合 HTTP token 规则。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            HeaderParser::parse(c.text);
            ADD_FAILURE() << "no error";
        } catch (const HeaderParser::HeaderParserError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.lineNumber(), c.line);
            EXPECT_EQ(error.name(), c.badName);
            EXPECT_EQ(error.errorDescription(), c.message);
            EXPECT_STREQ(error.what(), c.message.c_str());
        }
        EXPECT_THROW(rule(c.text).parsedHeaderFields(), HeaderParser::HeaderParserError);
        EXPECT_FALSE(rule(c.text).parsedHeaderFieldsIfValid());
    }
}

TEST(HeaderParser, ValidatesNamesOverUnicodeCategories) {
    for (const char* good : {"X-Test", "x_1", "Ünïcode", "名前", "e\u0301", "٣", "~"})
        EXPECT_TRUE(HeaderParser::isValidHeaderName(good)) << good;
    for (const char* bad : {"", "a b", "a:b", "a/b", "(a)", "\"a\"", "a\xff", "a\u200B", "a@b", "a,b"})
        EXPECT_FALSE(HeaderParser::isValidHeaderName(bad)) << bad;
}

TEST(HeaderParser, SurvivesHugeAndIllFormedInput) {
    const std::string huge = "X-Big: " + std::string(2'000'000, 'a');
    const auto headers = HeaderParser::parse(huge);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].value.size(), 2'000'000u);
    EXPECT_THROW(HeaderParser::parse(std::string(1'000'000, '\xff')), HeaderParser::HeaderParserError);
    EXPECT_EQ(HeaderParser::parse("X-A: \xff\xfe")[0].value, "\xff\xfe");
}

TEST(HTTPHeader, BuildsTheSingleFieldTextFromNameAndValue) {
    struct Case { std::string name, value, expected; };
    const Case cases[] = {
        {"X-Quorvel", "macOS", "X-Quorvel: macOS"},
        {" X-A \n", " a\r\nb\tc ", "X-A: a  b c"},
        {"X-Empty", "", "X-Empty: "},
        {"", " v ", ": v"},
        {" ", "\r\n\t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "|" + c.value);
        EXPECT_EQ(HTTPHeader::defaultHeadersText(c.name, c.value), c.expected);
        EXPECT_EQ(HTTPHeader(Uuid::random(), c.name, c.value).headersText, c.expected);
    }
    const HTTPHeader explicitText(Uuid::random(), "A", "1", std::string("  B: 2\n"));
    EXPECT_EQ(explicitText.headersText, "  B: 2\n");
    EXPECT_EQ(explicitText.serialized(), "B: 2");
    EXPECT_EQ(explicitText.normalizedHeadersText(), "B: 2");
    EXPECT_FALSE(explicitText.isEmptyDraft());
    EXPECT_TRUE(rule(" \n\t").isEmptyDraft());
    EXPECT_EQ(HTTPHeader(Uuid::random(), " A\n", "\t1 ").trimmedName(), "A");
    EXPECT_EQ(HTTPHeader(Uuid::random(), " A\n", "\t1 ").trimmedValue(), "1");
}

TEST(HTTPHeader, AppliesWhenEnabledParsedNonEmptyAndMatching) {
    const HeaderMatchContext post{"https://api.example.com/v1/users?id=1", "POST", "Safari"};
    const HeaderMatchContext head{"https://api.example.com/v1/users", "head", std::nullopt};
    struct Case { const char* name; HTTPHeader header; bool appliesToPost, appliesToHead; };
    const Case cases[] = {
        {"unconditioned", rule("X-A: 1"), true, true},
        {"disabled", rule("X-A: 1", {}, false), false, false},
        {"comment-only text", rule("# X-A: 1\n\n"), false, false},
        {"broken text", rule("X-A: 1\nbroken"), false, false},
        {"lower-case methods list", rule("X-A: 1", {"", "get, post", ""}), true, false},
        {"GET only", rule("X-A: 1", {"", "GET", ""}), false, false},
        {"full-width comma and tab", rule("X-A: 1", {"", "put，HEAD\tpatch", ""}), false, true},
        {"upper-case url condition", rule("X-A: 1", {"  API.EXAMPLE.COM/V1 ", "", ""}), true, true},
        {"url condition not met", rule("X-A: 1", {"/v2", "", ""}), false, false},
        {"source apps are ignored", rule("X-A: 1", {"", "", "Firefox"}), true, true},
        {"blank conditions", rule("X-A: 1", {" \n", "\t ,", ""}), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.header.applies(post), c.appliesToPost);
        EXPECT_EQ(c.header.applies(head), c.appliesToHead);
    }
}

TEST(HeaderMatchRules, SummarisesTheSetConditions) {
    struct Case { HeaderMatchRules rules; int count; std::optional<std::string> summary; };
    const Case cases[] = {
        {{"", "", "Safari"}, 0, std::nullopt},
        {{" /api ", "", ""}, 1, "已设置 1 个自定义规则：URL"},
        {{"", "GET", ""}, 1, "已设置 1 个自定义规则：方法"},
        {{"/api", "GET", ""}, 2, "已设置 2 个自定义规则：URL、方法"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rules.ruleCount(), c.count);
        EXPECT_EQ(c.rules.hasRules(), c.count > 0);
        EXPECT_EQ(c.rules.summary(), c.summary);
    }
    EXPECT_EQ(HeaderMatchRules::tokens(" get,post，put\nhead\tx  "),
              (std::vector<std::string>{"get", "post", "put", "head", "x"}));
}

TEST(HTTPHeader, EqualityIgnoresTheId) {
    const HTTPHeader a(Uuid::random(), "X-A", "1");
    HTTPHeader b = a;
    b.id = Uuid::random();
    EXPECT_EQ(a, b);
    b.rules.sourceApps = "Safari";
    EXPECT_NE(a, b);
    b = a;
    b.stage = HeaderInjectionStage::response;
    EXPECT_NE(a, b);
}

TEST(HeaderInjectionStage, RawValuesAndTitles) {
    EXPECT_EQ(rawValue(HeaderInjectionStage::request), "request");
    EXPECT_EQ(rawValue(HeaderInjectionStage::response), "response");
    EXPECT_EQ(title(HeaderInjectionStage::request), "Request");
    EXPECT_EQ(title(HeaderInjectionStage::response), "Response");
    EXPECT_EQ(headerInjectionStage("response"), HeaderInjectionStage::response);
    EXPECT_EQ(headerInjectionStage("Response"), std::nullopt);
    EXPECT_EQ(allHeaderInjectionStages.size(), 2u);
}

TEST(HTTPHeaderJSON, EncodesAllKeysAndRoundTrips) {
    HTTPHeader header(Uuid::random(), "X-A", "1", std::string("X-A: 1\nX-B: 2"), HeaderInjectionStage::response, false,
                      {"/api", "GET", "Safari"});
    const json j = header;
    EXPECT_EQ(j["id"], header.id.string());
    EXPECT_EQ(j["stage"], "response");
    EXPECT_EQ(j["headersText"], "X-A: 1\nX-B: 2");
    EXPECT_EQ(j["isEnabled"], false);
    EXPECT_EQ(j["rules"], (json{{"urlContains", "/api"}, {"methods", "GET"}, {"sourceApps", "Safari"}}));
    EXPECT_EQ(j.size(), 7u);
    const auto decoded = j.get<HTTPHeader>();
    EXPECT_EQ(decoded, header);
    EXPECT_EQ(decoded.id, header.id);
}

TEST(HTTPHeaderJSON, DecodesOptionalKeysAndRejectsBadRecords) {
    const json base = {{"id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
                       {"name", " X-A "},
                       {"value", "a\nb"},
                       {"isEnabled", true},
                       {"rules", {{"urlContains", ""}, {"methods", ""}, {"sourceApps", ""}}}};
    const auto decoded = base.get<HTTPHeader>();
    EXPECT_EQ(decoded.id.string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(decoded.headersText, "X-A: a b");
    EXPECT_EQ(decoded.stage, HeaderInjectionStage::request);

    struct Bad { const char* name; json record; };
    std::vector<Bad> bad;
    for (const char* key : {"id", "name", "value", "isEnabled", "rules"}) {
        json record = base;
        record.erase(key);
        bad.push_back({key, record});
    }
    auto with = [&](const char* key, json value) {
        json record = base;
        record[key] = std::move(value);
        return record;
    };
    bad.push_back({"stage of wrong case", with("stage", "Response")});
    bad.push_back({"stage not a string", with("stage", 1)});
    bad.push_back({"headersText not a string", with("headersText", json::array())});
    bad.push_back({"isEnabled as string", with("isEnabled", "true")});
    bad.push_back({"bad uuid", with("id", "E621E1F8")});
    bad.push_back({"rules without methods", with("rules", {{"urlContains", ""}, {"sourceApps", ""}})});
    bad.push_back({"not an object", json::array({1, 2})});
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_THROW(b.record.get<HTTPHeader>(), json::exception);
    }
    // One bad record fails the whole list.
    EXPECT_THROW((json::array({base, with("stage", "nope")}).get<std::vector<HTTPHeader>>()), json::exception);
    EXPECT_EQ(json::array({base, base}).get<std::vector<HTTPHeader>>().size(), 2u);
}
