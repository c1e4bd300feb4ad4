// Stored configuration files and exports written by an earlier build, kept as fixtures: reading
// one and writing it again must give the same keys and the same bytes.
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "support/TestFiles.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

std::filesystem::path fixture(const std::string& name) { return test::fixturesDir() / "configuration" / name; }

/// A repository on a domain file of its own, posting to a bus that does not exist.
struct Store {
    explicit Store(const std::filesystem::path& file)
        : defaults(std::make_shared<QuorvelDefaults>(QuorvelDefaults::appIdentifier, file)),
          center(std::make_shared<QuorvelNotificationCenter>("unix:path=" + (file.parent_path() / "no-bus").string())),
          repository(defaults, center) {}
    std::shared_ptr<QuorvelDefaults> defaults;
    std::shared_ptr<QuorvelNotificationCenter> center;
    QuorvelConfigurationRepository repository;
};

std::vector<std::string> keysOf(const DefaultsDictionary& values) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : values) keys.push_back(key);
    return keys;
}

// Every section at its default; every section changed; the proxy of the desktop with keep-alive off;
// breakpoint rules and their switch.
const char* const kCases[] = {"defaults", "custom", "system-proxy", "breakpoints"};

} // namespace

TEST(ConfigurationFixtures, StoredFilesReadAndWrittenAgainKeepTheirKeysAndBytes) {
    test::IsolatedHome home;
    for (const std::string name : kCases) {
        SCOPED_TRACE(name);
        const std::string stored = test::fileBytes(fixture("stored-" + name + ".json"));
        ASSERT_FALSE(stored.empty());
        const auto sourceFile = test::writeFile(home.root() / ("source-" + name + ".json"), stored);
        Store source(sourceFile);
        const auto snapshot = source.repository.loadSnapshot(QuorvelConfigurationRepository::SelectionDefault::leftEmpty);

        // Written to a fresh file, the snapshot gives the fixture again.
        Store written(home.root() / ("written-" + name + ".json"));
        written.repository.saveSnapshot(snapshot, false);
        EXPECT_EQ(keysOf(written.defaults->dictionary()), keysOf(source.defaults->dictionary()));
        EXPECT_EQ(test::fileBytes(written.defaults->file()), stored);
        // So does the whole configuration going through the engine's value.
        Store viaConfiguration(home.root() / ("configuration-" + name + ".json"));
        viaConfiguration.repository.saveConfiguration(source.repository.loadConfiguration(), false);
        EXPECT_EQ(test::fileBytes(viaConfiguration.defaults->file()), stored);

        // The stored file exports as the export fixture.
        EXPECT_EQ(source.repository.exportSnapshot(), test::fileBytes(fixture("export-" + name + ".json")));
    }
}

TEST(ConfigurationFixtures, ExportsDecodedAndWrittenAgainKeepTheirBytes) {
    test::IsolatedHome home;
    for (const std::string name : kCases) {
        SCOPED_TRACE(name);
        const std::string exported = test::fileBytes(fixture("export-" + name + ".json"));
        ASSERT_FALSE(exported.empty());
        const auto snapshot = decodeSnapshot(exported);
        EXPECT_EQ(nlohmann::json(snapshot).dump(2), exported);
        // Stored (as an import does after its checks) and exported again.
        Store store(home.root() / ("imported-" + name + ".json"));
        store.repository.saveSnapshot(snapshot, false);
        EXPECT_EQ(store.repository.exportSnapshot(), exported);
        EXPECT_EQ(test::fileBytes(store.defaults->file()), test::fileBytes(fixture("stored-" + name + ".json")));
        // Merged onto itself, nothing changes.
        store.repository.saveSnapshot(QuorvelConfigurationRepository::merge(store.repository.loadSnapshot(), snapshot), false);
        EXPECT_EQ(store.repository.exportSnapshot(), exported);
    }
}
