// Why a rule did not apply, said where it matters: `serve`'s request and tunnel lines name a
// client the application selection leaves out, the commands that add rules mention a non-empty
// selection, and `env` finds the running proxy's port on the session bus.

#include "support/PrivateSessionBus.hpp"
#include "support/ServeProcess.hpp"
#include "support/TestCertificates.hpp"
#include "support/TestOrigins.hpp"
#include "support/TestPaths.hpp"
#include "CliHarness.hpp"

#include <gtest/gtest.h>

#include "Varnock/Certificates/ProxyEnvironment.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

/// The name the proxy resolves for this test process as a client.
std::string ownExecutableName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// For three selections, a fresh serve handles one plain request and one CONNECT from this process.
// The three are: firefox only, which leaves this process out; firefox plus this process; and
// empty, which selects every client. notSelected must name this client exactly when it is left
// out.
TEST(SelectionHints, ServeNamesAClientTheSelectionLeavesOut) {
    test::IsolatedHome home;
    test::installSharedTestRoot(home.dataHome() / "quorvel" / "Certificates");  // interception, without a new root
    test::PrivateSessionBus bus;
    test::ScopedSessionBusAddress address(bus.address());
    // The origin always answers 200 with body "ok" and closes the connection.
    test::TestOrigin origin([](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/page";
    // Absolute-form request target, the form a client sends to a proxy.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string client = ownExecutableName();

    struct Case {
        std::string apps;
        bool selected;
    };
    // The second selection separates names with a newline, the same form sourceApps uses.
    for (const Case& c : {Case{"firefox", false}, Case{"firefox\n" + client, true}, Case{"", true}}) {
        SCOPED_TRACE(c.apps);
        test::expectOk(test::runCli({"apps", "set", "--apps", c.apps}));
        // Each case starts its own serve after apps set, so it runs with that case's selection.
        test::ServeProcess serve;
        auto port = serve.awaitListening();
        ASSERT_TRUE(port) << "serve did not start";
        EXPECT_EQ(test::parseResponse(test::roundTrip(*port, request)).status, 200);
        ASSERT_TRUE(serve.awaitEvent({{"event", "request"}, {"method", "GET"}, {"path", "/page"}}));
        nlohmann::json line;
        // Keeps the last request line from the events seen so far.
        for (const auto& event : serve.events())
            if (event.value("event", "") == "request") line = event;
        if (c.selected) {
            EXPECT_FALSE(line.contains("notSelected")) << line.dump();
        } else {
            EXPECT_EQ(line.value("notSelected", ""), client) << line.dump();
        }

        // HTTPS: the tunnel line says when the selection kept the client out of interception.
        test::RawClient connect(*port);
        // Only the tunnel event matters; no reply is read before the connection closes.
        connect.send("CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
        ASSERT_TRUE(serve.awaitEvent({{"event", "tunnel"}, {"host", "127.0.0.1"}, {"port", 443}}));
        connect.close();
        // Reuses line, overwriting it with the last tunnel event.
        for (const auto& event : serve.events())
            if (event.value("event", "") == "tunnel") line = event;
        if (c.selected) {
            EXPECT_FALSE(line.contains("notSelected")) << line.dump();
        } else {
            EXPECT_EQ(line.value("notSelected", ""), client) << line.dump();
        }
    }
}

// With two applications selected, every add command's message names them in order and shows both
// ways to change the selection. With nothing selected, the message is empty.
TEST(SelectionHints, CommandsThatAddRulesMentionANonEmptySelection) {
    test::IsolatedHome home;
    const std::vector<std::vector<std::string>> adds = {
        {"forward", "add", "--match", "example.com/api", "--target", "http://127.0.0.1:3000/api"},
        {"forward", "group", "add", "--name", "dev", "--rules", "example.com/v2 http://127.0.0.1:3000/v2"},
        {"header", "add", "--name", "X-Debug", "--value", "1"},
        {"cors", "add", "--url-contains", "example.com/api"},
        {"mock", "add", "--url-contains", "example.com/mock", "--status", "200", "--body", "{}"},
    };
    for (const char* apps : {"firefox,chromium", ""}) {
        test::expectOk(test::runCli({"apps", "set", "--apps", apps}));
        for (const auto& add : adds) {
            SCOPED_TRACE(std::string(apps) + ": " + add[0] + " " + add[1]);
            auto run = test::runCli(add);
            test::expectOk(run);
            const std::string message = run.envelope.value("message", "");
            // Checks whether the C string is non-empty.
            if (*apps) {
                for (const char* part : {"only for requests from the selected applications (firefox, chromium)",
                                         "quorvelctl apps add NAME", "quorvelctl apps set --apps \"\""})
                    EXPECT_NE(message.find(part), std::string::npos) << message;
            } else {
                EXPECT_EQ(message, "") << "nothing is selected: every application gets the rules";
            }
        }
    }
    // Changing or removing a rule says nothing about the selection.
    test::expectOk(test::runCli({"apps", "set", "--apps", "firefox"}));
    auto list = test::expectOk(test::runCli({"header", "list"}));
    ASSERT_FALSE(list.empty());
    auto disabled = test::runCli({"header", "disable", list[0]["id"].get<std::string>()});
    test::expectOk(disabled);
    // The message key is absent altogether, not merely empty.
    EXPECT_FALSE(disabled.envelope.contains("message"));
}

TEST(SelectionHints, EnvUsesTheRunningProxysPortAndFallsBackToTheDefault) {
    test::IsolatedHome home;
    test::PrivateSessionBus bus;
    test::ScopedSessionBusAddress address(bus.address());
    {
        test::ServeProcess serve;
        auto port = serve.awaitListening();
        ASSERT_TRUE(port) << "serve did not start";
        // Guards the test's meaning: on the default port, a port read from the bus could not be
        // told apart from the fallback.
        ASSERT_NE(*port, defaultProxyPort);
        auto run = test::runCli({"env", "--json"});
        auto data = test::expectOk(run);
        EXPECT_EQ(data["port"], *port);
        EXPECT_EQ(data["variables"]["https_proxy"], "http://127.0.0.1:" + std::to_string(*port));
        EXPECT_EQ(run.standardError, "") << "the proxy listens: no notice";
        // --port still wins over the running proxy.
        EXPECT_EQ(test::expectOk(test::runCli({"env", "--json", "--port", "8899"}))["port"], 8899);
    }
    // No proxy on the bus: the default port, with the notice when nothing listens there.
    auto run = test::runCli({"env", "--json"});
    EXPECT_EQ(test::expectOk(run)["port"], defaultProxyPort);
    // The notice is checked only when nothing listens on the default port, since another process
    // may hold it.
    if (!isListening(defaultProxyPort)) {
        EXPECT_NE(run.standardError.find("nothing listens on 127.0.0.1:9090"), std::string::npos) << run.standardError;
    }
}

} // namespace
