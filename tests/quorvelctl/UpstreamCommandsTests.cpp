#include <fstream>

#include <gtest/gtest.h>

#include "CliHarness.hpp"
#include "Varnock/Host/SystemProxyController.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "support/TestOrigins.hpp"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;

namespace {

TEST(UpstreamCommandsTests, SettingsAreChangedShownAndTravelWithTheConfiguration) {
    IsolatedHome home;
    TestCertificateAuthority devCA;
    const std::string pem = devCA.rootPath().string();

    auto shown = expectOk(runCli({"upstream", "show"}));
    EXPECT_EQ(shown["trust"], json({{"caFiles", json::array()}, {"acceptLoopbackCertificates", false}}));
    EXPECT_EQ(shown["proxy"]["mode"], "systemPrevious");
    EXPECT_TRUE(shown["activeProxy"].is_null());

    expectOk(runCli({"upstream", "ca", "add", "--file", pem}));
    expectOk(runCli({"upstream", "ca", "add", "--file", pem}));  // idempotent
    expectOk(runCli({"upstream", "loopback-certificates", "accept"}));
    auto set = expectOk(runCli({"upstream", "proxy", "set", "--mode", "explicit", "--url", "http://Proxy.Corp:3128/",
                                "--no-proxy", ".corp, 10.0.0.5"}));
    EXPECT_EQ(set["trust"], json({{"caFiles", {pem}}, {"acceptLoopbackCertificates", true}}));
    EXPECT_EQ(set["proxy"], json({{"mode", "explicit"}, {"url", "http://proxy.corp:3128"}, {"noProxy", {".corp", "10.0.0.5"}}}));
    EXPECT_EQ(set["activeProxy"], "proxy.corp:3128");

    // Exported with the rules, and imported elsewhere as they were.
    const auto exported = expectOk(runCli({"config", "export"}));
    EXPECT_EQ(exported["upstreamTrust"], set["trust"]);
    EXPECT_EQ(exported["upstreamProxy"], set["proxy"]);
    IsolatedHome elsewhere;
    expectOk(runCli({"config", "import", "-"}, {}, exported.dump()));
    EXPECT_EQ(expectOk(runCli({"upstream", "show"})), set);

    expectOk(runCli({"upstream", "ca", "remove", "--file", pem}));
    expectError(runCli({"upstream", "ca", "remove", "--file", pem}), "not_found");
    expectOk(runCli({"upstream", "loopback-certificates", "refuse"}));
    auto none = expectOk(runCli({"upstream", "proxy", "set", "--mode", "none"}));
    EXPECT_EQ(none["proxy"]["url"], "http://proxy.corp:3128") << "kept for switching back";
    EXPECT_EQ(none["proxy"]["noProxy"], json({".corp", "10.0.0.5"}));
    EXPECT_TRUE(none["activeProxy"].is_null());
    EXPECT_EQ(none["trust"], json({{"caFiles", json::array()}, {"acceptLoopbackCertificates", false}}));
}

TEST(UpstreamCommandsTests, RefusedValuesWriteNothingAndCredentialsAreNeverPrinted) {
    IsolatedHome home;
    const auto notPEM = (home.root() / "notes.txt").string();
    std::ofstream(notPEM) << "hello\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* code;
    } cases[] = {
        {"missing file", {"upstream", "ca", "add", "--file", (home.root() / "gone.pem").string()}, "invalid_argument"},
        {"not PEM", {"upstream", "ca", "add", "--file", notPEM}, "invalid_argument"},
        {"explicit without URL", {"upstream", "proxy", "set", "--mode", "explicit"}, "invalid_argument"},
        {"credentials", {"upstream", "proxy", "set", "--mode", "explicit", "--url", "http://alice:s3cret@proxy:3128"},
         "invalid_argument"},
        {"HTTPS proxy", {"upstream", "proxy", "set", "--mode", "explicit", "--url", "https://proxy:3128"},
         "invalid_argument"},
        {"unknown mode", {"upstream", "proxy", "set", "--mode", "pac"}, "usage"},
        {"malformed range", {"upstream", "proxy", "set", "--mode", "none", "--no-proxy", "corp.example, 10.0.0.0/33"},
         "invalid_argument"},
    };
    const json before = expectOk(runCli({"upstream", "show"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = runCli(c.arguments);
        expectError(run, c.code, std::string(c.code) == "usage" ? 2 : 1);
        EXPECT_EQ(run.standardOutput.find("s3cret"), std::string::npos) << run.standardOutput;
        EXPECT_EQ(run.standardError.find("s3cret"), std::string::npos) << run.standardError;
    }
    EXPECT_EQ(expectOk(runCli({"upstream", "show"})), before);
}

TEST(UpstreamCommandsTests, ShowsTheManualProxyRecordedWhenOursWasApplied) {
    IsolatedHome home;
    SystemProxySnapshot snapshot;
    snapshot["Wired"].webProxy = {true, "proxy.corp", "3128", "manual"};
    const std::string encoded = snapshotToJSON(snapshot).dump();
    QuorvelDefaults::appDefaults()->edit([&](DefaultsDictionary& values) {
        values[SystemProxyController::snapshotKey] = DefaultsData(encoded.begin(), encoded.end());
    });
    auto shown = expectOk(runCli({"upstream", "show"}));
    EXPECT_EQ(shown["previousSystemProxy"], "proxy.corp:3128");
    EXPECT_EQ(shown["activeProxy"], "proxy.corp:3128");

    // The pure choice, for the cases a desktop records.
    auto service = [](ProxyState web, ProxyState secure) {
        ServiceSnapshot recorded;
        recorded.webProxy = std::move(web);
        recorded.secureWebProxy = std::move(secure);
        return SystemProxySnapshot{{"Wired", recorded}};
    };
    const ProxyState off{false, "", "", std::string("none")};
    EXPECT_EQ(previousManualProxy(service({false, "proxy.corp", "3128", std::string("none")}, off)), std::nullopt);
    EXPECT_EQ(previousManualProxy(service(off, {true, "secure.corp", "443", std::string("manual")})),
              (UpstreamProxyAddress{"secure.corp", 443}));
    EXPECT_EQ(previousManualProxy(service({true, "http://typed.corp/", "8080", std::string("manual")}, off)),
              (UpstreamProxyAddress{"typed.corp", 8080}))
        << "typed with a scheme";
    EXPECT_EQ(previousManualProxy(service({true, "proxy.corp", "", std::string("manual")}, off)), std::nullopt);
    EXPECT_EQ(previousManualProxy(service({true, "fd00::1", "3128", std::string("manual")}, off)),
              (UpstreamProxyAddress{"fd00::1", 3128}));
}

} // namespace
