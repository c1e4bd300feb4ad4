/*
 * Tests for ProxyConfiguration: its default value, how that default is built once from the
 * installed browsers, and the source-app checks. They also cover equality, which ignores header
 * rule ids but not CORS or mock rule ids. The store tests show that ProxyConfigurationStore hands
 * out whole values: snapshot returns a copy, sharedSnapshot a shared pointer that keeps its old
 * value after update, and concurrent readers never see a mix of two updates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "VarnockCore/ProxyConfiguration.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "support/TestPaths.hpp"

using namespace quorvel;

TEST(ProxyConfiguration, DefaultValue) {
    const ProxyConfiguration& value = ProxyConfiguration::defaultConfiguration();
    EXPECT_EQ(value.listenPort, 9090);
    EXPECT_EQ(value.targetPort, 3000);
    ASSERT_EQ(value.additionalHeaders.size(), 1u);
    const HTTPHeader& header = value.additionalHeaders[0];
    EXPECT_EQ(header.name, "X-Quorvel");
    // The rule names the system it runs on.
#if defined(__linux__)
    EXPECT_EQ(ProxyConfiguration::platformName(), "Linux");
#endif
    // The default header's value is the platform name, and headersText is "name: value".
    EXPECT_EQ(header.value, ProxyConfiguration::platformName());
    EXPECT_EQ(header.headersText, "X-Quorvel: " + ProxyConfiguration::platformName());
    EXPECT_EQ(header.stage, HeaderInjectionStage::request);
    EXPECT_TRUE(header.isEnabled);
    EXPECT_EQ(header.rules, HeaderMatchRules{});
    EXPECT_FALSE(value.rewriteToLocalhost);
    EXPECT_TRUE(value.configureSystemProxy);
    EXPECT_TRUE(value.interceptHTTPS);
    EXPECT_TRUE(value.cors.rules.empty());
    EXPECT_TRUE(value.forwardRuleGroups.empty());
    EXPECT_TRUE(value.mockRules.empty());
}

TEST(ProxyConfiguration, DefaultIsComputedOnceFromTheInstalledBrowsers) {
    // Runs in a fresh process so that the default is computed under the fixture folders.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string root = (test::fixturesDir() / "desktop-entries").string();
    // In the child, the XDG folders point at fixture desktop entries, and eight threads race on
    // the first call. compare_exchange records the first address seen, and any thread that sees a
    // different one clears same, so every caller must get the same object. std::_Exit returns the
    // result as the exit code without running destructors.
    EXPECT_EXIT(
        {
            test::IsolatedHome home;
            setenv("XDG_DATA_HOME", (root + "/user").c_str(), 1);
            setenv("XDG_DATA_DIRS", (root + "/system").c_str(), 1);
            std::vector<std::thread> threads;
            std::atomic<const ProxyConfiguration*> seen{nullptr};
            std::atomic<bool> same{true};
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&] {
                    const ProxyConfiguration* p = &ProxyConfiguration::defaultConfiguration();
                    const ProxyConfiguration* expected = nullptr;
                    if (!seen.compare_exchange_strong(expected, p) && expected != p) same = false;
                });
            for (auto& t : threads) t.join();
            const auto& value = ProxyConfiguration::defaultConfiguration();
            const bool ok = same && value.sourceApps.starts_with("brave-browser\nepiphany\nfile-roller\nfirefox\n") &&
                            value.requiresSourceAppMatching();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProxyConfiguration, NoBrowserMeansNoRestriction) {
    ProxyConfiguration value;
    // No browsers give an empty list, and an empty list allows any app.
    value.sourceApps = SourceAppPolicy::defaultBrowserExecutableNames({});
    EXPECT_EQ(value.sourceApps, "");
    EXPECT_FALSE(value.requiresSourceAppMatching());
    EXPECT_TRUE(value.allowsSourceApp("Anything"));
}

TEST(ProxyConfiguration, RequiresSourceAppMatchingOnlyWithNames) {
    struct Case { std::string sourceApps; bool expected; };
    // Text made only of whitespace, commas or full-width commas counts as no names. An unknown or
    // empty app name is allowed even when names are required.
    for (const Case& c : {Case{"", false}, Case{" \n\t,，", false}, Case{"Safari", true}, Case{"\n\nFirefox\n", true}}) {
        ProxyConfiguration value;
        value.sourceApps = c.sourceApps;
        EXPECT_EQ(value.requiresSourceAppMatching(), c.expected) << c.sourceApps;
        EXPECT_TRUE(value.allowsSourceApp(std::nullopt));
        EXPECT_TRUE(value.allowsSourceApp(""));
    }
}

TEST(ProxyConfiguration, EqualityIgnoresHeaderRuleIdsOnly) {
    ProxyConfiguration a;
    a.additionalHeaders = {HTTPHeader(Uuid::random(), "X-A", "1")};
    a.cors = CORSConfiguration({CORSRule{Uuid::random(), "/api", true}});
    a.mockRules = {MockRule{Uuid::random(), "/m", "", "200", "{}", true}};
    ProxyConfiguration b = a;
    EXPECT_EQ(a, b);
    // A new header rule id keeps the configurations equal; new CORS or mock rule ids, or a changed
    // port, do not.
    b.additionalHeaders[0].id = Uuid::random();
    EXPECT_EQ(a, b);
    b.cors.rules[0].id = Uuid::random();
    EXPECT_NE(a, b);
    b = a;
    b.mockRules[0].id = Uuid::random();
    EXPECT_NE(a, b);
    b = a;
    b.listenPort = 0;
    EXPECT_NE(a, b);
}

TEST(ProxyConfigurationStore, SnapshotsAreWholeValues) {
    ProxyConfiguration initial;
    initial.listenPort = 0;
    ProxyConfigurationStore store(initial);
    EXPECT_EQ(store.snapshot(), initial);
    // Taken before the update, this pointer must keep listenPort 0 afterwards.
    const auto before = store.sharedSnapshot();
    ProxyConfiguration bound = initial;
    bound.listenPort = 49152;
    store.update(bound);
    EXPECT_EQ(store.snapshot().listenPort, 49152);
    EXPECT_EQ(store.sharedSnapshot()->listenPort, 49152);
    EXPECT_EQ(before->listenPort, 0); // an earlier snapshot keeps its value
}

TEST(ProxyConfigurationStore, ReadersNeverSeeHalfAnUpdate) {
    // Every field is derived from i, so any mix of two updates shows. For example, i = 10 gives
    // both ports 10, sourceApps "10" and 3 mock rules.
    auto make = [](int i) {
        ProxyConfiguration value;
        value.listenPort = static_cast<uint16_t>(i);
        value.targetPort = static_cast<uint16_t>(i);
        value.sourceApps = std::to_string(i);
        value.mockRules.assign(static_cast<std::size_t>(i % 7), MockRule{});
        return value;
    };
    ProxyConfigurationStore store(make(0));
    std::atomic<bool> stop{false}, torn{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                const auto shared = store.sharedSnapshot();
                const auto copy = store.snapshot();
                // Both the shared value and the copy are checked against the same relations
                // between fields.
                for (const ProxyConfiguration* v : {shared.get(), &copy})
                    if (v->listenPort != v->targetPort || v->sourceApps != std::to_string(v->listenPort) ||
                        v->mockRules.size() != static_cast<std::size_t>(v->listenPort % 7))
                        torn = true;
            }
        });
    for (int i = 1; i < 3000; ++i) store.update(make(i));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_FALSE(torn);
    // The last update wins: 2999 is the final i of the loop.
    EXPECT_EQ(store.snapshot().listenPort, 2999);
}
