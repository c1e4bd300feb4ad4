/*
 * Checks the in-process path serve uses for stored rules. storedServeConfiguration reads the store
 * into a configuration, which is wrapped in a ProxyConfigurationStore. followStoredConfiguration
 * then replaces the store's snapshot after each announced change. A stored configuration that
 * fails validation is reported through the failure callback, and the last good snapshot stays in
 * place. A direct read of such a configuration throws ServeConfigurationError.
 */
#include "Varnock/Host/ProcessRunner.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "quorvelctl/ServeConfiguration.hpp"
#include "quorvelctl/StoredServeConfiguration.hpp"
#include "support/TestFiles.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

using namespace quorvel;
using quorvel::test::snapshotJSON;
using nlohmann::json;

namespace {

/// Polls until the condition holds; the reload happens on another process's schedule.
bool eventually(const std::function<bool()>& condition) {
    // Checks every 5 ms for up to ten seconds, and returns false if the condition still fails once
    // the deadline has passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

TEST(StoredServeConfiguration, ServesTheStoredRulesAndFollowsEveryAnnouncedChange) {
    test::IsolatedHome home;
    test::PrivateSessionBus bus;
    test::ScopedSessionBusAddress address(bus.address());
    auto run = [](const std::vector<std::string>& arguments, const std::string& input) {
        return ProcessRunner::run((test::binDir() / "quorvelctl").string(), arguments, input);
    };
    ASSERT_EQ(run({"config", "import", "-"}, snapshotJSON({{"sourceApps", "firefox"}}).dump()).exitStatus, 0);

    auto configuration = ctl::storedServeConfiguration();
    EXPECT_EQ(configuration.sourceApps, "firefox");
    EXPECT_TRUE(configuration.additionalHeaders.empty());
    // Set by hand; reloads must carry this port over rather than take it from the store.
    configuration.listenPort = 4321; // as if bound
    ProxyConfigurationStore store(configuration);

    std::mutex lock;
    std::vector<std::string> failures;
    // The callback may run on another thread, so failures is guarded by lock.
    auto follower = ctl::followStoredConfiguration(store, [&](const std::string& message) {
        std::lock_guard guard(lock);
        failures.push_back(message);
    });
    ASSERT_TRUE(follower->isObserving()) << follower->problem();

    // This import replaces the whole snapshot. The padded " api " is read back trimmed to "api",
    // and sourceApps, left unset here, comes back empty rather than keeping firefox.
    auto imported = run({"config", "import", "-"},
                        snapshotJSON({{"corsRules", {{{"id", "0000000A-0000-0000-0000-000000000000"}, {"urlContains", " api "}, {"isEnabled", true}}}}})
                            .dump());
    ASSERT_EQ(imported.exitStatus, 0) << imported.standardOutput;
    ASSERT_TRUE(eventually([&] { return store.snapshot().cors.rules.size() == 1; }));
    EXPECT_EQ(store.snapshot().cors.rules[0].urlContains, "api");
    EXPECT_EQ(store.snapshot().listenPort, 4321) << "the bound port is kept";
    EXPECT_EQ(store.snapshot().sourceApps, "");

    // Stored rules that no longer validate (written by hand) leave the running ones in place.
    auto defaults = QuorvelDefaults::appDefaults();
    // Status 700 lies outside the 100-599 range that the failure message names.
    std::string badMocks = R"([{"id":"0000000B-0000-0000-0000-000000000000","urlContains":"/x","methods":"",)"
                           R"("statusCodeText":"700","responseBody":"","isEnabled":true}])";
    defaults->set("mockRules", DefaultsData(badMocks.begin(), badMocks.end()));
    // The value was written past validation, so the change notification is posted by hand through
    // a repository on the distributed center.
    QuorvelConfigurationRepository(defaults, QuorvelNotificationCenter::distributedCenter()).postConfigurationChanged();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return !failures.empty();
    }));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(failures.front(), "重新加载配置失败：MOCK 响应状态码需要是 100-599。");
    }
    // The cors rule from the previous good snapshot stays and no mock rule is added: the failed
    // reload kept the running configuration.
    EXPECT_EQ(store.snapshot().cors.rules.size(), 1u);
    EXPECT_TRUE(store.snapshot().mockRules.empty());

    try {
        // A fresh read of the same stored data throws instead of returning it.
        ctl::storedServeConfiguration();
        FAIL() << "an invalid stored configuration must not be served";
    } catch (const ctl::ServeConfigurationError& error) {
        EXPECT_EQ(error.code(), "invalid_configuration");
    }
}
