/*
 * Checks mergeConfigurationEdits, a three-way merge of a base ProxyConfiguration with the app's
 * edited copy (mine) and the store's current copy (theirs). The helpers give every rule a fresh
 * random id, so rules are matched by id, never by their text. The cases cover mock rules, CORS
 * rules, the source app selection, and forwarding entries inside one group, including field-level
 * merges within a single rule.
 */
#include "VarnockCore/QuorvelConfigurationMerge.hpp"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// Each call draws a new id, so two calls with the same URL still make two distinct rules.
MockRule mock(const std::string& url, const std::string& status = "200") {
    MockRule rule;
    rule.id = Uuid::random();
    rule.urlContains = url;
    rule.statusCodeText = status;
    rule.responseBody = "{}";
    rule.isEnabled = true;
    return rule;
}

CORSRule cors(const std::string& url) {
    CORSRule rule;
    rule.id = Uuid::random();
    rule.urlContains = url;
    rule.isEnabled = true;
    return rule;
}

ProxyConfiguration withRules(std::vector<MockRule> mocks, std::vector<CORSRule> corsRules = {}, std::string apps = "") {
    ProxyConfiguration configuration;
    configuration.mockRules = std::move(mocks);
    configuration.cors.rules = std::move(corsRules);
    configuration.sourceApps = std::move(apps);
    return configuration;
}

} // namespace

// The app's copy (mine) is older than the store (theirs), which quorvelctl changed meanwhile.
TEST(QuorvelConfigurationMerge, KeepsTheStoresChangesAndLaysTheEditOnTop) {
    // Every case starts from this base of rules a and b with the selection "firefox".
    const MockRule a = mock("a.test");
    const MockRule b = mock("b.test");
    const ProxyConfiguration base = withRules({a, b}, {}, "firefox");

    struct Case {
        const char* name;
        ProxyConfiguration mine;
        ProxyConfiguration theirs;
        ProxyConfiguration expected;
    };
    // aTyped and aStatus change different fields of the same rule id, and aBoth is the expected
    // field-level result of taking both edits.
    MockRule aTyped = a;
    aTyped.urlContains = "a.test/typed";
    MockRule aStatus = a;
    aStatus.statusCodeText = "404";
    MockRule aBoth = aTyped;
    aBoth.statusCodeText = "404";
    const MockRule added = mock("new.test");
    const CORSRule cliCors = cors("cli.test");
    // Traced from the expectations: a deletion on this side wins over an edit there, while a rule
    // edited here but deleted there is kept and appended after theirs (b, then aTyped). For the
    // selection, whichever side moved away from base wins.
    const Case cases[] = {
        {"field edit beside a CLI rule", withRules({aTyped, b}, {}, "firefox"), withRules({a, b}, {cliCors}, "firefox"),
         withRules({aTyped, b}, {cliCors}, "firefox")},
        {"different fields of one rule", withRules({aTyped, b}, {}, "firefox"), withRules({aStatus, b}, {}, "firefox"),
         withRules({aBoth, b}, {}, "firefox")},
        {"both added", withRules({a, b, added}, {}, "firefox"), withRules({a, b}, {cliCors}, "firefox"),
         withRules({a, b, added}, {cliCors}, "firefox")},
        {"deleted here, edited there", withRules({b}, {}, "firefox"), withRules({aStatus, b}, {}, "firefox"),
         withRules({b}, {}, "firefox")},
        {"edited here, deleted there: the typing stays", withRules({aTyped, b}, {}, "firefox"),
         withRules({b}, {}, "firefox"), withRules({b, aTyped}, {}, "firefox")},
        {"unchanged here, deleted there", withRules({a, b}, {}, "firefox"), withRules({b}, {}, "firefox"),
         withRules({b}, {}, "firefox")},
        {"selection changed here", withRules({a, b}, {}, "chromium"), withRules({a}, {}, "firefox"),
         withRules({a}, {}, "chromium")},
        {"selection changed there", withRules({a, b, added}, {}, "firefox"), withRules({a, b}, {}, ""),
         withRules({a, b, added}, {}, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyConfiguration merged = mergeConfigurationEdits(base, c.mine, c.theirs);
        // The three parts are compared separately, so a failure shows which part diverged.
        EXPECT_EQ(merged.mockRules, c.expected.mockRules);
        EXPECT_EQ(merged.cors.rules, c.expected.cors.rules);
        EXPECT_EQ(merged.sourceApps, c.expected.sourceApps);
    }
}

// Mine retargets the group's first entry, while theirs appends a second entry and renames the
// group. The merge must keep all three changes inside the one group.
TEST(QuorvelConfigurationMerge, MergesForwardingEntriesInsideAGroup) {
    ForwardRuleEntry first;
    first.matchText = "one.test";
    first.targetURL = "http://127.0.0.1:3000";
    ForwardRuleGroup group(Uuid::random(), "转发规则 1", "", std::vector<ForwardRuleEntry>{first}, true);
    ProxyConfiguration base;
    base.forwardRuleGroups = {group};

    ProxyConfiguration mine = base;
    mine.forwardRuleGroups[0].rules[0].targetURL = "http://127.0.0.1:4000";
    ProxyConfiguration theirs = base;
    ForwardRuleEntry second;
    second.matchText = "two.test";
    second.targetURL = "http://127.0.0.1:5000";
    theirs.forwardRuleGroups[0].rules.push_back(second);
    theirs.forwardRuleGroups[0].name = "renamed";

    const ProxyConfiguration merged = mergeConfigurationEdits(base, mine, theirs);
    ASSERT_EQ(merged.forwardRuleGroups.size(), 1u);
    const ForwardRuleGroup& result = merged.forwardRuleGroups[0];
    EXPECT_EQ(result.name, "renamed");
    ASSERT_EQ(result.rules.size(), 2u);
    // The edited entry stays in place at index 0 and the store's new entry follows it.
    EXPECT_EQ(result.rules[0].targetURL, "http://127.0.0.1:4000");
    EXPECT_EQ(result.rules[1].matchText, "two.test");
}
