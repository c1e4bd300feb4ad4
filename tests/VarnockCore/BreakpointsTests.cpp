/*
 * Tests for breakpoint rules and the breakpoint switch, from matching a single URL up to storing
 * them in the configuration repository. The first tests exercise a rule's matching and the
 * normalisation that trims and drops drafts, and that refuses text, ids, counts, timeouts or JSON
 * out of bounds. A fixture then builds a repository in an isolated home, and a round-trip test
 * stores, exports and imports rules by replace and by merge. The last test checks that the
 * three-way edit merge combines a change to the switch with a change to the rules.
 */
#include "VarnockCore/Breakpoints.hpp"
#include "VarnockCore/QuorvelConfigurationMerge.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

using namespace quorvel;
using nlohmann::json;

namespace {

TEST(BreakpointsTests, RulesMatchURLTextMethodsAndStage) {
    // Padding, upper case and a spaced, lower-case method list are given on purpose; the cases
    // below match "/api/users" and "GET" against them, so matching trims the text and ignores case
    // on both.
    BreakpointRule rule{.urlContains = " /API/users ", .methods = "get, post", .stage = BreakpointStage::request};
    struct Case {
        const char* url;
        const char* method;
        BreakpointStage stage;
        bool expected;
    } cases[] = {
        {"http://a.test/api/users?x=1", "GET", BreakpointStage::request, true},
        {"http://a.test/api/users", "post", BreakpointStage::request, true},
        {"http://a.test/api/users", "DELETE", BreakpointStage::request, false},
        {"http://a.test/api/users", "GET", BreakpointStage::response, false},
        {"http://a.test/api/orders", "GET", BreakpointStage::request, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.method);
        EXPECT_EQ(rule.matches(c.url, c.method, c.stage), c.expected);
    }
    // Stage "both" lets a request-stage rule also stop responses.
    rule.stage = BreakpointStage::both;
    EXPECT_TRUE(rule.matches("http://a.test/api/users", "GET", BreakpointStage::response));
    // With no methods listed, any method matches, DELETE included.
    rule.methods.clear();
    EXPECT_TRUE(rule.matches("http://a.test/api/users", "DELETE", BreakpointStage::request));
    // A disabled rule never matches, even on a URL and method it would otherwise accept.
    rule.isEnabled = false;
    EXPECT_FALSE(rule.matches("http://a.test/api/users", "GET", BreakpointStage::request));

    const std::vector<BreakpointRule> rules{{.urlContains = "a", .methods = "", .stage = BreakpointStage::response},
                                            {.urlContains = "a", .methods = "", .stage = BreakpointStage::request}};
    // The first rule has the right text but only the response stage, so it is skipped and the
    // pointer returned is the one to rules[1], not a copy.
    EXPECT_EQ(firstBreakpointMatch(rules, "http://a.test/", "GET", BreakpointStage::request), &rules[1]);
    EXPECT_EQ(firstBreakpointMatch(rules, "http://b.test/", "GET", BreakpointStage::request), nullptr);
}

TEST(BreakpointsTests, NormalisationDropsDraftsAndRefusesWhatIsOutOfBounds) {
    // Of the four rules, the blank one and the empty one are dropped as drafts even when enabled;
    // " /api " is kept trimmed, and "x" is kept though disabled, which gives two rules.
    const auto normalised = normalizedBreakpointRules(
        {{.urlContains = "  ", .methods = ""}, {.urlContains = " /api ", .methods = ""}, {.urlContains = "", .methods = "", .isEnabled = true}, {.urlContains = "x", .methods = "", .isEnabled = false}});
    ASSERT_EQ(normalised.size(), 2u);
    EXPECT_EQ(normalised[0].urlContains, "/api");

    // One id shared by two rules, so that only the repeated-id case fails.
    const Uuid id = Uuid::random();
    struct Case {
        const char* name;
        std::vector<BreakpointRule> rules;
        const char* message;
    } cases[] = {
        {"text too long", {{.urlContains = std::string(2049, 'a'), .methods = ""}}, "过长"},
        {"control character", {{.urlContains = "a\x01", .methods = ""}}, "无效字符"},
        {"invalid UTF-8", {{.urlContains = "\xff", .methods = ""}}, "无效字符"},
        {"repeated id", {{.id = id, .urlContains = "a", .methods = ""}, {.id = id, .urlContains = "b", .methods = ""}}, "id 重复"},
        {"too many", std::vector<BreakpointRule>(kMaximumBreakpointRules + 1, BreakpointRule{.urlContains = "a", .methods = ""}), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies made by the vector constructor share one id, so each gets a fresh one here;
        // otherwise the repeated-id check could refuse the list before the count check does.
        if (std::string(c.name) == "too many")
            for (auto& rule : c.rules) rule.id = Uuid::random();
        try {
            normalizedBreakpointRules(c.rules);
            ADD_FAILURE() << "accepted";
        } catch (const BreakpointError& error) {
            // Each case expects a fragment of the error text; the "too many" case gives an empty
            // fragment, which find locates in any message, so there only the throw is checked.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // Zero and one past the maximum are both refused when the switch is on.
    for (uint32_t seconds : {0u, BreakpointSettings::maximumTimeoutSeconds + 1})
        EXPECT_THROW(normalizedBreakpointSettings({.enabled = true, .timeoutSeconds = seconds}), BreakpointError) << seconds;
    // Decoding refuses an unknown stage name, a rule without an id, and a bare string in place of
    // an object.
    for (const json& bad : {json{{"id", Uuid::random()}, {"urlContains", "a"}, {"stage", "later"}},
                            json{{"urlContains", "a"}}, json("a")})
        EXPECT_THROW(bad.get<BreakpointRule>(), std::exception) << bad.dump();
    EXPECT_THROW((json{{"timeoutSeconds", -1}}.get<BreakpointSettings>()), std::exception);
}

// A minimal import document with every required section present and empty, and no breakpoint or
// device keys.
json snapshotJSON() {
    return {{"schemaVersion", 1},    {"appIdentifier", "com.ostrevane.quorvel"},
            {"forwardRuleGroups", json::array()}, {"headerRules", json::array()},
            {"corsRules", json::array()},         {"mockRules", json::array()},
            {"sourceApps", ""}};
}

struct Fixture {
    // Declared first, so the isolated home exists before the defaults and the repository are
    // built.
    test::IsolatedHome home;
    std::shared_ptr<QuorvelDefaults> defaults = QuorvelDefaults::appDefaults();
    // The bus address points at a file in the isolated home that is never created.
    QuorvelConfigurationRepository repository{
        defaults, std::make_shared<QuorvelNotificationCenter>("unix:path=" + (home.root() / "no-bus").string())};
};

// Stored only when changed; export, replace and merge import by id, and an invalid import that writes nothing.
TEST(BreakpointsTests, RulesAndSwitchRoundTripThroughStoreExportAndImport) {
    Fixture f;
    // Saving the unchanged default configuration must not write either breakpoint key, to the
    // stored dictionary or to the export.
    f.repository.saveConfiguration(f.repository.loadConfiguration(), false);
    for (const char* key : {"breakpointRules", "breakpoints"}) {
        EXPECT_FALSE(f.defaults->dictionary().contains(key)) << key;
        EXPECT_FALSE(json::parse(f.repository.exportSnapshot()).contains(key)) << key;
    }
    EXPECT_FALSE(f.repository.loadConfiguration().breakpoints.enabled);
    // With nothing stored, the switch is off and the timeout is 300 seconds.
    EXPECT_EQ(f.repository.loadConfiguration().breakpoints.timeoutSeconds, 300u);

    const Uuid first = Uuid::random(), second = Uuid::random();
    json document = snapshotJSON();
    document["breakpointRules"] = {{{"id", first}, {"urlContains", "/api"}, {"methods", "GET"}, {"stage", "both"}, {"isEnabled", true}}};
    document["breakpoints"] = {{"enabled", true}, {"timeoutSeconds", 30}};
    f.repository.importSnapshotData(document.dump(), QuorvelConfigurationRepository::ImportMode::replace, false);
    auto configuration = f.repository.loadConfiguration();
    ASSERT_EQ(configuration.breakpointRules.size(), 1u);
    EXPECT_EQ(configuration.breakpointRules[0].stage, BreakpointStage::both);
    EXPECT_EQ(configuration.breakpoints, (BreakpointSettings{true, 30}));
    const json exported = json::parse(f.repository.exportSnapshot());
    // The export reproduces the imported rule and switch exactly, each field and value included.
    EXPECT_EQ(exported["breakpointRules"], document["breakpointRules"]);
    EXPECT_EQ(exported["breakpoints"], document["breakpoints"]);

    // Merge: an imported rule with a known id replaces it, a new one is appended; the switch
    // stays when the import leaves it out.
    json merged = snapshotJSON();
    // The first rule carries only id and urlContains, so decoding accepts a rule without methods,
    // stage or isEnabled, while the id and text stay required.
    merged["breakpointRules"] = {{{"id", first}, {"urlContains", "/v2"}}, {{"id", second}, {"urlContains", "/b"}, {"stage", "response"}}};
    f.repository.importSnapshotData(merged.dump(), QuorvelConfigurationRepository::ImportMode::merge, false);
    configuration = f.repository.loadConfiguration();
    ASSERT_EQ(configuration.breakpointRules.size(), 2u);
    // The rule with a known id is replaced in place, so it stays at index 0, and the new id is
    // appended after it.
    EXPECT_EQ(configuration.breakpointRules[0].urlContains, "/v2");
    EXPECT_EQ(configuration.breakpointRules[1].stage, BreakpointStage::response);
    EXPECT_TRUE(configuration.breakpoints.enabled);

    const std::string before = f.repository.exportSnapshot();
    for (const auto& [key, invalid] : {std::pair{"breakpoints", json{{"timeoutSeconds", 0}}},
                                       std::pair{"breakpointRules", json{{{"id", first}, {"urlContains", "a"}, {"stage", "x"}}}}}) {
        json bad = snapshotJSON();
        bad[key] = invalid;
        EXPECT_THROW(f.repository.importSnapshotData(bad.dump(), QuorvelConfigurationRepository::ImportMode::replace, false),
                     std::exception)
            << invalid.dump();
        // Each invalid import throws before anything is written, so the export stays byte for byte
        // what it was.
        EXPECT_EQ(f.repository.exportSnapshot(), before);
    }
    // A replace import without the breakpoint keys puts both back at their defaults, and defaults
    // are not stored.
    f.repository.importSnapshotData(snapshotJSON().dump(), QuorvelConfigurationRepository::ImportMode::replace, false);
    EXPECT_FALSE(f.defaults->dictionary().contains("breakpointRules"));
    EXPECT_FALSE(f.defaults->dictionary().contains("breakpoints"));
}

TEST(BreakpointsTests, EditsFromTwoSidesMergeKeyByKey) {
    ProxyConfiguration base;
    ProxyConfiguration mine = base;
    mine.breakpoints.enabled = true;
    ProxyConfiguration theirs = base;
    theirs.breakpointRules.push_back({.urlContains = "/api", .methods = ""});
    // Only mine changed the switch and only theirs changed the rules, so the merge takes each key
    // from the side that changed it.
    auto merged = mergeConfigurationEdits(base, mine, theirs);
    EXPECT_TRUE(merged.breakpoints.enabled);
    EXPECT_EQ(merged.breakpointRules, theirs.breakpointRules);
}

} // namespace
