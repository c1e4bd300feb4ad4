// break … edits the stored breakpoint rules and switch; paused … drives a running proxy's held
// exchanges from a second process over the session bus.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "CliHarness.hpp"
#include "Varnock/ProxyServer/ExchangeLogBus.hpp"
#include "Varnock/ProxyServer/ProxyServer.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TestOrigins.hpp"

namespace quorvel::test {
namespace {

using nlohmann::json;

TEST(BreakCommandsTests, RulesAndTheSwitchAreStoredAndListed) {
    IsolatedHome home;
    const json added = expectOk(runCli({"break", "add", "--url-contains", "/api/users", "--stage", "response", "--methods", "get post"}));
    EXPECT_EQ(added["stage"], "response");
    EXPECT_EQ(added["methods"], "GET, POST");
    const std::string id = added["id"];
    expectOk(runCli({"break", "update", id, "--stage", "both"}));
    expectOk(runCli({"break", "disable", id}));
    auto listed = expectOk(runCli({"break", "list"}));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["stage"], "both");
    EXPECT_EQ(listed[0]["isEnabled"], false);

    auto on = expectOk(runCli({"break", "on", "--timeout", "60"}));
    EXPECT_EQ(on["breakpoints"], (json{{"enabled", true}, {"timeoutSeconds", 60}}));
    auto off = expectOk(runCli({"break", "off"}));
    EXPECT_EQ(off["breakpoints"]["enabled"], false);
    EXPECT_EQ(off["breakpoints"]["timeoutSeconds"], 60) << "the timeout is kept";

    expectError(runCli({"break", "add", "--url-contains", "x", "--stage", "later"}), "usage", 2);
    expectError(runCli({"break", "on", "--timeout", "0"}), "usage", 2);
    expectError(runCli({"break", "remove", "5B1E7C2A-3D4F-4A5B-9C6D-7E8F9A0B1C2D"}), "not_found");
    // explain names the rule that would hold an exchange, at each stage.
    expectOk(runCli({"break", "enable", id}));
    expectOk(runCli({"apps", "set", "--apps", ""})); // every application: the rules apply to explain's request
    const json explained = expectOk(runCli({"explain", "http://a.test/api/users/1"}));
    EXPECT_EQ(explained["breakpoints"]["enabled"], false);
    EXPECT_EQ(explained["breakpoints"]["request"]["id"], id);
    EXPECT_EQ(explained["breakpoints"]["response"]["urlContains"], "/api/users");
    EXPECT_TRUE(expectOk(runCli({"explain", "http://a.test/other"}))["breakpoints"]["request"].is_null());
    expectOk(runCli({"break", "remove", id}));
    EXPECT_TRUE(expectOk(runCli({"break", "list"})).empty());
    // The configuration export carries them.
    expectOk(runCli({"break", "add", "--url-contains", "/x"}));
    auto exported = expectOk(runCli({"config", "export"}));
    EXPECT_EQ(exported["breakpointRules"].size(), 1u);
    EXPECT_EQ(exported["breakpoints"]["enabled"], false);
}

TEST(BreakCommandsTests, AnAgentWaitsForAHeldExchangeAndResumesItWithEdits) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    TestOrigin origin(TestOrigin::fixed("{\"ok\":true}"));
    ProxyConfiguration configuration;
    configuration.additionalHeaders.clear();
    configuration.sourceApps.clear();
    configuration.interceptHTTPS = false;
    configuration.listenPort = 0;
    configuration.breakpoints = {.enabled = true, .timeoutSeconds = 300};
    configuration.breakpointRules = {{.urlContains = "/api", .methods = "", .stage = BreakpointStage::response}};
    ProxyServer server(configuration, nullptr, 2);
    server.start();
    std::string problem;
    auto service = ExchangeLogBusService::start(server.exchangeLog(), *server.listenPort(), "test", problem,
                                                server.sharedBreakpoints());
    ASSERT_TRUE(service) << problem;

    expectError(runCli({"paused", "wait", "--timeout", "1"}), "timeout");
    auto answer = std::async(std::launch::async, [&] {
        return roundTrip(*server.listenPort(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                                   "/api/me HTTP/1.1\r\nHost: a\r\nCookie: session=secret\r\n\r\n");
    });
    const json held = expectOk(runCli({"paused", "wait", "--timeout", "10"}));
    ASSERT_TRUE(held.is_object());
    EXPECT_EQ(held["stage"], "response");
    EXPECT_EQ(held["status"], 200);
    EXPECT_EQ(held["body"], "{\"ok\":true}");
    EXPECT_EQ(held["breakpoint"]["urlContains"], "/api");
    const std::string id = std::to_string(held["id"].get<uint64_t>());
    EXPECT_EQ(expectOk(runCli({"paused", "list"})).size(), 1u);
    // Credentials reach the caller only unless it asks for them to be replaced.
    EXPECT_NE(held.dump().find("session=secret"), std::string::npos);
    const json redacted = expectOk(runCli({"paused", "show", id, "--redact"}));
    EXPECT_EQ(redacted.dump().find("session=secret"), std::string::npos);

    expectError(runCli({"paused", "resume", id, "--url", "/elsewhere"}), "invalid_argument");
    expectOk(runCli({"paused", "resume", id, "--status", "503", "--set-header", "X-From: agent", "--body", "{\"ok\":false}"}));
    const auto response = parseResponse(answer.get());
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.header("X-From"), "agent");
    EXPECT_EQ(response.body, "{\"ok\":false}");
    expectError(runCli({"paused", "resume", id}), "not_found");
    expectError(runCli({"paused", "abort", "999"}), "not_found");
    service.reset();
    server.stop();
}

TEST(BreakCommandsTests, PausedCommandsWithoutAProxySayItIsNotRunning) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    expectError(runCli({"paused", "list"}), "proxy_not_running");
}

} // namespace
} // namespace quorvel::test
