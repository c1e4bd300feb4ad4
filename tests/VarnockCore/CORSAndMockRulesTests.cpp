/*
 * Tests for the CORS rules and the mock rules: how each one matches a URL and method, what a CORS
 * configuration answers in its response headers, how a mock reads its status code, and how both
 * kinds encode to and decode from JSON. The helper mock builds a mock rule with a fresh id and
 * blank fields unless given. The CORS tests run from single-rule matching through the older
 * single-rule constructor to the header set. The mock tests cover status parsing, method lists,
 * drafts and first-match order; the last two tests check that ids count in equality and that JSON
 * decoding refuses missing or wrongly typed keys.
 */
#include <gtest/gtest.h>

#include "VarnockCore/CORSAndMockRules.hpp"

using namespace quorvel;
using nlohmann::json;

namespace {

MockRule mock(std::string url, std::string methods = "", std::string status = "", std::string body = "",
              bool enabled = true) {
    // Field order is id, URL text, methods, status text, body, enabled.
    return MockRule{Uuid::random(), std::move(url), std::move(methods), std::move(status), std::move(body), enabled};
}

// The method and header lists the CORS response sends when a request does not name its own.
const std::string kDefaultMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
const std::string kDefaultHeaders = "Origin, Content-Type, Accept, Authorization, X-Requested-With";

} // namespace

// The URL has "/API/" in upper case while the rules are lower case, so matching ignores case;
// blank or empty rule text never matches, even when enabled.
TEST(CORSRule, MatchesEnabledNonBlankTextIgnoringCase) {
    const std::string url = "http://localhost:3000/API/users";
    struct Case { const char* name; CORSRule rule; bool expected; };
    const Case cases[] = {
        {"plain", {Uuid::random(), "/api/", true}, true},
        {"trimmed", {Uuid::random(), "  localhost:3000\n", true}, true},
        {"disabled", {Uuid::random(), "/api/", false}, false},
        {"blank", {Uuid::random(), " \t\n", true}, false},
        {"empty", {Uuid::random(), "", true}, false},
        {"absent", {Uuid::random(), "/v2/", true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rule.matches(url), c.expected);
        // A configuration holding just this one rule matches exactly when the rule does.
        EXPECT_EQ(CORSConfiguration({c.rule}).matches(url), c.expected);
    }
    EXPECT_TRUE((CORSRule{Uuid::random(), "\n", true}.isEmptyDraft()));
    EXPECT_EQ((CORSRule{Uuid::random(), " /api \n", true}.normalizedRule()), "/api");
    // An empty configuration matches nothing, and the default configuration has no rules.
    EXPECT_FALSE(CORSConfiguration().matches(url));
    EXPECT_TRUE(CORSConfiguration::defaultConfiguration().rules.empty());
}

// The older form takes a switch and one text: blank text gives no rule, otherwise one trimmed rule
// that keeps the switch as its enabled flag.
TEST(CORSConfiguration, OlderSingleRuleForm) {
    EXPECT_TRUE(CORSConfiguration(true, "  \n").rules.empty());
    const CORSConfiguration disabled(false, " /api ");
    ASSERT_EQ(disabled.rules.size(), 1u);
    EXPECT_EQ(disabled.rules[0].urlContains, "/api");
    EXPECT_FALSE(disabled.rules[0].isEnabled);
    // Each construction gives a new random id, so two identical calls are still unequal.
    EXPECT_NE(CORSConfiguration(true, "/api").rules[0].id, CORSConfiguration(true, "/api").rules[0].id);
}

// The six headers come back in one fixed order in each case, with credentials "true", a max age of
// 86400 and Vary: Origin.
TEST(CORSConfiguration, ResponseHeaderSet) {
    struct Case { const char* name; HeaderFieldPairs request; HeaderFieldPairs expected; };
    // Without an Origin field the allowed origin is "*"; with one, the first Origin field found by
    // case-insensitive name is echoed, even when empty; a preflight's requested method and headers
    // replace the default lists.
    const Case cases[] = {
        {"no origin", {{"Host", "a"}},
         {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Credentials", "true"},
          {"Access-Control-Allow-Methods", kDefaultMethods}, {"Access-Control-Allow-Headers", kDefaultHeaders},
          {"Access-Control-Max-Age", "86400"}, {"Vary", "Origin"}}},
        {"origin echoed, first field counts, name ignoring case",
         {{"origin", "http://localhost:5173"}, {"Origin", "http://other"}},
         {{"Access-Control-Allow-Origin", "http://localhost:5173"}, {"Access-Control-Allow-Credentials", "true"},
          {"Access-Control-Allow-Methods", kDefaultMethods}, {"Access-Control-Allow-Headers", kDefaultHeaders},
          {"Access-Control-Max-Age", "86400"}, {"Vary", "Origin"}}},
        {"empty origin echoed empty", {{"Origin", ""}},
         {{"Access-Control-Allow-Origin", ""}, {"Access-Control-Allow-Credentials", "true"},
          {"Access-Control-Allow-Methods", kDefaultMethods}, {"Access-Control-Allow-Headers", kDefaultHeaders},
          {"Access-Control-Max-Age", "86400"}, {"Vary", "Origin"}}},
        {"preflight asks for PATCH and two headers",
         {{"Origin", "https://app.test"}, {"ACCESS-CONTROL-REQUEST-METHOD", "PATCH"},
          {"Access-Control-Request-Headers", "X-One, X-Two"}},
         {{"Access-Control-Allow-Origin", "https://app.test"}, {"Access-Control-Allow-Credentials", "true"},
          {"Access-Control-Allow-Methods", "PATCH"}, {"Access-Control-Allow-Headers", "X-One, X-Two"},
          {"Access-Control-Max-Age", "86400"}, {"Vary", "Origin"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CORSConfiguration().responseHeaders(c.request), c.expected);
    }
}

TEST(MockRule, ReadsTheStatusCode) {
    // The text is trimmed and must be a single optional sign followed by ASCII digits that fit in
    // int64; anything else, empty text included, gives 200. So "-5" stays -5, while 20 nines
    // overflow and give 200.
    struct Case { std::string text; int64_t expected; };
    const Case cases[] = {
        {"", 200},       {" 404 ", 404},  {"\n201\t", 201}, {"+201", 201},   {"-5", -5},
        {"abc", 200},    {"404a", 200},   {"4 04", 200},    {"+", 200},      {"-", 200},
        {"+-1", 200},    {"--1", 200},    {"0x10", 200},    {"١٢", 200},    {"99999999999999999999", 200},
        {"9223372036854775807", 9223372036854775807LL},     {"404.0", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mock("/a", "", c.text).statusCode(), c.expected);
    }
}

TEST(MockRule, MatchesURLAndMethods) {
    struct Case { const char* name; MockRule rule; std::string url, method; bool expected; };
    // The method list splits on spaces, commas and the full-width comma, and both sides are
    // compared trimmed and without case, so " post " matches "get post".
    const Case cases[] = {
        {"get and post by space, GET", mock("/api", "get post"), "http://x/API/a", "GET", true},
        {"get and post by space, POST", mock("/api", "get post"), "http://x/api/a", " post ", true},
        {"get and post by space, PUT", mock("/api", "get post"), "http://x/api/a", "PUT", false},
        {"no methods: any", mock("/api"), "http://x/api/a", "DELETE", true},
        {"full-width comma", mock("/api", "PUT，patch"), "http://x/api/a", "patch", true},
        {"disabled", mock("/api", "", "", "", false), "http://x/api/a", "GET", false},
        {"blank url with body", mock("  ", "", "", "{}"), "http://x/api/a", "GET", false},
        {"url elsewhere", mock("/v2"), "http://x/api/a", "GET", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rule.matches(c.url, c.method), c.expected);
    }
    // Tokens come back trimmed and upper-cased, in list order.
    EXPECT_EQ(mock("", " get,post ").methodTokens(), (std::vector<std::string>{"GET", "POST"}));
    EXPECT_EQ(mock(" /a \n").trimmedURL(), "/a");
}

TEST(MockRule, EmptyDraftIgnoresTheStatusCode) {
    // A draft has blank URL, body and methods, where only separators count as blank; the status
    // text is not looked at, so "404" does not stop it being a draft.
    EXPECT_TRUE(mock(" ", " ,", "404", " \n").isEmptyDraft());
    EXPECT_FALSE(mock("", "", "", "{}").isEmptyDraft());
    EXPECT_FALSE(mock("", "GET").isEmptyDraft());
    EXPECT_FALSE(mock("/a").isEmptyDraft());
}

TEST(MockRule, FirstMatchInListOrderWins) {
    // The second rule wins over the third, though the third is the longer match: order decides,
    // not length.
    const std::vector<MockRule> rules = {mock("/other"), mock("/api", "", "201"), mock("/api/users/longer", "", "202")};
    const auto first = firstMockResponse(rules, "http://x/api/users/longer", "GET");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->statusCode(), 201);
    // firstMockRule returns a pointer into the given vector, and an empty list gives nullptr.
    EXPECT_EQ(firstMockRule(rules, "http://x/api/users/longer", "GET"), &rules[1]);
    EXPECT_FALSE(firstMockResponse(rules, "http://x/none", "GET"));
    EXPECT_EQ(firstMockRule({}, "http://x/", "GET"), nullptr);
}

// Equality includes the id, so rules with the same text but different ids are unequal, and so are
// configurations holding them.
TEST(CORSAndMockEquality, IdsCount) {
    const CORSRule a{Uuid::random(), "/api", true};
    CORSRule b = a;
    EXPECT_EQ(a, b);
    b.id = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_NE(CORSConfiguration({a}), CORSConfiguration({b}));
    const MockRule m = mock("/a", "GET", "200", "{}");
    MockRule n = m;
    EXPECT_EQ(m, n);
    n.id = Uuid::random();
    EXPECT_NE(m, n);
}

TEST(CORSAndMockJSON, RoundTripAndStrictDecoding) {
    const CORSConfiguration cors({CORSRule{Uuid::random(), "/api", false}});
    // A configuration encodes as {"rules": [...]}, each rule with its id as a string, its text and
    // its switch.
    const json corsJSON = cors;
    EXPECT_EQ(corsJSON["rules"][0]["id"], cors.rules[0].id.string());
    EXPECT_EQ(corsJSON["rules"][0]["urlContains"], "/api");
    EXPECT_EQ(corsJSON["rules"][0]["isEnabled"], false);
    EXPECT_EQ(corsJSON.get<CORSConfiguration>(), cors);

    const MockRule rule = mock("/a", "GET", " 404 ", " {\"x\":1} \n");
    const json mockJSON = rule;
    // A mock encodes as exactly six keys, with the status text and body kept untrimmed.
    EXPECT_EQ(mockJSON.size(), 6u);
    EXPECT_EQ(mockJSON["statusCodeText"], " 404 ");
    EXPECT_EQ(mockJSON["responseBody"], " {\"x\":1} \n");
    EXPECT_EQ(mockJSON.get<MockRule>(), rule);

    json lowerId = mockJSON;
    lowerId["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    // An id given in lower case decodes, and its string form comes back in upper case.
    EXPECT_EQ(lowerId.get<MockRule>().id.string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

    // Each of the six mock keys is required, and giving any of them an array in place of its type
    // is refused.
    for (const char* key : {"id", "urlContains", "methods", "statusCodeText", "responseBody", "isEnabled"}) {
        SCOPED_TRACE(key);
        json missing = mockJSON;
        missing.erase(key);
        EXPECT_THROW(missing.get<MockRule>(), json::exception);
        json wrongType = mockJSON;
        wrongType[key] = json::array();
        EXPECT_THROW(wrongType.get<MockRule>(), json::exception);
    }
    for (const char* key : {"id", "urlContains", "isEnabled"}) {
        SCOPED_TRACE(key);
        json missing = corsJSON["rules"][0];
        missing.erase(key);
        EXPECT_THROW(missing.get<CORSRule>(), json::exception);
    }
    // A configuration without "rules" is refused, and so is a rule whose id is not a UUID.
    EXPECT_THROW(json::object().get<CORSConfiguration>(), json::exception);
    EXPECT_THROW((json{{"rules", {{{"id", "x"}, {"urlContains", "/a"}, {"isEnabled", true}}}}}.get<CORSConfiguration>()),
                 json::exception);
}
