/*
 * Runs the built quorvelctl program as a child process and checks the JSON it prints for the
 * system-proxy and apps commands. The system-proxy tests first get the process-wide private
 * session bus, whose constructor sets HOME, the XDG folders and DBUS_SESSION_BUS_ADDRESS in this
 * process to a temporary folder. The apps test instead points the XDG data variables at the
 * desktop-entry fixtures. Each command's exit status and parsed output are checked together.
 */
#include "Varnock/Host/ProcessRunner.hpp"
#include "DconfSessionBus.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace quorvel;
using nlohmann::json;

namespace {

struct ToolRun {
    int status;
    json document;
};

// Standard output is parsed with exceptions turned off. Output that is not JSON becomes a
// discarded value, which fails the expectation and shows the combined output instead of throwing.
// The exit status is returned either way.
ToolRun quorvelctl(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
    auto result = ProcessRunner::run((test::binDir() / "quorvelctl").string(), arguments, {}, environment);
    json document = json::parse(result.standardOutput, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << result.combinedOutput();
    return {result.exitStatus, document};
}

// gsettings prints the value followed by a newline. Dropping it lets the tests compare against the
// bare quoted text, such as 'manual'.
std::string gsettingsGet(const std::string& schema, const std::string& key) {
    auto value = ProcessRunner::run("/usr/bin/gsettings", {"get", schema, key}).standardOutput;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

} // namespace

TEST(SystemProxyCommand, AppliesShowsAndRestoresTheDesktopSettings) {
    auto& bus = test::DconfSessionBus::instance();
    // The schema is reset and mode is set to auto before apply, so that restore has a known
    // earlier value to bring back.
    ProcessRunner::run("/usr/bin/gsettings", {"reset-recursively", "org.gnome.system.proxy"});
    ProcessRunner::run("/usr/bin/gsettings", {"set", "org.gnome.system.proxy", "mode", "auto"});
    // The desktop variable selects the GNOME handling. The bus address is passed to the child
    // explicitly, so that it talks to the same private bus.
    const std::map<std::string, std::string> environment = {{"XDG_CURRENT_DESKTOP", "GNOME"},
                                                            {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};

    auto applied = quorvelctl({"system-proxy", "apply", "--port", "9191"}, environment);
    ASSERT_EQ(applied.status, 0) << applied.document.dump();
    EXPECT_EQ(applied.document["data"]["appliedPort"], 9191);
    EXPECT_EQ(applied.document["data"]["services"][0]["name"], "GNOME");
    // Inside webProxy the port is expected as the string "9191", while appliedPort is expected as
    // the number 9191.
    EXPECT_EQ(applied.document["data"]["services"][0]["webProxy"],
              json({{"enabled", true}, {"server", "127.0.0.1"}, {"port", "9191"}}));
    EXPECT_EQ(gsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");

    auto status = quorvelctl({"system-proxy", "status"}, environment);
    EXPECT_EQ(status.document["data"]["applied"], true);

    auto restored = quorvelctl({"system-proxy", "restore"}, environment);
    EXPECT_EQ(restored.status, 0);
    EXPECT_EQ(restored.document["data"]["restored"], true);
    EXPECT_EQ(restored.document["data"]["applied"], false);
    // Restore has to bring mode back to the auto value that was set before apply, not merely leave
    // it changed.
    EXPECT_EQ(gsettingsGet("org.gnome.system.proxy", "mode"), "'auto'");

    auto usage = quorvelctl({"system-proxy", "apply", "--port", "0"}, environment);
    // Port 0 is expected to be a usage error with status 2, which is distinct from the status 1 of
    // a failed write.
    EXPECT_EQ(usage.status, 2);
}

TEST(SystemProxyCommand, AWriteWithoutASessionBusIsAnErrorNotASilentSuccess) {
    test::TempDir home;
    // The bus address names a socket path that is never created, and DISPLAY is empty, so no
    // session bus can be reached. The command is expected to fail with status 1 and a
    // system_proxy_error.
    auto result = quorvelctl({"system-proxy", "apply", "--port", "9191"},
                             {{"HOME", home.path().string()},
                              {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                              {"XDG_RUNTIME_DIR", home.path().string()},
                              {"XDG_CURRENT_DESKTOP", "GNOME"},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
                              {"DISPLAY", ""}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.document["ok"], false);
    EXPECT_EQ(result.document["error"]["code"], "system_proxy_error");
    const std::string message = result.document["error"]["message"];
    // The message is expected to hold this fixed text, and also the exact key and value that could
    // not be written.
    EXPECT_NE(message.find("写入失败"), std::string::npos) << message;
    EXPECT_NE(message.find("org.gnome.system.proxy.http host '127.0.0.1'"), std::string::npos) << message;
}

TEST(AppsCommand, ListsInstalledApplicationsAndBrowsers) {
    test::TempDir home;
    const auto fixtures = test::fixturesDir() / "desktop-entries";
    const std::map<std::string, std::string> environment = {
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (fixtures / "user").string()},
        {"XDG_DATA_DIRS", (fixtures / "system").string()}};
    auto browsers = quorvelctl({"apps", "--browsers"}, environment);
    ASSERT_EQ(browsers.status, 0) << browsers.document.dump();
    std::vector<std::string> names;
    // Only the executable names are collected, because the next expectation checks their order
    // alone.
    for (const auto& app : browsers.document["data"]["apps"]) names.push_back(app["executableName"]);
    // Finder order of the display names: Archive Manager, Brave…, Firefox, Google Chrome, Vivaldi, Web, Web Thing.
    EXPECT_EQ(names, (std::vector<std::string>{"file-roller", "brave-browser", "firefox", "google-chrome", "vivaldi",
                                               "epiphany", "webthing"}));
    // The third entry has to equal this object with exactly these four keys, so any added or
    // renamed field fails the comparison.
    EXPECT_EQ(browsers.document["data"]["apps"][2],
              json({{"displayName", "Firefox"}, {"executableName", "firefox"}, {"bundleIdentifier", "firefox"},
                    {"icon", "firefox"}}));
    auto all = quorvelctl({"apps"}, environment);
    // Without the browser filter, the count covers every listed fixture app: twelve, the same
    // number the scanner test expects.
    EXPECT_EQ(all.document["data"]["count"], 12);
}
