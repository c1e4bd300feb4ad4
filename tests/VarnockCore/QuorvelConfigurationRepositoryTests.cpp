/*
 * Exercises QuorvelConfigurationRepository over an isolated defaults domain. It covers loading and
 * saving snapshots, converting older keys, per-list fallback for corrupt stored data with copies
 * of the unreadable bytes, import in replace and merge modes, sorted pretty export, reset, and
 * change notifications over a session bus. Most tests build a fresh Fixture whose notification
 * center points at a socket path that does not exist, so saves never reach a real bus. Helpers
 * write raw DefaultsData bytes for corruption tests and build full header-rule JSON with fixed ids
 * so merge order can be read back.
 */
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelConfigurationMerge.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "support/TestFiles.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

using namespace quorvel;
using quorvel::test::snapshotJSON;
using nlohmann::json;

namespace {

// The JSON overload stores the compact dump. The string overload stores the text as is, so
// malformed JSON can be planted in the store.
DefaultsData bytesOf(const json& value) {
    std::string text = value.dump();
    return DefaultsData(text.begin(), text.end());
}
DefaultsData bytesOf(const std::string& text) { return DefaultsData(text.begin(), text.end()); }

std::string fileContent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Fixed, distinct ids let tests check by id which rule ended up at which position.
const char* const idA = "0000000A-0000-0000-0000-000000000000";
const char* const idB = "0000000B-0000-0000-0000-000000000000";
const char* const idC = "0000000C-0000-0000-0000-000000000000";

// Builds a header rule carrying every key the snapshot decoder reads; only the id, text and
// enabled flag vary.
json headerRule(const char* id, const std::string& text, bool enabled = true) {
    return {{"id", id},          {"name", ""},           {"value", ""},
            {"headersText", text}, {"stage", "request"}, {"isEnabled", enabled},
            {"rules", {{"urlContains", ""}, {"methods", ""}, {"sourceApps", ""}}}};
}

/// A repository on an isolated defaults domain, posting to a bus that does not exist.
struct Fixture {
    // Members start in declaration order, so home exists before the center's bus path is built
    // from home.root().
    test::IsolatedHome home;
    std::shared_ptr<QuorvelDefaults> defaults = QuorvelDefaults::appDefaults();
    std::shared_ptr<QuorvelNotificationCenter> center =
        std::make_shared<QuorvelNotificationCenter>("unix:path=" + (home.root() / "no-bus").string());
    QuorvelConfigurationRepository repository{defaults, center};
};

} // namespace

// Older keys are converted on load. The two-line "headers" text becomes two header rules, and
// "corsURLRule" becomes one enabled CORS rule with its spaces trimmed.
TEST(QuorvelConfigurationRepository, ConvertsOlderKeysAndDropsThemAtTheFirstSave) {
    Fixture f;
    f.defaults->edit([](DefaultsDictionary& values) {
        values["headers"] = std::string("X-One: 1\nX-Two: 2");
        values["corsURLRule"] = std::string("  api.example.com  ");
        values["listenPort"] = std::int64_t(8888);
        values["targetPort"] = std::int64_t(3001);
    });
    auto loaded = f.repository.loadSnapshot();
    ASSERT_EQ(loaded.headerRules.size(), 2u);
    EXPECT_EQ(loaded.headerRules[0].headersText, "X-One: 1");
    // The second converted rule is named after its header, taking the part before the colon in
    // "X-Two: 2".
    EXPECT_EQ(loaded.headerRules[1].name, "X-Two");
    EXPECT_EQ(loaded.headerRules[1].stage, HeaderInjectionStage::request);
    ASSERT_EQ(loaded.corsRules.size(), 1u);
    EXPECT_EQ(loaded.corsRules[0].urlContains, "api.example.com");
    EXPECT_TRUE(loaded.corsRules[0].isEnabled);

    // The first save removes the older CORS and port keys and writes all five list keys, but keeps
    // "headers".
    f.repository.saveSnapshot(loaded, false);
    for (const char* gone : {"corsURLRule", "enableCORS", "listenPort", "targetPort"}) EXPECT_FALSE(f.defaults->contains(gone)) << gone;
    for (const char* present : {"headerRules", "forwardRuleGroups", "corsRules", "mockRules", "sourceApps"})
        EXPECT_TRUE(f.defaults->contains(present)) << present;
    EXPECT_EQ(f.defaults->string("headers"), "X-One: 1\nX-Two: 2") << "the oldest header text is kept";
    // Saving also writes these three flags with the values shown.
    EXPECT_EQ(f.defaults->boolean("rewriteToLocalhost"), false);
    EXPECT_EQ(f.defaults->boolean("configureSystemProxy"), true);
    EXPECT_EQ(f.defaults->boolean("interceptHTTPS"), true);
    // Once "headerRules" exists the older text is ignored.
    EXPECT_EQ(f.repository.loadSnapshot(), QuorvelConfigurationValidator::normalizedSnapshot(loaded));
}

// A stored enableCORS of false makes the converted rule disabled. Header text with no colon cannot
// be converted, so the default header rules are used instead.
TEST(QuorvelConfigurationRepository, OlderCORSFlagAndUnparsableOlderHeadersFallBack) {
    Fixture f;
    f.defaults->set("corsURLRule", "x");
    f.defaults->set("enableCORS", false);
    f.defaults->set("headers", "no colon here");
    auto loaded = f.repository.loadSnapshot();
    ASSERT_EQ(loaded.corsRules.size(), 1u);
    EXPECT_FALSE(loaded.corsRules[0].isEnabled);
    EXPECT_EQ(loaded.headerRules, ProxyConfiguration::defaultConfiguration().additionalHeaders);
}

// On an empty domain the snapshot is schema version 1 with one header rule naming the platform,
// the default selection and empty lists. The configuration has listenPort 0 and targetPort 3000.
TEST(QuorvelConfigurationRepository, EmptyDomainLoadsTheDefaults) {
    Fixture f;
    auto loaded = f.repository.loadSnapshot();
    const auto& fallback = ProxyConfiguration::defaultConfiguration();
    EXPECT_EQ(loaded.schemaVersion, 1);
    ASSERT_EQ(loaded.headerRules.size(), 1u);
    EXPECT_EQ(loaded.headerRules[0].headersText, "X-Quorvel: " + ProxyConfiguration::platformName());
    // One fixed id on every load, so ids listed before the first save keep working.
    EXPECT_EQ(loaded.headerRules[0].id, ProxyConfiguration::defaultHeaderRuleId());
    EXPECT_EQ(f.repository.loadSnapshot().headerRules[0].id, loaded.headerRules[0].id);
    EXPECT_EQ(loaded.sourceApps, fallback.sourceApps);
    EXPECT_TRUE(loaded.forwardRuleGroups.empty());
    EXPECT_TRUE(loaded.corsRules.empty());
    EXPECT_TRUE(loaded.mockRules.empty());
    auto configuration = f.repository.loadConfiguration();
    EXPECT_EQ(configuration.listenPort, 0);
    EXPECT_EQ(configuration.targetPort, 3000);
}

// A stored header rule keeps the platform text it was saved with, not the one platformName() would
// give now.
TEST(QuorvelConfigurationRepository, AStoredDefaultHeaderRuleKeepsThePlatformItWasSavedWith) {
    Fixture f;
    json macRule = headerRule("6D1F2C3B-9A4E-4E57-8B0C-51A7D2E4F9C0", "X-Quorvel: macOS");
    f.repository.importSnapshotData(snapshotJSON({{"headerRules", {macRule}}}).dump(),
                                    QuorvelConfigurationRepository::ImportMode::replace, false);
    EXPECT_EQ(f.repository.loadSnapshot().headerRules.at(0).headersText, "X-Quorvel: macOS");
}

// For each of four list keys and each of four corruptions, only that list falls back: to empty, or
// to the default headers for headerRules. Every other stored value must load unchanged.
TEST(QuorvelConfigurationRepository, ACorruptListFallsBackAloneWithoutTouchingTheOthers) {
    const json valid = snapshotJSON({
        {"forwardRuleGroups",
         {{{"id", idA}, {"name", "g"}, {"rulesText", ""}, {"isEnabled", true},
           {"rules", {{{"id", idB}, {"matchText", "/api"}, {"targetURL", "http://127.0.0.1:3000"}, {"methods", ""}, {"excludeFilter", ""}}}}}}},
        {"headerRules", {headerRule(idA, "X-A: 1")}},
        {"corsRules", {{{"id", idA}, {"urlContains", "cors"}, {"isEnabled", true}}}},
        {"mockRules", {{{"id", idA}, {"urlContains", "/m"}, {"methods", ""}, {"statusCodeText", "201"}, {"responseBody", "{}"}, {"isEnabled", true}}}},
        {"sourceApps", "Safari\nfirefox"},
    });
    // The corruptions are text that is not JSON, an object instead of an array, an array with
    // wrongly typed fields, and a plain string where data bytes are expected.
    const std::vector<DefaultsValue> corruptions = {bytesOf(std::string("{not json")), bytesOf(json::object()),
                                                    bytesOf(json::array({{{"id", 1}, {"rulesText", 7}, {"rules", 7}}})), std::string("a string, not data")};
    for (const char* key : {"forwardRuleGroups", "headerRules", "corsRules", "mockRules"}) {
        for (size_t i = 0; i < corruptions.size(); ++i) {
            SCOPED_TRACE(std::string(key) + " corruption " + std::to_string(i));
            // A fresh Fixture per combination keeps one corruption from leaking into the next.
            Fixture f;
            f.repository.importSnapshotData(valid.dump(), QuorvelConfigurationRepository::ImportMode::replace, false);
            auto stored = f.repository.loadSnapshot();
            f.defaults->set(key, corruptions[i]);

            auto loaded = f.repository.loadSnapshot();
            auto expected = stored;
            const auto& fallback = ProxyConfiguration::defaultConfiguration();
            if (std::string(key) == "forwardRuleGroups") expected.forwardRuleGroups = {};
            if (std::string(key) == "headerRules") expected.headerRules = fallback.additionalHeaders;
            if (std::string(key) == "corsRules") expected.corsRules = {};
            if (std::string(key) == "mockRules") expected.mockRules = {};
            EXPECT_EQ(loaded, expected);
        }
    }
}

// Two lists are made undecodable. A save then writes one copy per bad key beside the defaults
// file, named after that file, the key and a ".unreadable" suffix, holding the raw stored content.
// The bad mockRules is then stored as "[]".
TEST(QuorvelConfigurationRepository, KeepsACopyOfAnUndecodableListBeforeASaveReplacesIt) {
    Fixture f;
    f.repository.importSnapshotData(snapshotJSON({{"corsRules", {{{"id", idA}, {"urlContains", "cors"}, {"isEnabled", true}}}}}).dump(),
                                    QuorvelConfigurationRepository::ImportMode::replace, false);
    f.defaults->set("mockRules", bytesOf(std::string("[{\"id\": \"hand-edited\", oops")));
    f.defaults->set("forwardRuleGroups", std::string("a string, not data"));
    // Loading alone writes no copies; only a save that replaces the list does.
    EXPECT_TRUE(f.repository.unreadableCopies().empty());

    f.repository.saveSnapshot(f.repository.loadSnapshot(), false);
    auto copies = f.repository.unreadableCopies();
    ASSERT_EQ(copies.size(), 2u);
    std::map<std::string, std::string> byKey;
    for (const auto& copy : copies) {
        EXPECT_EQ(copy.parent_path(), f.defaults->file().parent_path());
        const std::string name = copy.filename().string();
        EXPECT_TRUE(name.ends_with(".unreadable")) << name;
        for (const char* key : {"mockRules", "forwardRuleGroups"}) {
            // Copies are matched to keys by filename prefix, so the order of the returned paths
            // does not matter.
            if (name.starts_with(f.defaults->file().filename().string() + "." + key + "-")) byKey[key] = fileContent(copy);
        }
    }
    EXPECT_EQ(byKey["mockRules"], "[{\"id\": \"hand-edited\", oops");
    EXPECT_EQ(byKey["forwardRuleGroups"], "a string, not data");
    EXPECT_EQ(f.defaults->data("mockRules"), bytesOf(std::string("[]")));

    // The lists are readable now: later saves keep no further copies.
    f.repository.saveSnapshot(f.repository.loadSnapshot(), false);
    EXPECT_EQ(f.repository.unreadableCopies(), copies);
}

// An empty value or a non-text value both read as an empty selection, meaning every application.
// Text is split on commas and whitespace, trimmed and joined with newlines, so " Safari ,\tfirefox
// " becomes "Safari\nfirefox".
TEST(QuorvelConfigurationRepository, SelectionKeyPresentButEmptyOrNotTextMeansEveryApplication) {
    Fixture f;
    f.defaults->set("sourceApps", "");
    EXPECT_EQ(f.repository.loadSnapshot().sourceApps, "");
    f.defaults->set("sourceApps", std::int64_t(3));
    EXPECT_EQ(f.repository.loadSnapshot().sourceApps, "");
    f.defaults->set("sourceApps", " Safari ,\tfirefox ");
    EXPECT_EQ(f.repository.loadSnapshot().sourceApps, "Safari\nfirefox");
}

// Merging replaces idA in place at index 0, keeps idB and appends the new idC. A schemaVersion of
// 7 is accepted in merge mode.
TEST(QuorvelConfigurationRepository, MergeReplacesByIdInPlaceAppendsNewAndKeepsTheRest) {
    Fixture f;
    f.repository.importSnapshotData(
        snapshotJSON({{"headerRules", {headerRule(idA, "X-A: 1"), headerRule(idB, "X-B: 1")}}, {"sourceApps", "Safari"}}).dump(),
        QuorvelConfigurationRepository::ImportMode::replace, false);

    f.repository.importSnapshotData(
        snapshotJSON({{"headerRules", {headerRule(idC, "X-C: 3"), headerRule(idA, "X-A: 2")}}, {"sourceApps", ""}, {"schemaVersion", 7}})
            .dump(),
        QuorvelConfigurationRepository::ImportMode::merge, false);
    auto merged = f.repository.loadSnapshot();
    ASSERT_EQ(merged.headerRules.size(), 3u);
    EXPECT_EQ(merged.headerRules[0].id.string(), idA);
    EXPECT_EQ(merged.headerRules[0].headersText, "X-A: 2");
    EXPECT_EQ(merged.headerRules[1].id.string(), idB);
    EXPECT_EQ(merged.headerRules[2].id.string(), idC);
    EXPECT_EQ(merged.sourceApps, "Safari") << "an empty imported selection keeps the stored one";

    // A merged document naming only sourceApps changes the selection and leaves the three header
    // rules alone.
    f.repository.importSnapshotData(snapshotJSON({{"sourceApps", "firefox"}}).dump(),
                                    QuorvelConfigurationRepository::ImportMode::merge, false);
    EXPECT_EQ(f.repository.loadSnapshot().sourceApps, "firefox");
    EXPECT_EQ(f.repository.loadSnapshot().headerRules.size(), 3u);
}

// Each failing import must leave the defaults file byte for byte as it was.
TEST(QuorvelConfigurationRepository, FailedImportsChangeNothing) {
    Fixture f;
    f.repository.importSnapshotData(snapshotJSON({{"sourceApps", "Safari"}}).dump(),
                                    QuorvelConfigurationRepository::ImportMode::replace, false);
    const std::string before = fileContent(f.defaults->file());

    try {
        // In replace mode, schemaVersion 2 fails validation, and the message carries the number.
        f.repository.importSnapshotData(snapshotJSON({{"schemaVersion", 2}}).dump(),
                                        QuorvelConfigurationRepository::ImportMode::replace, true);
        FAIL();
    } catch (const QuorvelConfigurationValidationError& error) {
        EXPECT_STREQ(error.what(), "不支持的配置 schemaVersion：2。");
    }
    // A document holding only schemaVersion, and text that is not JSON, both fail as decoding
    // errors rather than validation errors.
    EXPECT_THROW(f.repository.importSnapshotData("{\"schemaVersion\":1}", QuorvelConfigurationRepository::ImportMode::replace, true),
                 QuorvelSnapshotDecodingError);
    EXPECT_THROW(f.repository.importSnapshotData("not json", QuorvelConfigurationRepository::ImportMode::merge, true),
                 QuorvelSnapshotDecodingError);
    EXPECT_EQ(fileContent(f.defaults->file()), before);

    // The same version-2 file is accepted when merging.
    EXPECT_NO_THROW(f.repository.importSnapshotData(snapshotJSON({{"schemaVersion", 2}}).dump(),
                                                    QuorvelConfigurationRepository::ImportMode::merge, false));
}

// Export must be indented by two spaces with keys sorted at every level. Imported values come back
// normalised, so " X-A: 1 " becomes "X-A: 1" and "b,a" becomes "b\na". Importing the export
// elsewhere must reproduce it exactly.
TEST(QuorvelConfigurationRepository, ExportIsPrettySortedAndRoundTrips) {
    Fixture f;
    const json input = snapshotJSON({
        {"headerRules", {headerRule(idA, " X-A: 1 ")}},
        {"forwardRuleGroups",
         {{{"id", idB}, {"name", "g"}, {"rulesText", ""}, {"isEnabled", true},
           {"rules", {{{"id", idC}, {"matchText", "/api"}, {"targetURL", "http://127.0.0.1:3000/v1"}, {"methods", "get"}, {"excludeFilter", ""}}}}}}},
        {"sourceApps", "b,a"},
    });
    f.repository.importSnapshotData(input.dump(), QuorvelConfigurationRepository::ImportMode::replace, false);
    const std::string exported = f.repository.exportSnapshot();
    json parsed = json::parse(exported);
    // nlohmann::json's default object type keeps keys sorted, so dump(2) of the parsed export
    // matches only if the export was already pretty and sorted.
    EXPECT_EQ(exported, parsed.dump(2)) << "pretty, keys sorted at every level";
    EXPECT_LT(exported.find("\"appIdentifier\""), exported.find("\"corsRules\""));
    // Nested keys are sorted as well: excludeFilter comes before matchText inside a forwarding
    // entry.
    EXPECT_LT(exported.find("\"excludeFilter\""), exported.find("\"matchText\""));
    EXPECT_EQ(parsed["headerRules"][0]["headersText"], "X-A: 1");
    EXPECT_EQ(parsed["sourceApps"], "b\na");

    Fixture other;
    other.repository.importSnapshotData(exported, QuorvelConfigurationRepository::ImportMode::replace, false);
    EXPECT_EQ(other.repository.exportSnapshot(), exported);
    EXPECT_EQ(other.repository.loadConfiguration(), f.repository.loadConfiguration());
}

TEST(QuorvelConfigurationRepository, ResetStoresTheDefaultsAndSaveConfigurationNormalises) {
    Fixture f;
    f.repository.importSnapshotData(
        snapshotJSON({{"headerRules", {headerRule(idA, "X-A: 1")}}, {"sourceApps", "curl"}}).dump(),
        QuorvelConfigurationRepository::ImportMode::replace, false);
    // Passing false stores the defaults without posting a notification.
    f.repository.reset(false);
    // The selection returns to the default, as on a fresh install: not a stored copy of it.
    bool selectionStored = true;
    // The out-parameter starts true so the test can see the call set it to false, meaning no
    // selection is stored.
    f.repository.loadSnapshot(QuorvelConfigurationRepository::SelectionDefault::computed, &selectionStored);
    EXPECT_FALSE(selectionStored);
    auto stored = f.repository.loadSnapshot();
    ASSERT_EQ(stored.headerRules.size(), 1u);
    EXPECT_EQ(stored.headerRules[0].headersText, "X-Quorvel: " + ProxyConfiguration::platformName());
    EXPECT_EQ(stored.sourceApps, QuorvelConfigurationValidator::normalizedSourceApps(
                                     ProxyConfiguration::defaultConfiguration().sourceApps));
    EXPECT_EQ(stored.headerRules[0].id, f.repository.loadSnapshot().headerRules[0].id) << "ids are stable once saved";

    ProxyConfiguration configuration = stored.configuration(1234);
    // A status of "700" makes saveConfiguration throw a validation error. The same rule with " 404
    // " is accepted, and both its text fields are stored trimmed.
    configuration.mockRules.push_back(MockRule{Uuid::random(), " /m ", "", "700", "", true});
    EXPECT_THROW(f.repository.saveConfiguration(configuration, false), QuorvelConfigurationValidationError);
    configuration.mockRules.back().statusCodeText = " 404 ";
    f.repository.saveConfiguration(configuration, false);
    ASSERT_EQ(f.repository.loadSnapshot().mockRules.size(), 1u);
    EXPECT_EQ(f.repository.loadSnapshot().mockRules[0].urlContains, "/m");
    EXPECT_EQ(f.repository.loadSnapshot().mockRules[0].statusCodeText, "404");
}

// Uses a private session bus so that posts can really be delivered. An announced reset and a
// direct post must each arrive once, and the unannounced reset must not. A center on an
// unreachable bus still returns a result, with posted false and a problem text.
TEST(QuorvelConfigurationRepository, AnnouncesChangesOnlyWhenAskedAndReportsAMissingBus) {
    test::IsolatedHome home;
    test::PrivateSessionBus bus;
    auto center = std::make_shared<QuorvelNotificationCenter>(bus.address());
    QuorvelConfigurationRepository repository(QuorvelDefaults::appDefaults(), center);

    std::mutex lock;
    std::condition_variable arrived;
    // The count is only touched under the lock, and each wait uses a predicate with a ten-second
    // limit, so a late or lost delivery fails the test instead of hanging it.
    int count = 0;
    auto observer = center->observe(QuorvelNotificationNames::configurationChanged, QuorvelDefaults::appIdentifier,
                                    [&](const QuorvelNotification&) {
                                        std::lock_guard guard(lock);
                                        ++count;
                                        arrived.notify_all();
                                    });
    ASSERT_TRUE(observer->isObserving());
    // An unannounced reset returns no post result at all.
    EXPECT_FALSE(repository.reset(false).has_value());
    auto posted = repository.reset(true);
    ASSERT_TRUE(posted.has_value());
    EXPECT_TRUE(posted->posted);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(10), [&] { return count == 1; }));
    }
    // A post from this process after the unannounced save: only the announced one counted.
    EXPECT_TRUE(repository.postConfigurationChanged().posted);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(10), [&] { return count == 2; }));
    }

    // Even with no reachable bus, an announced reset returns a result instead of throwing.
    QuorvelConfigurationRepository unreachable(QuorvelDefaults::appDefaults(),
                                               std::make_shared<QuorvelNotificationCenter>("unix:path=/nonexistent/bus"));
    auto missed = unreachable.reset(true);
    ASSERT_TRUE(missed.has_value());
    EXPECT_FALSE(missed->posted);
    EXPECT_FALSE(missed->problem.empty());
}

// keepClientConnectionsAlive defaults to off and is left out of the export when off. It is written
// once on and decoded only as a boolean: the string "yes" is a decoding error.
TEST(QuorvelConfigurationRepository, KeepAliveIsAnOptionalKeyAbsentMeaningOff) {
    using Mode = QuorvelConfigurationRepository::ImportMode;
    Fixture f;
    EXPECT_FALSE(f.repository.loadConfiguration().keepClientConnectionsAlive);
    EXPECT_FALSE(json::parse(f.repository.exportSnapshot()).contains("keepClientConnectionsAlive"))
        << "off is written as before: no key";

    f.repository.importSnapshotData(snapshotJSON({{"keepClientConnectionsAlive", true}}).dump(), Mode::replace, false);
    EXPECT_TRUE(f.repository.loadConfiguration().keepClientConnectionsAlive);
    EXPECT_EQ(json::parse(f.repository.exportSnapshot())["keepClientConnectionsAlive"], true);

    // A merged document that does not name it leaves it; one that does decides.
    f.repository.importSnapshotData(snapshotJSON({}).dump(), Mode::merge, false);
    EXPECT_TRUE(f.repository.loadConfiguration().keepClientConnectionsAlive);
    f.repository.importSnapshotData(snapshotJSON({{"keepClientConnectionsAlive", false}}).dump(), Mode::merge, false);
    EXPECT_FALSE(f.repository.loadConfiguration().keepClientConnectionsAlive);
    // A replacing document without it turns it off.
    f.repository.importSnapshotData(snapshotJSON({{"keepClientConnectionsAlive", true}}).dump(), Mode::replace, false);
    f.repository.importSnapshotData(snapshotJSON({}).dump(), Mode::replace, false);
    EXPECT_FALSE(f.repository.loadConfiguration().keepClientConnectionsAlive);

    EXPECT_THROW(f.repository.importSnapshotData(snapshotJSON({{"keepClientConnectionsAlive", "yes"}}).dump(),
                                                 Mode::replace, false),
                 QuorvelSnapshotDecodingError);

    // The panel's edits merge with the store's like the rule lists do.
    ProxyConfiguration base = f.repository.loadConfiguration(), mine = base, theirs = base;
    mine.keepClientConnectionsAlive = true;
    theirs.sourceApps = "firefox";
    auto merged = mergeConfigurationEdits(base, mine, theirs);
    EXPECT_TRUE(merged.keepClientConnectionsAlive);
    EXPECT_EQ(merged.sourceApps, "firefox");
}
