/*
 * Tests for network throttling conditions: preset figures, which hosts are covered, normalisation
 * and its limits, and JSON coding. They also cover storage, export and import through the
 * configuration repository, and the three-way merge of edits. The repository tests use a Fixture
 * that builds an isolated home, app defaults and a repository, then feed it snapshot documents
 * built from snapshotJSON. They check that the networkConditions key is stored and exported only
 * away from the default, and that an invalid import changes nothing.
 */
#include "VarnockCore/NetworkConditions.hpp"
#include "VarnockCore/QuorvelConfigurationMerge.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

using namespace quorvel;
using nlohmann::json;

namespace {

TEST(NetworkConditionsTests, PresetsCarryTheirFiguresAndCustomItsOwn) {
    NetworkConditions conditions;
    // For each preset name, effectiveProfile returns that preset's figures: download and upload in
    // kbit/s and latency in milliseconds.
    for (const auto& [name, down, up, latency] : {std::tuple{"2G", 250u, 50u, 300u}, std::tuple{"3G", 1600u, 768u, 150u},
                                                  std::tuple{"4G", 9000u, 1500u, 60u}, std::tuple{"DSL", 2000u, 1000u, 5u}}) {
        SCOPED_TRACE(name);
        conditions.profile = name;
        EXPECT_EQ(conditions.effectiveProfile(), (NetworkProfile{name, down, up, latency}));
    }
    // With "custom", the profile takes its figures from the conditions themselves; an upload of 0
    // is accepted.
    conditions = {.enabled = true, .profile = "custom", .downloadKbps = 100, .uploadKbps = 0, .latencyMilliseconds = 20, .hosts = {}};
    EXPECT_EQ(conditions.effectiveProfile(), (NetworkProfile{"custom", 100, 0, 20}));
}

TEST(NetworkConditionsTests, CoversHostsContainingATextOnlyWhileOn) {
    // A host is covered when it contains any listed text, ignoring case. An empty list covers
    // every host, and disabled conditions cover none.
    NetworkConditions conditions{.enabled = true, .hosts = {"API.example", "cdn"}};
    EXPECT_TRUE(conditions.throttles("api.example.com"));
    EXPECT_TRUE(conditions.throttles("static-cdn.net"));
    EXPECT_FALSE(conditions.throttles("example.org"));
    conditions.hosts.clear();
    EXPECT_TRUE(conditions.throttles("example.org"));
    conditions.enabled = false;
    EXPECT_FALSE(conditions.throttles("example.org"));
}

TEST(NetworkConditionsTests, NormalisationTrimsTheHostsAndRefusesWhatIsOutOfBounds) {
    // The preset name is trimmed and case-normalised to "DSL". Hosts are trimmed, and empty and
    // repeated entries are dropped, keeping the first in order.
    NetworkConditions typed{.profile = " dsl ", .hosts = {" a.test ", "", "a.test", "b.test"}};
    const auto normalised = normalizedNetworkConditions(typed);
    EXPECT_EQ(normalised.profile, "DSL");
    EXPECT_EQ(normalised.hosts, (std::vector<std::string>{"a.test", "b.test"}));
    // Hosts split on an ASCII comma, a full-width comma and a newline, and each piece is trimmed.
    EXPECT_EQ(parseNetworkHostList("a.test, b.test，c\nd"), (std::vector<std::string>{"a.test", "b.test", "c", "d"}));

    std::vector<std::string> manyHosts;
    // One host more than maximumHosts, so the count limit is what trips.
    for (int i = 0; i <= int(NetworkConditions::maximumHosts); ++i) manyHosts.push_back("h" + std::to_string(i));
    struct Case {
        const char* name;
        NetworkConditions conditions;
        const char* message;
    } cases[] = {
        {"unknown profile", {.profile = "5G", .hosts = {}}, "2G、3G、4G、DSL 或 custom"},
        {"bandwidth too high", {.downloadKbps = NetworkConditions::maximumKbps + 1, .hosts = {}}, "kbit/s"},
        {"latency too high", {.latencyMilliseconds = 10'001, .hosts = {}}, "0-10000 毫秒"},
        {"host too long", {.hosts = {std::string(254, 'a')}}, "过长"},
        {"control character", {.hosts = {"a\tb"}}, "无效字符"},
        {"too many hosts", {.hosts = manyHosts}, "最多 64 个"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            normalizedNetworkConditions(c.conditions);
            ADD_FAILURE() << "accepted";
        } catch (const NetworkConditionsError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // Negative or fractional figures in JSON are refused too, not wrapped.
    for (const json& figure : {json(-1), json(1.5), json("100")})
        EXPECT_THROW((json{{"downloadKbps", figure}}.get<NetworkConditions>()), std::exception) << figure.dump();
}

// A bare snapshot document with empty rule lists and no networkConditions key, used as the base
// for every import below.
json snapshotJSON() {
    return {{"schemaVersion", 1},    {"appIdentifier", "com.ostrevane.quorvel"},
            {"forwardRuleGroups", json::array()}, {"headerRules", json::array()},
            {"corsRules", json::array()},         {"mockRules", json::array()},
            {"sourceApps", ""}};
}

// home is declared first, so it is constructed before appDefaults() runs and the defaults live in
// the isolated home.
struct Fixture {
    test::IsolatedHome home;
    std::shared_ptr<QuorvelDefaults> defaults = QuorvelDefaults::appDefaults();
    QuorvelConfigurationRepository repository{
        defaults, std::make_shared<QuorvelNotificationCenter>("unix:path=" + (home.root() / "no-bus").string())};
};

// Stored only when changed; export, replace and merge import, and an invalid import that writes nothing.
TEST(NetworkConditionsTests, SettingsRoundTripThroughStoreExportAndImport) {
    Fixture f;
    // Saving the configuration as loaded, still at the default, must not write the key.
    f.repository.saveConfiguration(f.repository.loadConfiguration(), false);
    EXPECT_FALSE(f.defaults->dictionary().contains("networkConditions"));
    EXPECT_FALSE(json::parse(f.repository.exportSnapshot()).contains("networkConditions"));

    json document = snapshotJSON();
    // In JSON the latency is stored under "latencyMs".
    document["networkConditions"] = {{"enabled", true},   {"profile", "custom"}, {"downloadKbps", 100},
                                     {"uploadKbps", 50},  {"latencyMs", 200},    {"hosts", {"api.test"}}};
    f.repository.importSnapshotData(document.dump(), QuorvelConfigurationRepository::ImportMode::replace, false);
    // Positional order: enabled, profile, download, upload, latency, hosts.
    const NetworkConditions expected{true, "custom", 100, 50, 200, {"api.test"}};
    EXPECT_EQ(f.repository.loadConfiguration().networkConditions, expected);
    // The export writes the object back exactly as imported.
    EXPECT_EQ(json::parse(f.repository.exportSnapshot())["networkConditions"], document["networkConditions"]);

    // A merge import without the key keeps it; with it, replaces it.
    f.repository.importSnapshotData(snapshotJSON().dump(), QuorvelConfigurationRepository::ImportMode::merge, false);
    EXPECT_EQ(f.repository.loadConfiguration().networkConditions, expected);
    json merged = snapshotJSON();
    // The merge replaces the whole value, so fields missing from this object take their defaults
    // rather than keeping the earlier 100/50/200.
    merged["networkConditions"] = {{"profile", "4G"}};
    f.repository.importSnapshotData(merged.dump(), QuorvelConfigurationRepository::ImportMode::merge, false);
    EXPECT_EQ(f.repository.loadConfiguration().networkConditions, (NetworkConditions{.profile = "4G", .hosts = {}}));

    const std::string before = f.repository.exportSnapshot();
    // A latency over the limit, an unknown profile and a non-object each make the import throw,
    // and the export is left byte-for-byte unchanged.
    for (const json& invalid : {json{{"latencyMs", 20000}}, json{{"profile", "fast"}}, json("on")}) {
        json bad = snapshotJSON();
        bad["networkConditions"] = invalid;
        EXPECT_THROW(f.repository.importSnapshotData(bad.dump(), QuorvelConfigurationRepository::ImportMode::replace, false),
                     std::runtime_error)
            << invalid.dump();
        EXPECT_EQ(f.repository.exportSnapshot(), before);
    }
    // Back at the default, the key goes again.
    f.repository.importSnapshotData(snapshotJSON().dump(), QuorvelConfigurationRepository::ImportMode::replace, false);
    EXPECT_FALSE(f.defaults->dictionary().contains("networkConditions"));
}

// Each side changes a different top-level field, and the merge keeps both changes.
TEST(NetworkConditionsTests, EditsFromTwoSidesMergeKeyByKey) {
    ProxyConfiguration base;
    ProxyConfiguration mine = base;
    mine.networkConditions.enabled = true;
    ProxyConfiguration theirs = base;
    theirs.keepClientConnectionsAlive = true;
    auto merged = mergeConfigurationEdits(base, mine, theirs);
    EXPECT_TRUE(merged.networkConditions.enabled);
    EXPECT_TRUE(merged.keepClientConnectionsAlive);
}

} // namespace
