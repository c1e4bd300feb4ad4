/*
 * Tests SystemProxyController over three backends: a scripted networksetup tool in a temp folder,
 * real gsettings on a private dconf session bus, and a scratch kioslaverc file. Each controller
 * gets a shared QuorvelDefaults store and one backend. apply reads every service's web and secure
 * web proxy into a snapshot, stores it with the port, then points both kinds at 127.0.0.1. restore
 * writes the snapshot back and removes both stored keys. The tests check the exact tool calls,
 * snapshot sharing between controller instances, recovery at launch via
 * restoreStaleVarnockIfNeeded, and the parsers for tool output and kioslaverc values.
 */
#include "Varnock/Host/DesktopProxyBackend.hpp"
#include "Varnock/Host/NetworkSetupProxyBackend.hpp"
#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/Host/SystemProxyController.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "DconfSessionBus.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// A missing file yields an empty string, because the unopened stream supplies no characters;
// calls() and state() rely on reading absent files without throwing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// The temporary stream truncates the file and is closed at the end of the statement, so the
// contents are on disk before the next line runs.
void writeFile(const fs::path& path, const std::string& contents) { std::ofstream(path) << contents; }

// Every controller built from the same returned pointer shares one store, which is how these tests
// give a later or parallel controller the same persisted snapshot.
std::shared_ptr<QuorvelDefaults> defaultsIn(const test::TempDir& dir) {
    return std::make_shared<QuorvelDefaults>("test", dir.path() / "defaults.json");
}

/// The fake networksetup copied into a folder of its own, with its services and states.
class FakeNetworkSetup {
public:
    // The service list has a header line, an enabled "Wi-Fi", a starred (disabled) "Bluetooth
    // PAN", an enabled "USB LAN" and a blank line, so apply should only touch Wi-Fi and USB LAN.
    FakeNetworkSetup() {
        fs::copy_file(test::fixturesDir() / "host/fake-networksetup", tool());
        writeFile(dir_.path() / "services",
                  "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\nUSB LAN\n\n");
    }
    // The script keeps its services, state, fail and calls files beside itself; the test at the
    // end of the failure case rewrites "services" through this path's parent folder.
    std::string tool() const { return (dir_.path() / "networksetup").string(); }
    // One file per service and kind holds three lines, enabled, server and port, e.g.
    // "Yes\ncorp-proxy\n3128\n"; state() reads back the same format after the script writes it.
    void setState(const std::string& service, const std::string& kind, const std::string& enabled,
                  const std::string& server, const std::string& port) {
        fs::create_directories(dir_.path() / "state");
        writeFile(dir_.path() / "state" / (service + "." + kind), enabled + "\n" + server + "\n" + port + "\n");
    }
    std::string state(const std::string& service, const std::string& kind) const {
        return readFile(dir_.path() / "state" / (service + "." + kind));
    }
    // Makes the script reject calls with this option, printing "** Error: <option> refused" as the
    // failure test shows; clearFailure removes the marker so later calls succeed again.
    void failOn(const std::string& option) { writeFile(dir_.path() / "fail", option + "\n"); }
    void clearFailure() { fs::remove(dir_.path() / "fail"); }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_.path() / "calls");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clearCalls() { fs::remove(dir_.path() / "calls"); }

private:
    test::TempDir dir_;
};

// Each call builds a fresh backend on the same script, so several controllers in one test act on
// the same state files.
std::unique_ptr<SystemProxyBackend> networkSetup(const FakeNetworkSetup& fake) {
    return std::make_unique<NetworkSetupProxyBackend>(fake.tool());
}

} // namespace

// --- networksetup (macOS) -----------------------------------------------------------------

TEST(NetworkSetupProxyBackend, ParsesServicesAndStatesOfAnyShape) {
    // The first line is dropped as a header, starred services are skipped, and blank lines vanish,
    // so only "Wi-Fi" survives here.
    EXPECT_EQ(NetworkSetupProxyBackend::parseNetworkServices(
                  "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\n\n"),
              std::vector<std::string>{"Wi-Fi"});
    EXPECT_TRUE(NetworkSetupProxyBackend::parseNetworkServices("only a header").empty());
    EXPECT_TRUE(NetworkSetupProxyBackend::parseNetworkServices("").empty());
    // Carriage returns and surrounding spaces are trimmed, while inner spaces of a name are kept.
    EXPECT_EQ(NetworkSetupProxyBackend::parseNetworkServices("h\r\n  Thunderbolt Bridge \r\n"),
              std::vector<std::string>{"Thunderbolt Bridge"});

    // Expected states per output: only "Yes" enables (lowercase "yes" stays false), a key with no
    // value gives "", lines without a known key are ignored in any order, "Enabled:Yes" needs no
    // space, "a::b" keeps everything after the first colon, and empty output gives a default
    // state; the fourth field stays empty for this tool.
    struct Case {
        const char* output;
        ProxyState state;
    };
    for (const Case& c : {
             Case{"Enabled: Yes\nServer: 127.0.0.1\nPort: 9090\nAuthenticated Proxy Enabled: 0\n",
                  {true, "127.0.0.1", "9090", std::nullopt}},
             Case{"Enabled: yes\nServer: proxy\nPort:\n", {false, "proxy", "", std::nullopt}},
             Case{"Enabled: No\nServer:\nPort: 0\n", {false, "", "0", std::nullopt}},
             Case{"Server: a::b\n:\nPort\n\x01\nEnabled:Yes", {true, "a::b", "", std::nullopt}},
             Case{"", {}},
         }) {
        EXPECT_EQ(NetworkSetupProxyBackend::parseProxyState(c.output), c.state) << c.output;
    }
}

// Reads happen in listing order (Wi-Fi, then USB LAN), but writes come in sorted name order, USB
// LAN before Wi-Fi; per service the server and port are set for both kinds before both switches
// are turned on.
TEST(SystemProxyController, AppliesAndRestoresThroughNetworkSetupWithTheSpecifiedArguments) {
    test::TempDir dir;
    FakeNetworkSetup fake;
    fake.setState("Wi-Fi", "webproxy", "Yes", "corp-proxy", "3128");
    auto defaults = defaultsIn(dir);
    SystemProxyController controller(defaults, networkSetup(fake));
    controller.apply(9191);
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                                "-listallnetworkservices",
                                "-getwebproxy Wi-Fi", "-getsecurewebproxy Wi-Fi",
                                "-getwebproxy USB LAN", "-getsecurewebproxy USB LAN",
                                "-setwebproxy USB LAN 127.0.0.1 9191", "-setsecurewebproxy USB LAN 127.0.0.1 9191",
                                "-setwebproxystate USB LAN on", "-setsecurewebproxystate USB LAN on",
                                "-setwebproxy Wi-Fi 127.0.0.1 9191", "-setsecurewebproxy Wi-Fi 127.0.0.1 9191",
                                "-setwebproxystate Wi-Fi on", "-setsecurewebproxystate Wi-Fi on",
                            }));
    // The port is persisted so a later process can tell what was applied.
    EXPECT_EQ(defaults->integer(SystemProxyController::appliedPortKey), 9191);

    // A second apply keeps the first snapshot: the user's settings are what comes back.
    controller.apply(9292);
    // The second apply rewrites the port to 9292 but does not read the settings again, so the kept
    // snapshot still holds corp-proxy.
    EXPECT_EQ(fake.state("Wi-Fi", "webproxy"), "Yes\n127.0.0.1\n9292\n");
    fake.clearCalls();
    controller.restore();
    // USB LAN and Wi-Fi's secure proxy had no state file, so their snapshot has an empty server
    // and they get only "off"; Wi-Fi's web proxy had corp-proxy 3128, so its server is set before
    // its switch goes back on.
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                                "-setwebproxystate USB LAN off", "-setsecurewebproxystate USB LAN off",
                                "-setwebproxy Wi-Fi corp-proxy 3128", "-setwebproxystate Wi-Fi on",
                                "-setsecurewebproxystate Wi-Fi off",
                            }))
        << "a state with an empty server is restored by its on/off switch only";
    EXPECT_EQ(fake.state("Wi-Fi", "webproxy"), "Yes\ncorp-proxy\n3128\n");
    // A successful restore clears the in-memory snapshot and both stored keys.
    EXPECT_TRUE(controller.snapshot().empty());
    EXPECT_FALSE(defaults->contains(SystemProxyController::snapshotKey));
    EXPECT_FALSE(defaults->contains(SystemProxyController::appliedPortKey));
}

TEST(SystemProxyController, ReportsNetworkSetupFailuresAndKeepsTheSnapshotForARetry) {
    test::TempDir dir;
    FakeNetworkSetup fake;
    auto defaults = defaultsIn(dir);
    SystemProxyController controller(defaults, networkSetup(fake));

    // Reading fails on the first service's secure proxy, before any write, so nothing is stored
    // and no setting changes.
    fake.failOn("-getsecurewebproxy");
    try {
        controller.apply(9090);
        FAIL() << "apply should fail";
    } catch (const SystemProxyError& error) {
        EXPECT_EQ(error.kind(), SystemProxyError::Kind::networkSetupFailed);
        // The message quotes the failing command with its service and then the tool's own error
        // output.
        EXPECT_STREQ(error.what(), "`networksetup -getsecurewebproxy Wi-Fi` 执行失败：** Error: -getsecurewebproxy refused\n");
    }
    EXPECT_TRUE(controller.snapshot().empty()) << "nothing changes when reading fails";
    EXPECT_FALSE(defaults->contains(SystemProxyController::snapshotKey));

    fake.clearFailure();
    controller.apply(9090);
    // A restore that fails keeps the snapshot both in memory and in the store, so the retry after
    // clearFailure can finish the job.
    fake.failOn("-setsecurewebproxystate");
    EXPECT_THROW(controller.restore(), SystemProxyError);
    EXPECT_FALSE(controller.snapshot().empty());
    EXPECT_TRUE(defaults->contains(SystemProxyController::snapshotKey));
    fake.clearFailure();
    controller.restore();
    EXPECT_TRUE(controller.snapshot().empty());

    // With no enabled service left, apply stops with its own error kind instead of running any set
    // command.
    writeFile(fs::path(fake.tool()).parent_path() / "services", "header only\n*Disabled\n");
    try {
        controller.apply(9090);
        FAIL() << "apply should fail";
    } catch (const SystemProxyError& error) {
        EXPECT_EQ(error.kind(), SystemProxyError::Kind::noNetworkServices);
        EXPECT_STREQ(error.what(), "未找到可配置的网络服务。");
    }
    // A tool path that cannot be run still surfaces as an exception of std::runtime_error or a
    // type derived from it.
    EXPECT_THROW(SystemProxyController(defaults, std::make_unique<NetworkSetupProxyBackend>("/nonexistent/tool")).apply(1),
                 std::runtime_error);
}

// The app's controller lives for the whole session while quorvelctl makes one per command;
// both must work from the one stored snapshot.
TEST(SystemProxyController, SharesTheStoredSnapshotWithOtherControllers) {
    test::TempDir dir;
    FakeNetworkSetup fake;
    fake.setState("Wi-Fi", "webproxy", "Yes", "corp-proxy", "3128");
    auto defaults = defaultsIn(dir);
    // The app's controller exists before the other one stores a snapshot, so it must read the
    // store when it acts, not only when it is built.
    SystemProxyController app(defaults, networkSetup(fake));  // made at launch, before the command

    SystemProxyController(defaults, networkSetup(fake)).apply(9191);  // quorvelctl system-proxy apply
    app.apply(9292);
    EXPECT_EQ(fake.state("Wi-Fi", "webproxy"), "Yes\n127.0.0.1\n9292\n");
    app.restore();
    EXPECT_EQ(fake.state("Wi-Fi", "webproxy"), "Yes\ncorp-proxy\n3128\n");
    EXPECT_FALSE(defaults->contains(SystemProxyController::snapshotKey));

    // And the other way round: the command restores what the app applied.
    app.apply(9393);
    SystemProxyController(defaults, networkSetup(fake)).restore();
    EXPECT_EQ(fake.state("Wi-Fi", "webproxy"), "Yes\ncorp-proxy\n3128\n");
    fake.clearCalls();
    // The other controller already restored and cleared the store, so the app issues no calls at
    // all rather than replaying an in-memory copy.
    app.restore();  // nothing left to restore: no stale snapshot is replayed
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(app.snapshot().empty());
}

TEST(SystemProxyController, AFailureInTheMiddleOfApplyLeavesTheSnapshotToUndoIt) {
    test::TempDir dir;
    FakeNetworkSetup fake;
    fake.setState("Wi-Fi", "webproxy", "Yes", "corp-proxy", "3128");
    auto defaults = defaultsIn(dir);
    // The first service's web proxy is already changed when its secure web proxy fails.
    fake.failOn("-setsecurewebproxy");
    EXPECT_THROW(SystemProxyController(defaults, networkSetup(fake)).apply(9191), SystemProxyError);
    EXPECT_EQ(fake.state("USB LAN", "webproxy"), "No\n127.0.0.1\n9191\n");
    // The snapshot is stored before the first write, so a partly applied change can still be
    // undone.
    EXPECT_TRUE(defaults->contains(SystemProxyController::snapshotKey)) << "nothing left to undo the change with";

    // What was saved is enough to undo it, even for a controller of a later run.
    fake.clearFailure();
    SystemProxyController later(defaults, networkSetup(fake));
    later.restore();
    EXPECT_EQ(fake.state("USB LAN", "webproxy"), "No\n127.0.0.1\n9191\n") << "server left, switched off";
    EXPECT_EQ(fake.state("Wi-Fi", "webproxy"), "Yes\ncorp-proxy\n3128\n");
    EXPECT_FALSE(defaults->contains(SystemProxyController::snapshotKey));
}

TEST(SystemProxyController, CleansUpAtLaunchAfterACrash) {
    struct Case {
        const char* name;
        // When true, the case applies at 5555 and drops the controller without restoring; when
        // false, Wi-Fi is left pointing at leftServer:9090 with no stored snapshot.
        bool crashedWhileApplied;  // a snapshot was persisted
        bool userChangedSettings;
        const char* leftServer;
        bool expectedResult;
        const char* expectedWiFiWeb;
    };
    for (const Case& c : {
             // Case 1 restores the snapshot even though 9090 is passed and 5555 was applied. Case
             // 2 returns false and leaves the user's settings because none point at the proxy.
             // Case 3 has no snapshot but localhost:9090 matches the given port, so it is only
             // switched off.
             Case{"applied then killed", true, false, "127.0.0.1", true, "No\nold\n8080\n"},
             Case{"user changed them since", true, true, "127.0.0.1", false, "Yes\nother\n3128\n"},
             Case{"nothing recorded, localhost", false, false, "localhost", true, "No\nlocalhost\n9090\n"},
         }) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        FakeNetworkSetup fake;
        fake.setState("Wi-Fi", "webproxy", "No", "old", "8080");
        auto defaults = defaultsIn(dir);
        if (c.crashedWhileApplied) {
            SystemProxyController(defaults, networkSetup(fake)).apply(5555);  // and then the process dies
        } else {
            fake.setState("Wi-Fi", "webproxy", "Yes", c.leftServer, "9090");
        }
        if (c.userChangedSettings) {
            fake.setState("Wi-Fi", "webproxy", "Yes", "other", "3128");
            fake.setState("Wi-Fi", "securewebproxy", "No", "", "0");
            fake.setState("USB LAN", "webproxy", "No", "", "0");
            fake.setState("USB LAN", "securewebproxy", "No", "", "0");
        }
        SystemProxyController relaunched(defaults, networkSetup(fake));
        // The stored applied port is read back at construction; with nothing stored it is empty.
        EXPECT_EQ(relaunched.appliedPort(), c.crashedWhileApplied ? std::optional<uint16_t>(5555) : std::nullopt);
        EXPECT_EQ(relaunched.restoreStaleVarnockIfNeeded(9090), c.expectedResult);
        EXPECT_EQ(fake.state("Wi-Fi", "webproxy"), c.expectedWiFiWeb);
        EXPECT_TRUE(relaunched.snapshot().empty());
        EXPECT_FALSE(defaults->contains(SystemProxyController::snapshotKey));
        // Every case ends with the snapshot dropped, so a second call on the same controller
        // returns false.
        EXPECT_FALSE(relaunched.restoreStaleVarnockIfNeeded(9090)) << "a second launch finds nothing";
    }
}

TEST(SystemProxyController, TreatsACorruptStoredSnapshotAsEmpty) {
    test::TempDir dir;
    auto defaults = defaultsIn(dir);
    // A snapshot maps a service name to its two states, web then secure web; the second state here
    // uses the optional fourth field.
    SystemProxySnapshot snapshot{{"Wi-Fi", {{true, "h", "1", std::nullopt}, {false, "", "", "auto"}}}};
    auto encoded = snapshotToJSON(snapshot);
    EXPECT_EQ(snapshotFromJSON(encoded), snapshot);
    // Each of these must load as empty: text that is not JSON, a JSON array, a state without its
    // port, and a non-boolean "enabled" with an empty secure proxy object.
    for (const std::string& stored : {std::string("not json"), std::string("[]"),
                                      std::string(R"({"Wi-Fi":{"webProxy":{"enabled":true,"server":"h"}}})"),
                                      std::string(R"({"Wi-Fi":{"webProxy":{"enabled":1,"server":"h","port":"1"},"secureWebProxy":{}}})")}) {
        defaults->set(SystemProxyController::snapshotKey, DefaultsData(stored.begin(), stored.end()));
        EXPECT_TRUE(SystemProxyController::loadSnapshot(*defaults).empty()) << stored;
    }
    // 70000 does not fit in uint16_t, so appliedPort reports nothing instead of a wrapped value.
    defaults->set(SystemProxyController::appliedPortKey, std::int64_t(70000));
    FakeNetworkSetup fake;
    EXPECT_FALSE(SystemProxyController(defaults, networkSetup(fake)).appliedPort());
}

// --- GNOME (real dconf on a private session bus) --------------------------------------------

namespace {

class GNOMEProxySettings : public ::testing::Test {
protected:
    void SetUp() override {
        // The private bus is brought up before the schema check, so gsettings talks to that bus
        // and not the user's desktop.
        test::DconfSessionBus::instance();
        if (!DesktopProxyBackend::gnomeSchemaInstalled()) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
        // Resetting all three schemas gives each test, and each loop case that calls SetUp again,
        // the schema defaults to start from.
        for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
            gsettings({"reset-recursively", schema});
        }
    }

    // A failed run is recorded as a test failure but still returns its standard output, so the
    // test goes on.
    static std::string gsettings(const std::vector<std::string>& arguments) {
        auto result = ProcessRunner::run("/usr/bin/gsettings", arguments);
        EXPECT_TRUE(result.succeeded()) << result.combinedOutput();
        return result.standardOutput;
    }
    /// Everything under org.gnome.system.proxy, as another process sees it.
    static std::string everything() { return gsettings({"list-recursively", "org.gnome.system.proxy"}); }
    // gsettings prints values as GVariant text, so strings come back quoted, e.g. "'manual'",
    // while numbers do not, e.g. "9292".
    static std::string get(const std::string& schema, const std::string& key) {
        auto value = gsettings({"get", schema, key});
        if (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }

    // Options as used here: the first flag on, the second off, and no kioslaverc path.
    std::unique_ptr<SystemProxyBackend> gnomeOnly() {
        return std::make_unique<DesktopProxyBackend>(DesktopProxyBackend::Options{true, false, std::nullopt});
    }

    test::TempDir dir_;
};

} // namespace

TEST_F(GNOMEProxySettings, AppliesAndRestoresExactlyWhatTheUserHad) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setUp;
    };
    // The cases cover the default mode, an auto mode with a URL, ignore-hosts and a stale https
    // host, and a manual mode with only an http proxy.
    const Case cases[] = {
        {"none", {}},
        {"auto with its URL and ignore-hosts",
         {{"set", "org.gnome.system.proxy", "autoconfig-url", "http://wpad.example/proxy.pac"},
          {"set", "org.gnome.system.proxy", "ignore-hosts", "['*.corp', 'localhost']"},
          {"set", "org.gnome.system.proxy.https", "host", "stale.example"},
          {"set", "org.gnome.system.proxy", "mode", "auto"}}},
        {"manual with an http proxy only",
         {{"set", "org.gnome.system.proxy.http", "host", "corp-proxy"},
          {"set", "org.gnome.system.proxy.http", "port", "3128"},
          {"set", "org.gnome.system.proxy", "mode", "manual"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const auto& command : c.setUp) gsettings(command);
        const std::string before = everything();

        SystemProxyController controller(defaultsIn(dir_), gnomeOnly());
        controller.apply(9191);
        controller.apply(9292);
        EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
        EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
        EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "9292");
        EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
        EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "9292");

        controller.restore();
        // The whole recursive listing must match byte for byte, so restore must also bring back
        // keys apply did not visibly change.
        EXPECT_EQ(everything(), before);
    }
}

TEST_F(GNOMEProxySettings, RestoresAtNextLaunchAfterAKillUnlessTheUserChangedThem) {
    gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "http://wpad.example/proxy.pac"});
    gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});
    const std::string before = everything();
    auto defaults = defaultsIn(dir_);
    SystemProxyController(defaults, gnomeOnly()).apply(5555);  // then killed: nothing restores

    SystemProxyController relaunched(defaults, gnomeOnly());
    // The first apply was killed without restoring; the next launch finds the stored snapshot and
    // puts mode "auto" and its URL back.
    EXPECT_TRUE(relaunched.restoreStaleVarnockIfNeeded(9090));
    EXPECT_EQ(everything(), before);
    EXPECT_FALSE(defaults->contains(SystemProxyController::snapshotKey));

    // Applied, killed, and then the user changed one of the two: https still points at the
    // proxy, so the snapshot comes back.
    SystemProxyController(defaults, gnomeOnly()).apply(5555);
    gsettings({"set", "org.gnome.system.proxy.http", "host", "mine.example"});
    SystemProxyController again(defaults, gnomeOnly());
    EXPECT_TRUE(again.restoreStaleVarnockIfNeeded(9090)) << "https still points at the proxy";
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");

    // Applied, killed, and then the user picked their own proxy for both: that stays, and the
    // snapshot is dropped.
    SystemProxyController(defaults, gnomeOnly()).apply(5555);
    gsettings({"set", "org.gnome.system.proxy.http", "host", "mine.example"});
    gsettings({"set", "org.gnome.system.proxy.https", "host", "mine.example"});
    const std::string userChanged = everything();
    SystemProxyController userOwn(defaults, gnomeOnly());
    // With both hosts changed by the user, nothing is written, the result is false and the
    // snapshot is dropped.
    EXPECT_FALSE(userOwn.restoreStaleVarnockIfNeeded(9090));
    EXPECT_EQ(everything(), userChanged);
    EXPECT_FALSE(defaults->contains(SystemProxyController::snapshotKey));

    // No snapshot is stored now, but a manual http proxy at localhost:9090 matches the port
    // passed, so the mode goes to "none" and the host is left in place.
    gsettings({"set", "org.gnome.system.proxy.http", "host", "localhost"});
    gsettings({"set", "org.gnome.system.proxy.http", "port", "9090"});
    gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
    SystemProxyController unrecorded(defaults, gnomeOnly());
    EXPECT_TRUE(unrecorded.restoreStaleVarnockIfNeeded(9090));
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'localhost'") << "only switched off";
}

// --- KDE (a scratch kioslaverc) ---------------------------------------------------------------

TEST(KDEProxySettings, AppliesAndRestoresTheFileKeepingEverythingElse) {
    test::TempDir dir;
    const fs::path rc = dir.path() / "kioslaverc";
    // Includes a comment line, a Cache group with its own httpProxy key and a trailing Other
    // group, all of which must survive apply and restore unchanged.
    const std::string original =
        "# written by hand\n"
        "[Cache]\nhttpProxy=not this one\n\n"
        "[Proxy Settings]\n"
        "AuthMode=0\n"
        "NoProxyFor=localhost,127.0.0.1,.corp\n"
        "Proxy Config Script=http://wpad.example/proxy.pac\n"
        "ProxyType=2\n"
        "httpProxy=http://corp-proxy 3128\n"
        "httpsProxy=\n"
        "\n[Other]\nkey=value\n";
    writeFile(rc, original);
    DesktopProxyBackend::Options options{false, true, rc};
    SystemProxyController controller(defaultsIn(dir), std::make_unique<DesktopProxyBackend>(options));
    controller.apply(9191);
    KioslavercFile applied(readFile(rc));
    EXPECT_EQ(applied.value("Proxy Settings", "ProxyType"), "1");
    EXPECT_EQ(applied.value("Proxy Settings", "httpProxy"), "http://127.0.0.1 9191");
    EXPECT_EQ(applied.value("Proxy Settings", "httpsProxy"), "http://127.0.0.1 9191");
    EXPECT_EQ(applied.value("Cache", "httpProxy"), "not this one");
    controller.restore();
    // restore gives back the file byte for byte, comments and blank lines included.
    EXPECT_EQ(readFile(rc), original);

    // A missing file gets the group; after a kill, the next launch leaves the user on "no proxy".
    fs::remove(rc);
    auto defaults = defaultsIn(dir);
    // Applying to a missing file creates the Proxy Settings group, so after the kill there is a
    // snapshot of a file with no proxy set.
    SystemProxyController(defaults, std::make_unique<DesktopProxyBackend>(options)).apply(9090);
    SystemProxyController relaunched(defaults, std::make_unique<DesktopProxyBackend>(options));
    EXPECT_TRUE(relaunched.restoreStaleVarnockIfNeeded(9090));
    KioslavercFile restored(readFile(rc));
    // The stale restore leaves ProxyType 0 and an empty httpProxy, the values recorded for the
    // missing file.
    EXPECT_EQ(restored.value("Proxy Settings", "ProxyType"), "0");
    EXPECT_EQ(restored.value("Proxy Settings", "httpProxy"), "");
}

TEST(KDEProxySettings, ReadsProxyValuesAndFilesOfAnyShape) {
    struct Case {
        const char* value;
        std::pair<std::string, std::string> parsed;
    };
    // The scheme is dropped, the port may follow a space or a colon, a trailing slash is ignored,
    // a bracketed IPv6 host keeps its brackets, and blank input gives two empty strings.
    for (const Case& c : {Case{"http://127.0.0.1 9090", {"127.0.0.1", "9090"}},
                          Case{"http://proxy.corp:3128", {"proxy.corp", "3128"}},
                          Case{"proxy.corp:3128/", {"proxy.corp", "3128"}},
                          Case{"http://[::1]:8080", {"[::1]", "8080"}}, Case{"[::1]", {"[::1]", ""}},
                          Case{"", {"", ""}}, Case{"   ", {"", ""}}}) {
        EXPECT_EQ(DesktopProxyBackend::parseKDEProxyValue(c.value), c.parsed) << c.value;
    }
    // Unparseable lines are kept, spaces around keys and values are trimmed, a "[$e]" suffix
    // counts as the same key and the later line wins (4), a line without "=" has no value, and
    // "[Proxy Settings][Sub]" is a separate group.
    KioslavercFile file("garbage\n=\n[\n[Proxy Settings]\r\nProxyType = 1 \nProxyType[$e]=4\nhttpProxy\n[Proxy Settings][Sub]\nProxyType=3\n");
    EXPECT_EQ(file.value("Proxy Settings", "ProxyType"), "4");
    EXPECT_FALSE(file.value("Proxy Settings", "httpProxy"));
    file.setValue("Proxy Settings", "ProxyType", "0");
    // setValue turns both ProxyType lines into one "ProxyType=0", drops the CR of the group line
    // and leaves every other line as it was.
    EXPECT_EQ(file.contents(), "garbage\n=\n[\n[Proxy Settings]\nProxyType=0\nhttpProxy\n[Proxy Settings][Sub]\nProxyType=3\n");
    // A key in a group that does not exist adds the group.
    file.setValue("New Group", "k", "v");
    EXPECT_EQ(file.value("New Group", "k"), "v");
}

TEST(DesktopProxyBackend, ListsTheDesktopsThatExist) {
    test::TempDir dir;
    // With both flags off there is no desktop to configure, so no services are listed and apply
    // fails.
    DesktopProxyBackend none({false, false, dir.path() / "rc"});
    EXPECT_TRUE(none.networkServices().empty());
    test::TempDir defaultsDir;
    EXPECT_THROW(SystemProxyController(defaultsIn(defaultsDir), std::make_unique<DesktopProxyBackend>(
                                                                     DesktopProxyBackend::Options{false, false, std::nullopt}))
                     .apply(9090),
                 SystemProxyError);
    DesktopProxyBackend kde({false, true, dir.path() / "rc"});
    EXPECT_EQ(kde.networkServices(), std::vector<std::string>{"KDE"});
    // The KDE backend only knows the "KDE" service; asking for another name throws.
    EXPECT_THROW(kde.proxyState(ProxyKind::webProxy, "Wi-Fi"), SystemProxyError);
}

namespace {

// Counts the times a file in `directory` was replaced by a rename, through inotify.
class ReplacementCounter {
public:
    // IN_MOVED_TO reports files renamed into the watched folder, which is how a replace-by-rename
    // shows up; the descriptor is non-blocking so take() never waits.
    explicit ReplacementCounter(const fs::path& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, directory.c_str(), IN_MOVED_TO);
    }
    ~ReplacementCounter() { ::close(fd_); }
    int take(const std::string& name) {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        // Drains all queued events; read returns -1 once the queue is empty, which ends the loop.
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                // Events have variable length: a fixed header followed by len bytes of name, so
                // the cursor moves by both; events without a name (len 0) are skipped.
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len && name == event->name) ++count;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    int fd_;
};

} // namespace

// The rc path is a symlink into dotfiles, so the watcher sits on the target's folder: the file
// must be replaced there and the link kept.
TEST(KDEProxySettings, ReplacesTheSymlinkedFileOncePerApplyAndRestoreUnderItsLock) {
    test::TempDir dir;
    const fs::path dotfiles = dir.path() / "dotfiles";
    fs::create_directories(dotfiles);
    const fs::path target = dotfiles / "kioslaverc";
    const fs::path rc = dir.path() / "kioslaverc";
    const std::string original = "[Proxy Settings]\nProxyType=0\nhttpProxy=\nhttpsProxy=\n";
    writeFile(target, original);
    fs::create_symlink(target, rc);
    DesktopProxyBackend::Options options{false, true, rc};
    SystemProxyController controller(defaultsIn(dir), std::make_unique<DesktopProxyBackend>(options));
    ReplacementCounter replaced(dotfiles);

    // Another writer holds the file's lock: the apply waits for it.
    int holder = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto applying = std::async(std::launch::async, [&] { controller.apply(9191); });
    // After 300 ms the apply is still waiting and the file is untouched.
    EXPECT_EQ(applying.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(readFile(target), original);
    ::close(holder);
    ASSERT_EQ(applying.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    applying.get();

    EXPECT_TRUE(fs::is_symlink(rc));
    EXPECT_EQ(KioslavercFile(readFile(target)).value("Proxy Settings", "httpsProxy"), "http://127.0.0.1 9191");
    // Exactly one rename per apply and one per restore, so each writes the file in a single
    // replacement.
    EXPECT_EQ(replaced.take("kioslaverc"), 1);
    controller.restore();
    EXPECT_EQ(replaced.take("kioslaverc"), 1);
    EXPECT_TRUE(fs::is_symlink(rc));
    EXPECT_EQ(readFile(target), original);
}

TEST(KDEProxySettings, RefusesValuesWithLineBreaks) {
    test::TempDir dir;
    const fs::path rc = dir.path() / "kioslaverc";
    const std::string original = "[Proxy Settings]\nProxyType=0\n";
    writeFile(rc, original);
    DesktopProxyBackend backend(DesktopProxyBackend::Options{false, true, rc});
    // A LF or a CR inside a server value could start a new key or group in the file, so both must
    // be refused.
    for (const std::string server : {"evil\nProxyType=1", "evil\r[Other]"}) {
        SCOPED_TRACE(server);
        try {
            // restoreService and setProxy both throw settingNotApplied with a message containing a
            // fixed substring, and the file stays unchanged.
            backend.restoreService("KDE", ServiceSnapshot{ProxyState{false, server, "8080", "0"}, ProxyState{}});
            ADD_FAILURE() << "written";
        } catch (const SystemProxyError& error) {
            EXPECT_EQ(error.kind(), SystemProxyError::Kind::settingNotApplied);
            EXPECT_NE(std::string(error.what()).find("换行符"), std::string::npos) << error.what();
        }
        EXPECT_THROW(backend.setProxy(ProxyKind::webProxy, "KDE", server, "8080"), SystemProxyError);
    }
    EXPECT_EQ(readFile(rc), original);
}
