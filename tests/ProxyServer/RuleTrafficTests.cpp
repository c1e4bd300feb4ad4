#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "ProxyTestSupport.hpp"

namespace quorvel::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

HTTPHeader headerRule(std::string text, HeaderInjectionStage stage = HeaderInjectionStage::request) {
    return HTTPHeader(Uuid::random(), "", "", std::move(text), stage, true, {});
}

ForwardRuleGroup forwardGroup(std::string rulesText) {
    return ForwardRuleGroup(Uuid::random(), "g", std::move(rulesText), std::nullopt, true);
}

MockRule mockRule(std::string url, std::string status, std::string body, std::string methods = "") {
    return MockRule{Uuid::random(), std::move(url), std::move(methods), std::move(status), std::move(body), true};
}

std::string request(const std::string& method, const std::string& target, const std::string& extra = {}) {
    return method + " " + target + " HTTP/1.1\r\nHost: app.test\r\n" + extra + "\r\n";
}

TEST(RuleTrafficTests, ForwardingRulesSendRequestsToTheirTarget) {
    TestOrigin origin(TestOrigin::fixed("forwarded"));
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {forwardGroup("app.test/api http://127.0.0.1:" + std::to_string(origin.port()) + "/v2")};
    RunningProxy proxy(configuration);

    auto response = parseResponse(proxy.get(request("GET", "http://app.test/api/users?id=1")));
    EXPECT_EQ(response.body, "forwarded");
    EXPECT_EQ(response.header("x-quorvel-rule"), "proxy=active; forward=app.test/api; app=all");
    EXPECT_EQ(response.header("X-Quorvel-Forwarding"), "forwarded=rule; matchedRule=app.test/api");
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(requestLine(origin.requests()[0]), "GET /v2/users?id=1 HTTP/1.1");
    EXPECT_EQ(rawHeader(origin.requests()[0], "Host"), "127.0.0.1:" + std::to_string(origin.port()));
    auto event = proxy.recorder.waitFor(ProxyEvent::Kind::request);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->path, "/v2/users?id=1");
}

TEST(RuleTrafficTests, AnHTTPSTargetMakesThePlainRequestGoOutOverTLS) {
    TestCertificateAuthority authority;
    ScopedEnvironment trust("SSL_CERT_FILE", authority.rootPath().string());
    TestOrigin origin(TestOrigin::fixed("over tls"), {.tls = authority.serverContext()});
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {forwardGroup("app.test https://localhost:" + std::to_string(origin.port()))};
    RunningProxy proxy(configuration);
    auto response = parseResponse(proxy.get(request("GET", "http://app.test/x")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "over tls");
}

TEST(RuleTrafficTests, HeaderRulesCORSAndDebugHeadersApplyInOrder) {
    TestOrigin origin([](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nX-Server: a\r\nx-server: b\r\nAccess-Control-Allow-Origin: origin\r\n"
                           "x-quorvel-rule: spoofed\r\nContent-Length: 2\r\n\r\nok");
    });
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.additionalHeaders = {headerRule("X-Injected: yes\nAccept: text/plain"),
                                       headerRule("X-Server: rule\nAccess-Control-Allow-Origin: rule",
                                                  HeaderInjectionStage::response)};
    configuration.cors.rules = {CORSRule{Uuid::random(), "127.0.0.1", true}};
    RunningProxy proxy(configuration);
    auto response = parseResponse(proxy.get(request(
        "GET", "http://127.0.0.1:" + std::to_string(origin.port()) + "/", "Accept: */*\r\nOrigin: http://web.test\r\n")));
    EXPECT_EQ(response.count("X-Server"), 1u);
    EXPECT_EQ(response.header("X-Server"), "rule");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "http://web.test"); // CORS wins over the rule
    EXPECT_EQ(response.count("x-quorvel-rule"), 1u);
    EXPECT_EQ(response.header("x-quorvel-rule"),
              "proxy=active; header=request:X-Injected,Accept; header=response:X-Server,Access-Control-Allow-Origin; "
              "cors=127.0.0.1; app=all");
    EXPECT_EQ(response.headers.back().first, "x-quorvel-rule"); // the debug header comes last

    ASSERT_TRUE(origin.waitForRequests(1));
    const auto sent = origin.requests()[0];
    EXPECT_EQ(rawHeader(sent, "X-Injected"), "yes");
    EXPECT_EQ(rawHeader(sent, "Accept"), "text/plain");
    EXPECT_EQ(parseResponse(sent).count("Accept"), 1u);
}

TEST(RuleTrafficTests, PreflightsAndMocksAreAnsweredLocally) {
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.cors.rules = {CORSRule{Uuid::random(), "/api", true}};
    configuration.mockRules = {mockRule("/api/teapot", "418", "{\"tea\":true}"), mockRule("/api/empty", "299", ""),
                               mockRule("/api", "201", "[]")};
    RunningProxy proxy(configuration);

    // Nothing listens on app.test: every answer here is local.
    const std::string raw = proxy.get(request("OPTIONS", "http://app.test/api/x", "Origin: http://web.test\r\n"
                                                                               "Access-Control-Request-Method: PUT\r\n"));
    auto preflight = parseResponse(raw);
    EXPECT_EQ(preflight.statusLine, "HTTP/1.1 204 No Content");
    EXPECT_FALSE(preflight.header("Content-Length"));
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://web.test");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "PUT");
    EXPECT_EQ(preflight.header("Connection"), "close");
    EXPECT_EQ(preflight.header("x-quorvel-rule"), "proxy=active; cors=/api; app=all") << "the preflight goes before the mock";
    EXPECT_EQ(preflight.body, "");

    struct Case {
        const char* path;
        std::string statusLine;
        std::string body;
    } cases[] = {
        {"/api/teapot", "HTTP/1.1 418 I'm a teapot", "{\"tea\":true}"},
        {"/api/empty", "HTTP/1.1 299 ", ""},
        {"/api/list", "HTTP/1.1 201 Created", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto mocked = parseResponse(proxy.get(request("GET", std::string("http://app.test") + c.path)));
        EXPECT_EQ(mocked.statusLine, c.statusLine);
        EXPECT_EQ(mocked.body, c.body);
        EXPECT_EQ(mocked.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(mocked.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(mocked.header("Access-Control-Allow-Origin"), "*");
    }
}

TEST(RuleTrafficTests, The502CarriesTheDebugHeaders) {
    ClosedPort closed;
    const uint16_t port = closed.port();
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {forwardGroup("app.test http://127.0.0.2:" + std::to_string(port))};
    RunningProxy proxy(configuration);
    auto response = parseResponse(proxy.get(request("GET", "http://app.test/")));
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.header("x-quorvel-rule"), "proxy=active; forward=app.test; app=all");
    EXPECT_EQ(response.header("X-Quorvel-Forwarding"), "forwarded=rule; matchedRule=app.test");
}

TEST(RuleTrafficTests, UnselectedApplicationsGetOnlyTheRewrite) {
    // The selection names an application this test process is not, so its requests are
    // not covered: no rule and no debug header, yet the rewrite to the local port applies.
    TestOrigin origin(TestOrigin::fixed("local dev server"));
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.sourceApps = "no-such-browser-quorvel";
    configuration.rewriteToLocalhost = true;
    configuration.targetPort = origin.port();
    configuration.mockRules = {mockRule("app.test", "200", "mocked")};
    RunningProxy proxy(configuration);
    // The client must be another process: the proxy's own sockets never name an application.
    const std::string command = "curl -s -i --max-time 10 -x http://127.0.0.1:" + std::to_string(proxy.port) +
                                " http://app.test/page";
    std::string raw;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) raw.append(buffer, n);
        ::pclose(pipe);
    }
    auto response = parseResponse(raw);
    EXPECT_EQ(response.body, "local dev server");
    EXPECT_FALSE(response.header("x-quorvel-rule"));
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(rawHeader(origin.requests()[0], "Host"), "127.0.0.1:" + std::to_string(origin.port()));
}

TEST(RuleTrafficTests, AnInvalidForwardingRuleIsAnswered400WithItsText) {
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {forwardGroup("lonely")};
    RunningProxy proxy(configuration);
    auto response = parseResponse(proxy.get(request("GET", "http://app.test/")));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.header("x-quorvel-rule"), "proxy=active; matched=error");
    EXPECT_NE(response.body.find("请求转发规则第 1 行"), std::string::npos) << response.body;
}

} // namespace
} // namespace quorvel::test
