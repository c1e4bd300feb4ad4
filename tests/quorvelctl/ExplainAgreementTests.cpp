// explain must agree with the engine: the same requests through a real `quorvelctl serve`.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "CliHarness.hpp"
#include "support/ServeProcess.hpp"
#include "support/TestOrigins.hpp"

using namespace quorvel::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The number fills the last twelve digits of a UUID, so 1 gives
// 00000000-0000-4000-8000-000000000001. The buffer holds 36 characters plus the terminator.
json rule(int id, const std::string& match, const std::string& target, const std::string& methods = "",
          const std::string& exclude = "") {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", id);
    return {{"id", text}, {"matchText", match}, {"targetURL", target}, {"methods", methods}, {"excludeFilter", exclude}};
}

json configuration(const std::string& base, const std::string& sourceApps) {
    const std::string hostPort = base.substr(7);
    return {{"schemaVersion", 1},
            {"appIdentifier", "com.ostrevane.quorvel"},
            {"forwardRuleGroups",
             {{{"id", "00000000-0000-4000-8000-000000000100"}, {"name", "first"}, {"rulesText", ""}, {"isEnabled", true},
               {"rules", {rule(1, hostPort + "/api", base + "/one"), rule(2, "/api/users", base + "/post", "POST"),
                          rule(3, "/api/list", base + "/excluded", "", "secret")}}},
              {{"id", "00000000-0000-4000-8000-000000000200"}, {"name", "second"}, {"rulesText", ""}, {"isEnabled", true},
               {"rules", {rule(4, hostPort + "/api/users", base + "/long"), rule(5, hostPort + "/api", base + "/tie")}}},
              {{"id", "00000000-0000-4000-8000-000000000300"}, {"name", "off"}, {"rulesText", ""}, {"isEnabled", false},
               {"rules", {rule(6, hostPort + "/api/users/1", base + "/disabled")}}}}},
            {"headerRules",
             {{{"id", "00000000-0000-4000-8000-000000000011"}, {"name", ""}, {"value", ""}, {"headersText", "X-A: 1"},
               {"stage", "request"}, {"isEnabled", true}, {"rules", {{"urlContains", "/api"}, {"methods", "GET"}, {"sourceApps", ""}}}},
              {{"id", "00000000-0000-4000-8000-000000000013"}, {"name", ""}, {"value", ""}, {"headersText", "X-R: 2"},
               {"stage", "response"}, {"isEnabled", true}, {"rules", {{"urlContains", ""}, {"methods", ""}, {"sourceApps", ""}}}}}},
            {"corsRules", {{{"id", "00000000-0000-4000-8000-000000000021"}, {"urlContains", "/cors"}, {"isEnabled", true}}}},
            {"mockRules",
             {{{"id", "00000000-0000-4000-8000-000000000031"}, {"urlContains", "/mock"}, {"methods", "GET"},
               {"statusCodeText", "201"}, {"responseBody", "{\"mock\":1}"}, {"isEnabled", true}}}},
            {"sourceApps", sourceApps}};
}

/// Sends one request through the proxy and checks the answer against explain's account of it.
void expectAgreement(uint16_t proxyPort, TestOrigin& origin, const fs::path& config, const std::string& method,
                     const std::string& url, const std::vector<std::string>& appArguments = {}) {
    SCOPED_TRACE(method + " " + url);
    // explain reads the same file that serve loaded, so both work from identical rules; any --app
    // arguments are appended.
    std::vector<std::string> argv = {"explain", url, "--method", method, "--config", config.string()};
    argv.insert(argv.end(), appArguments.begin(), appArguments.end());
    auto explained = expectOk(runCli(argv));

    // Counting before the request lets any new origin request be attributed to this one.
    size_t before = origin.requests().size();
    auto response = parseResponse(roundTrip(proxyPort, method + " " + url + " HTTP/1.1\r\nHost: " +
                                                              url.substr(7, url.find('/', 7) - 7) + "\r\n\r\n"));
    // A local answer such as a mock or a CORS preflight must carry explain's status and never
    // reach the origin.
    if (explained["answeredLocally"].get<bool>()) {
        EXPECT_EQ(response.status, explained["localAnswer"]["status"].get<int>());
        EXPECT_EQ(origin.requests().size(), before);  // nothing reached the origin
    } else {
        // The origin always answers 200. The forwarded request line must carry explain's upstream
        // target, and every header explain lists must appear with its value.
        EXPECT_EQ(response.status, 200);
        ASSERT_TRUE(origin.waitForRequests(before + 1));
        auto raw = origin.requests()[before];
        EXPECT_EQ(requestLine(raw), method + " " + explained["upstream"]["target"].get<std::string>() + " HTTP/1.1");
        for (const auto& h : explained["upstream"]["headers"])
            EXPECT_EQ(rawHeader(raw, h["name"]), h["value"].get<std::string>()) << h["name"];
    }
    // The debugging headers the client sees are the ones explain names, and only those.
    EXPECT_EQ(response.header("x-quorvel-rule").has_value(), !explained["debugHeaders"].empty());
    for (const auto& h : explained["debugHeaders"]) EXPECT_EQ(response.header(h["name"]), h["value"].get<std::string>());
}

} // namespace

// The origin answers every request with 200 "ok". serve gets port 0 and reports the port it bound
// through awaitListening.
TEST(ExplainAgreementTest, ExplainMatchesWhatServeDoes) {
    IsolatedHome home;
    TestOrigin origin([](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    fs::path config = home.root() / "config.json";
    std::ofstream(config) << configuration(base, "").dump();
    ServeProcess serve({"--config", config.string(), "--port", "0"});
    const auto port = serve.awaitListening();
    ASSERT_TRUE(port) << "serve did not start";

    struct Case {
        const char* method;
        std::string path;
    };
    const Case cases[] = {
        {"GET", "/api/users/1"},           // the longest match wins across groups; the disabled group is skipped
        {"GET", "/api/other?x=1"},         // a tie of equal match texts goes to the first group
        {"POST", "/api/users"},            // method filter
        {"GET", "/api/list?q=secret"},     // exclude filter
        {"GET", "/elsewhere"},             // no rule: the request's own destination
        {"OPTIONS", "/cors/preflight"},    // CORS preflight answered locally
        {"GET", "/cors/data"},
        {"GET", "/mock/user"},             // mock answered locally
        {"POST", "/mock/user"},            // the mock's method filter lets it through
    };
    // Each case goes through expectAgreement against the same serve instance and origin.
    for (const auto& c : cases) expectAgreement(*port, origin, config, c.method, base + c.path);
}

// The selection names an application that no process here has, so the proxy should treat this test
// as unselected unless it could not resolve the owner at all.
TEST(ExplainAgreementTest, AnUnselectedApplicationGetsNoRulesInBoth) {
    IsolatedHome home;
    TestOrigin origin([](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    fs::path config = home.root() / "config.json";
    std::ofstream(config) << configuration(base, "no-such-application-xyz").dump();
    ServeProcess serve({"--config", config.string(), "--port", "0"});
    const auto port = serve.awaitListening();
    ASSERT_TRUE(port) << "serve did not start";

    // Find out what the proxy made of this test process: not selected (no debugging headers) or,
    // when its owner could not be resolved, unresolved (rules apply).
    auto probe = parseResponse(roundTrip(*port, "GET " + base + "/probe HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto rule = probe.header("x-quorvel-rule");
    std::vector<std::string> app;
    // Not selected: explain is asked about a fixed application name that the selection does not
    // contain. Unresolved: explain runs without --app, and rules apply in both.
    if (!rule) app = {"--app", "quorvelctlTests"};
    else ASSERT_NE(rule->find("app=unresolved"), std::string::npos) << *rule;
    // When app is empty, the two slots become "--method GET", so the argument list keeps the same
    // shape.
    auto explained = expectOk(runCli({"explain", base + "/api/users/1", "--config", config.string(),
                                      app.empty() ? "--method" : app[0], app.empty() ? "GET" : app[1]}));
    // explain reports the client as allowed only in the unresolved case.
    EXPECT_EQ(explained["sourceApp"]["allowed"], app.empty());
    expectAgreement(*port, origin, config, "GET", base + "/api/users/1", app);
}
