#include <gtest/gtest.h>

#include "CliHarness.hpp"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;

namespace {

TEST(ThrottleCommandsTests, SettingsAreChangedShownAndTravelWithTheConfiguration) {
    IsolatedHome home;
    auto shown = expectOk(runCli({"throttle", "show"}));
    EXPECT_EQ(shown["networkConditions"]["enabled"], false);
    EXPECT_EQ(shown["effective"], json({{"name", "3G"}, {"downloadKbps", 1600}, {"uploadKbps", 768}, {"latencyMs", 150}}));
    EXPECT_EQ(shown["presets"].size(), 4u);
    // Off and untouched: nothing is stored or exported.
    EXPECT_FALSE(expectOk(runCli({"config", "export"})).contains("networkConditions"));

    auto preset = expectOk(runCli({"throttle", "set", "--profile", "DSL"}));
    EXPECT_EQ(preset["networkConditions"]["profile"], "DSL");
    EXPECT_EQ(preset["networkConditions"]["enabled"], false) << "set does not turn it on";
    EXPECT_EQ(expectOk(runCli({"throttle", "on"}))["networkConditions"]["enabled"], true);
    auto custom = expectOk(runCli({"throttle", "set", "--down", "100", "--up", "50", "--latency", "200", "--hosts",
                                   "api.test, cdn"}));
    EXPECT_EQ(custom["networkConditions"], json({{"enabled", true},
                                                 {"profile", "custom"},
                                                 {"downloadKbps", 100},
                                                 {"uploadKbps", 50},
                                                 {"latencyMs", 200},
                                                 {"hosts", {"api.test", "cdn"}}}));
    EXPECT_EQ(custom["effective"]["name"], "custom");
    // Only the latency: the other figures stay.
    EXPECT_EQ(expectOk(runCli({"throttle", "set", "--latency", "0"}))["networkConditions"]["downloadKbps"], 100);

    const auto exported = expectOk(runCli({"config", "export"}));
    ASSERT_TRUE(exported.contains("networkConditions"));
    IsolatedHome elsewhere;
    expectOk(runCli({"config", "import", "-"}, {}, exported.dump()));
    EXPECT_EQ(expectOk(runCli({"throttle", "show"}))["networkConditions"], exported["networkConditions"]);
    EXPECT_EQ(expectOk(runCli({"throttle", "off"}))["networkConditions"]["enabled"], false);
    EXPECT_EQ(expectOk(runCli({"throttle", "set", "--hosts", ""}))["networkConditions"]["hosts"], json::array());
}

TEST(ThrottleCommandsTests, RefusedValuesWriteNothing) {
    IsolatedHome home;
    expectOk(runCli({"throttle", "on"}));
    const auto before = expectOk(runCli({"config", "export"}));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* code;
    } cases[] = {
        {"unknown preset", {"throttle", "set", "--profile", "5G"}, "usage"},
        {"preset and figures", {"throttle", "set", "--profile", "3G", "--down", "100"}, "invalid_argument"},
        {"nothing to set", {"throttle", "set"}, "invalid_argument"},
        {"latency out of range", {"throttle", "set", "--latency", "10001"}, "usage"},
        {"negative bandwidth", {"throttle", "set", "--down", "-5"}, "usage"},
        {"host too long", {"throttle", "set", "--hosts", std::string(300, 'a')}, "validation_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runCli(c.arguments);
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_EQ(result.envelope["error"]["code"], c.code) << result.envelope.dump();
        EXPECT_EQ(expectOk(runCli({"config", "export"})), before);
    }
}

} // namespace
