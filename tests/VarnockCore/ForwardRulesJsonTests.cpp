#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VarnockCore/ForwardRules.hpp"

using namespace quorvel;
using nlohmann::json;

namespace {
const Uuid kGroupId = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kRowId = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
} // namespace

TEST(ForwardRulesJson, WritesEveryFieldWithUpperCaseIds) {
    const ForwardRuleGroup group(kGroupId, "Dev", "/api http://x", std::vector{ForwardRuleEntry(kRowId, "/api", "http://x", "GET", "a")},
                                 false);
    const json expected = json::parse(R"({
        "id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "name": "Dev", "rulesText": "/api http://x", "isEnabled": false,
        "rules": [{"id": "7C9E6679-7425-40DE-944B-E07FC1F90AE7", "matchText": "/api", "targetURL": "http://x",
                   "methods": "GET", "excludeFilter": "a"}]})");
    EXPECT_EQ(json(group), expected);
    EXPECT_EQ(json(group).get<ForwardRuleGroup>(), group);
}

TEST(ForwardRulesJson, DecodesGroupsLeniently) {
    // Lower-case ids are read; unreadable id, name and flag fall back to their defaults.
    const auto group = json::parse(R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "rulesText": "",
                                       "rules": [], "name": 5, "isEnabled": "no"})").get<ForwardRuleGroup>();
    EXPECT_EQ(group.id, kGroupId);
    EXPECT_EQ(group.name, "请求转发");
    EXPECT_TRUE(group.isEnabled);

    const auto bare = json::object().get<ForwardRuleGroup>();
    EXPECT_EQ(bare.name, "请求转发");
    EXPECT_EQ(bare.rulesText, "");
    EXPECT_TRUE(bare.rules.empty());
    EXPECT_TRUE(bare.isEnabled);
    EXPECT_NE(bare.id, json::object().get<ForwardRuleGroup>().id);  // a new id at every decode
    EXPECT_NE(json::parse(R"({"id": "not-a-uuid"})").get<ForwardRuleGroup>().id, Uuid());
}

TEST(ForwardRulesJson, LegacyGroupWithoutRowsGetsThemFromItsText) {
    const auto group = json::parse(R"({"name": "old", "rulesText": "/api http://localhost:3000 method://get|post\n# note\n/bad ftp://x"})")
                           .get<ForwardRuleGroup>();
    ASSERT_EQ(group.rules.size(), 2u);
    EXPECT_EQ(group.rules[0].matchText, "/api");
    EXPECT_EQ(group.rules[0].methods, "GET, POST");
    EXPECT_EQ(group.rules[1].targetURL, "ftp://x");  // kept; validated only when parsed
    EXPECT_THROW(group.parsedRules(), RequestForwardRuleError);
}

TEST(ForwardRulesJson, WrongTypesForTextOrRowsFailTheGroup) {
    const char* cases[] = {
        R"({"rulesText": 3})",
        R"({"rulesText": ["a"]})",
        R"({"rules": "a http://x"})",
        R"({"rules": {}})",
        R"({"rules": [1]})",
        R"([])",
    };
    for (const char* input : cases) {
        SCOPED_TRACE(input);
        EXPECT_THROW(json::parse(input).get<ForwardRuleGroup>(), json::exception);
    }
}

TEST(ForwardRulesJson, DecodesRowsLeniently) {
    const auto entry = json::parse(R"({"id": 12, "matchText": ["x"], "targetURL": "http://x", "methods": null})")
                           .get<ForwardRuleEntry>();
    EXPECT_NE(entry.id, Uuid());
    EXPECT_EQ(entry.matchText, "");
    EXPECT_EQ(entry.targetURL, "http://x");
    EXPECT_EQ(entry.methods, "");
    EXPECT_EQ(entry.excludeFilter, "");
    const auto row = json::parse(R"({"id": "7c9e6679-7425-40de-944b-e07fc1f90ae7"})").get<ForwardRuleEntry>();
    EXPECT_EQ(row.id, kRowId);
    EXPECT_EQ(json(row)["id"], "7C9E6679-7425-40DE-944B-E07FC1F90AE7");
}
