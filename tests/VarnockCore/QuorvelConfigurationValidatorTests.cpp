/*
 * Exercises the configuration validator through JSON snapshots built by small helpers. Each helper
 * returns one rule object with the keys its decoder needs. normalized() merges the given keys into
 * a complete snapshot through snapshotJSON, decodes it and runs normalizedSnapshot. Failure tests
 * check that the first broken enabled rule throws with the exact user message and an error kind,
 * checking groups, then headers, then mocks. Normalisation tests check trimming, dropping of blank
 * rules, derived fields, and that normalising the output a second time changes nothing. The last
 * tests cover conversion to ProxyConfiguration and strict decoding of snapshot text.
 */
#include "VarnockCore/QuorvelConfigurationValidator.hpp"

#include <gtest/gtest.h>

#include "support/TestFiles.hpp"

using namespace quorvel;
using quorvel::test::snapshotJSON;
using nlohmann::json;

namespace {

// Fixed ids keep each helper's output the same on every call, so two normalisation passes can be
// compared as whole JSON documents.
const char* const id1 = "00000000-0000-0000-0000-000000000001";
const char* const id2 = "00000000-0000-0000-0000-000000000002";

// The default name is padded so tests can see it trimmed. rulesText defaults to empty, so the rows
// decide the text mirror unless a test passes its own text.
json group(bool enabled, json rows, std::string name = "  组  ", std::string rulesText = "") {
    return {{"id", id1}, {"name", name}, {"rulesText", rulesText}, {"rules", rows}, {"isEnabled", enabled}};
}

// Methods and exclude filter default to empty, so a plain match-and-target row needs only two
// arguments.
json row(std::string match, std::string target, std::string methods = "", std::string exclude = "") {
    return {{"id", id2}, {"matchText", match}, {"targetURL", target}, {"methods", methods}, {"excludeFilter", exclude}};
}

// Name and value are set to "stale" on purpose: the validator derives them from headersText, so
// tests can see them overwritten. All three conditions default to empty.
json header(bool enabled, std::string text, json rules = {{"urlContains", ""}, {"methods", ""}, {"sourceApps", ""}}) {
    return {{"id", id1}, {"name", "stale"}, {"value", "stale"}, {"headersText", text},
            {"stage", "response"}, {"isEnabled", enabled}, {"rules", rules}};
}

// The status is passed as text so tests can feed padded, out-of-range or non-numeric values. The
// body defaults to an empty JSON object.
json mock(bool enabled, std::string url, std::string status, std::string body = "{}", std::string methods = "") {
    return {{"id", id1},          {"urlContains", url},   {"methods", methods},
            {"statusCodeText", status}, {"responseBody", body}, {"isEnabled", enabled}};
}

json cors(bool enabled, std::string url) { return {{"id", id1}, {"urlContains", url}, {"isEnabled", enabled}}; }

// Validation errors are not caught here; they reach the test as exceptions.
QuorvelConfigurationSnapshot normalized(const json& parts) {
    return QuorvelConfigurationValidator::normalizedSnapshot(snapshotJSON(parts).get<QuorvelConfigurationSnapshot>());
}

} // namespace

TEST(QuorvelConfigurationValidator, RefusesWhatCannotWorkWithTheUsersMessage) {
    struct Case {
        const char* name;
        json parts;
        std::string message;
    };
    // Each case holds only the keys under test, and the message must match word for word. Row and
    // line numbers in the messages count from 1, so the ftp row is reported as row 2. Mock status
    // text is trimmed before the 100-599 range check, so " 700 " and "99" both fail.
    const Case cases[] = {
        {"unsupported version", {{"schemaVersion", 2}}, "不支持的配置 schemaVersion：2。"},
        {"enabled row without target", {{"forwardRuleGroups", {group(true, {row("api", "")})}}},
         "请求转发规则第 1 行格式无效，应为：匹配文本 目标URL。"},
        {"enabled row with ftp target", {{"forwardRuleGroups", {group(true, {row("a", "http://x"), row("b", "ftp://x")})}}},
         "请求转发规则第 2 行目标地址无效，仅支持 http/https URL。"},
        {"enabled header with a bad name", {{"headerRules", {header(true, "Bad Name: 1")}}},
         "第 1 行请求头名称 `Bad Name` 不符合 HTTP token 规则。"},
        {"enabled header without colon", {{"headerRules", {header(true, "A: 1\r\nnope")}}},
         "第 3 行请求头需要使用 `Name: Value` 格式。"},
        {"enabled mock status 700", {{"mockRules", {mock(true, "/api", " 700 ")}}}, "MOCK 响应状态码需要是 100-599。"},
        {"enabled mock status 99", {{"mockRules", {mock(true, "/api", "99")}}}, "MOCK 响应状态码需要是 100-599。"},
        // Groups are checked before headers, headers before mocks.
        {"first failure wins",
         {{"forwardRuleGroups", {group(true, {row("api", "")})}},
          {"headerRules", {header(true, "Bad Name: 1")}},
          {"mockRules", {mock(true, "/api", "700")}}},
         "请求转发规则第 1 行格式无效，应为：匹配文本 目标URL。"},
        {"header before mock", {{"headerRules", {header(true, "Bad Name: 1")}}, {"mockRules", {mock(true, "/api", "700")}}},
         "第 1 行请求头名称 `Bad Name` 不符合 HTTP token 规则。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Catching std::runtime_error lets a case pass whichever error type is thrown; ADD_FAILURE
        // runs only if a broken enabled rule got through.
        try {
            normalized(c.parts);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(QuorvelConfigurationValidator, ErrorCasesCarryTheirKind) {
    try {
        // A mock status outside 100-599 is reported with Kind::invalidMock.
        normalized({{"mockRules", {mock(true, "/x", "700")}}});
        FAIL();
    } catch (const QuorvelConfigurationValidationError& error) {
        EXPECT_EQ(error.kind(), QuorvelConfigurationValidationError::Kind::invalidMock);
    }
    // A lone colon, a header line with no name, surfaces as the header parser's own error type
    // rather than as the validation error.
    EXPECT_THROW(normalized({{"headerRules", {header(true, ":")}}}), HeaderParser::HeaderParserError);
    // schemaVersion 0 is refused just like version 2.
    EXPECT_THROW(normalized({{"schemaVersion", 0}}), QuorvelConfigurationValidationError);
}

TEST(QuorvelConfigurationValidator, NormalisesTextsDropsBlankRowsAndIsIdempotent) {
    struct Case {
        const char* name;
        json parts;
        std::function<void(const QuorvelConfigurationSnapshot&)> check;
    };
    const Case cases[] = {
        {"foreign app identifier", {{"appIdentifier", "com.example.other"}},
         [](const auto& s) { EXPECT_EQ(s.appIdentifier, "com.ostrevane.quorvel"); }},
        {"disabled group with a broken row stays, mirrored",
         {{"forwardRuleGroups", {group(false, {row("  api  ", "", " get "), row("", "")})}}},
         [](const auto& s) {
             // The group is disabled, so its broken row is not validated. Its texts are still
             // trimmed and methods lower-cased on the row.
             ASSERT_EQ(s.forwardRuleGroups.size(), 1u);
             const auto& g = s.forwardRuleGroups[0];
             EXPECT_EQ(g.name, "组");
             EXPECT_EQ(g.rulesText, "api method://GET") << "the text mirror keeps the row's methods";
             // The second row is blank, yet it stays because its group is kept.
             ASSERT_EQ(g.rules.size(), 2u) << "empty draft rows stay";
             EXPECT_EQ(g.rules[0].matchText, "api");
             EXPECT_EQ(g.rules[0].methods, "get");
         }},
        {"enabled group: text mirror of the rows",
         {{"forwardRuleGroups",
           {group(true, {row(" /api ", " http://127.0.0.1:3000/v1 ", "", " /api/health , /api/x ")}, "g", "stale")}}},
         [](const auto& s) {
             ASSERT_EQ(s.forwardRuleGroups.size(), 1u);
             EXPECT_EQ(s.forwardRuleGroups[0].rulesText,
                       "/api http://127.0.0.1:3000/v1 excludeFilter:///api/health excludeFilter:///api/x");
         }},
        {"group of rule text only keeps its trimmed text",
         {{"forwardRuleGroups", {group(true, json::array(), "old", "  a http://b  \n")}}},
         [](const auto& s) {
             ASSERT_EQ(s.forwardRuleGroups.size(), 1u);
             // With no rows, the group's own rulesText is kept, trimmed at both ends, instead of
             // being rebuilt.
             EXPECT_EQ(s.forwardRuleGroups[0].rulesText, "a http://b");
         }},
        {"group with a name only is dropped", {{"forwardRuleGroups", {group(true, {row("", "")}, "名字")}}},
         [](const auto& s) { EXPECT_TRUE(s.forwardRuleGroups.empty()); }},
        {"headers: blank dropped, disabled unparsable kept blank, fields derived, app condition emptied",
         {{"headerRules",
           {header(true, "  \n "), header(false, "not a header"),
            header(true, "\n# note\nX-A: 1:2\nX-B: 3\n",
                   {{"urlContains", " api "}, {"methods", " GET "}, {"sourceApps", "Safari"}}),
            header(true, "# only a comment")}}},
         [](const auto& s) {
             // Four rules go in and three come out, because the all-blank one is dropped. The
             // disabled unparsable rule keeps its text but gets an empty name and value. For the
             // enabled rule, the name and value come from the first header line, split at the
             // first colon, so "1:2" stays whole. Its conditions are trimmed and its source-apps
             // condition is emptied. The comment-only rule stays, with an empty name.
             ASSERT_EQ(s.headerRules.size(), 3u);
             EXPECT_EQ(s.headerRules[0].headersText, "not a header");
             EXPECT_EQ(s.headerRules[0].name, "");
             EXPECT_EQ(s.headerRules[0].value, "");
             EXPECT_FALSE(s.headerRules[0].isEnabled);
             // Only the leading and trailing newlines are trimmed; the comment line stays in the
             // text.
             EXPECT_EQ(s.headerRules[1].headersText, "# note\nX-A: 1:2\nX-B: 3");
             EXPECT_EQ(s.headerRules[1].name, "X-A");
             EXPECT_EQ(s.headerRules[1].value, "1:2");
             EXPECT_EQ(s.headerRules[1].stage, HeaderInjectionStage::response);
             EXPECT_EQ(s.headerRules[1].rules.urlContains, "api");
             EXPECT_EQ(s.headerRules[1].rules.methods, "GET");
             EXPECT_EQ(s.headerRules[1].rules.sourceApps, "");
             EXPECT_EQ(s.headerRules[2].name, "");
         }},
        {"mocks",
         {{"mockRules",
           {mock(false, "/a", "700"), mock(true, "/b", "abc", "  body  "), mock(true, "  ", "200", "body only"),
            mock(true, " ", " ", " ", " "), mock(false, "", "", "", ""), mock(true, " /c ", " 201 ", "", " get ")}}},
         [](const auto& s) {
             // Six mocks go in and three come out. The mocks with a blank URL are dropped even
             // when they have a body or status. The disabled "/a" keeps status 700 unvalidated.
             // Non-numeric "abc" is not an error: statusCode() gives 200 for it. "/c" is kept with
             // its URL and status trimmed and its methods trimmed and lower-cased.
             ASSERT_EQ(s.mockRules.size(), 3u);
             EXPECT_EQ(s.mockRules[0].statusCodeText, "700");
             EXPECT_EQ(s.mockRules[1].statusCode(), 200);
             EXPECT_EQ(s.mockRules[1].responseBody, "  body  ") << "the body stays as typed";
             EXPECT_EQ(s.mockRules[2].urlContains, "/c");
             EXPECT_EQ(s.mockRules[2].statusCodeText, "201");
             EXPECT_EQ(s.mockRules[2].methods, "get");
         }},
        {"cors: blank dropped even when disabled", {{"corsRules", {cors(false, "  "), cors(true, " api "), cors(false, "x")}}},
         [](const auto& s) {
             // A blank URL drops a CORS rule whether or not it is enabled. A disabled rule with a
             // URL stays, and stays disabled.
             ASSERT_EQ(s.corsRules.size(), 2u);
             EXPECT_EQ(s.corsRules[0].urlContains, "api");
             EXPECT_FALSE(s.corsRules[1].isEnabled);
         }},
        {"selection with commas becomes one name per line", {{"sourceApps", " Safari, Google Chrome，firefox\t\n\n"}},
         [](const auto& s) { EXPECT_EQ(s.sourceApps, "Safari\nGoogle Chrome\nfirefox"); }},
        {"blank selection stays empty", {{"sourceApps", " \n "}}, [](const auto& s) { EXPECT_EQ(s.sourceApps, ""); }},
    };
    // Each case runs its check on one pass, then feeds the result back through normalizedSnapshot
    // and compares the JSON forms, so a normalisation that is not idempotent fails every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto once = normalized(c.parts);
        c.check(once);
        auto twice = QuorvelConfigurationValidator::normalizedSnapshot(once);
        EXPECT_EQ(json(twice), json(once)) << "normalising twice changes nothing";
    }
}

TEST(QuorvelConfigurationValidator, EnablingABrokenDisabledGroupMakesTheNextSaveFail) {
    // A disabled group keeps its broken row. Turning it on without any other change makes the next
    // normalisation throw invalidForwardRule with the row-1 message.
    auto kept = normalized({{"forwardRuleGroups", {group(false, {row("api", "")})}}});
    ASSERT_EQ(kept.forwardRuleGroups.size(), 1u);
    kept.forwardRuleGroups[0].isEnabled = true;
    try {
        QuorvelConfigurationValidator::normalizedSnapshot(kept);
        FAIL();
    } catch (const QuorvelConfigurationValidationError& error) {
        EXPECT_EQ(error.kind(), QuorvelConfigurationValidationError::Kind::invalidForwardRule);
        EXPECT_STREQ(error.what(), "请求转发规则第 1 行格式无效，应为：匹配文本 目标URL。");
    }
}

TEST(QuorvelConfigurationValidator, NormalisedConfigurationKeepsListenPortAndResetsFixedSettings) {
    ProxyConfiguration configuration;
    configuration.listenPort = 8123;
    configuration.targetPort = 5173;
    configuration.rewriteToLocalhost = true;
    configuration.configureSystemProxy = false;
    configuration.interceptHTTPS = false;
    configuration.cors = CORSConfiguration({CORSRule{Uuid::random(), " x ", true}});
    configuration.sourceApps = "a,b";
    // listenPort survives, but targetPort comes back as 3000, rewriteToLocalhost as false, and
    // system proxy and HTTPS interception as true, whatever was passed in. The CORS URL is trimmed
    // and the comma list becomes one name per line.
    auto result = QuorvelConfigurationValidator::normalizedConfiguration(configuration);
    EXPECT_EQ(result.listenPort, 8123);
    EXPECT_EQ(result.targetPort, 3000);
    EXPECT_FALSE(result.rewriteToLocalhost);
    EXPECT_TRUE(result.configureSystemProxy);
    EXPECT_TRUE(result.interceptHTTPS);
    ASSERT_EQ(result.cors.rules.size(), 1u);
    EXPECT_EQ(result.cors.rules[0].urlContains, "x");
    EXPECT_EQ(result.sourceApps, "a\nb");
}

TEST(QuorvelConfigurationSnapshot, DecodingRequiresEveryKeyWithItsType) {
    // The default complete snapshot must decode. Each top-level key is then removed, or its type
    // swapped (a string becomes a number, anything else becomes a string), and each variant must
    // fail with QuorvelSnapshotDecodingError.
    json complete = snapshotJSON({});
    EXPECT_NO_THROW(decodeSnapshot(complete.dump()));
    for (const auto& [key, value] : complete.items()) {
        SCOPED_TRACE(key);
        json missing = complete;
        missing.erase(key);
        EXPECT_THROW(decodeSnapshot(missing.dump()), QuorvelSnapshotDecodingError);
        json wrongType = complete;
        wrongType[key] = value.is_string() ? json(5) : json("text");
        EXPECT_THROW(decodeSnapshot(wrongType.dump()), QuorvelSnapshotDecodingError);
    }
    // A number JSON cannot hold is a decoding error too, not the JSON library's own exception.
    for (std::string bad : {"", "{", "[]", "null", "{\"schemaVersion\":1.5}", "{\"schemaVersion\":1e999}"})
        EXPECT_THROW(decodeSnapshot(bad), QuorvelSnapshotDecodingError) << bad;
    // Strict rule objects inside: a mock without its status text fails the whole snapshot.
    json brokenMock = snapshotJSON({{"mockRules", {mock(true, "/x", "200")}}});
    brokenMock["mockRules"][0].erase("statusCodeText");
    EXPECT_THROW(decodeSnapshot(brokenMock.dump()), QuorvelSnapshotDecodingError);
}

TEST(QuorvelConfigurationSnapshot, ConvertsToAndFromConfiguration) {
    auto snapshot = snapshotJSON({{"corsRules", {cors(true, "api")}}, {"sourceApps", "Safari"}})
                        .get<QuorvelConfigurationSnapshot>();
    // The argument becomes listenPort and targetPort comes out as 3000. Converting back with
    // fromConfiguration must give a snapshot equal to the original.
    auto configuration = snapshot.configuration(0);
    EXPECT_EQ(configuration.listenPort, 0);
    EXPECT_EQ(configuration.targetPort, 3000);
    EXPECT_EQ(configuration.cors.rules, snapshot.corsRules);
    EXPECT_EQ(QuorvelConfigurationSnapshot::fromConfiguration(configuration), snapshot);
}
