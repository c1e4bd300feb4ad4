/*
 * Runs the tool's devices subcommands against an isolated home through the shared CLI harness. It
 * checks the defaults, what switching on records, how set normalises its input, that the setting
 * appears in the exported configuration, and that rejected input changes nothing.
 */
#include <gtest/gtest.h>

#include "CliHarness.hpp"
#include "VarnockCore/LocalNetworks.hpp"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;

namespace {

TEST(DevicesCommandsTests, TheSettingIsChangedShownAndTravelsWithTheConfiguration) {
    IsolatedHome home;
    auto shown = expectOk(runCli({"devices", "show"}));
    // Defaults: off, port 8888, no allowed networks. While unchanged, the setting is left out of
    // the export.
    EXPECT_EQ(shown["devices"], json({{"enabled", false}, {"port", 8888}, {"allowedNetworks", json::array()}}));
    EXPECT_TRUE(shown["addresses"].is_array());
    EXPECT_TRUE(shown["firewall"].is_array());
    EXPECT_FALSE(expectOk(runCli({"config", "export"})).contains("devices"));

    // Switched on, this machine's networks of the moment are written down as the list.
    auto on = expectOk(runCli({"devices", "on"}));
    EXPECT_EQ(on["devices"]["enabled"], true);
    // Switching on records the networks of the local interfaces as they are at that moment.
    EXPECT_EQ(on["devices"]["allowedNetworks"], json(networkTexts(localInterfaceNetworks())));
    auto set = expectOk(runCli({"devices", "set", "--port", "8899", "--allow", "192.168.1.7/24, fd00::/8"}));
    EXPECT_EQ(set["devices"], json({{"enabled", true}, {"port", 8899}, {"allowedNetworks", {"192.168.1.0/24", "fd00::/8"}}}));
    EXPECT_EQ(set["effectiveAllowedNetworks"], set["devices"]["allowedNetworks"]);

    const auto exported = expectOk(runCli({"config", "export"}));
    EXPECT_EQ(exported["devices"], set["devices"]);
    EXPECT_EQ(expectOk(runCli({"devices", "off"}))["devices"]["enabled"], false);

    // Each rejected set below must leave the exported configuration byte for byte as it was. A /33
    // prefix is out of range for IPv4, set with nothing to change is refused, and port 0 is a
    // usage error.
    const auto before = expectOk(runCli({"config", "export"}));
    expectError(runCli({"devices", "set", "--allow", "10.0.0.0/33"}), "invalid_argument");
    expectError(runCli({"devices", "set"}), "invalid_argument");
    expectError(runCli({"devices", "set", "--port", "0"}), "usage", 2);
    EXPECT_EQ(expectOk(runCli({"config", "export"})), before);
}

} // namespace
