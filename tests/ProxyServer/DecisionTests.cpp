/*
 * Exercises ForwardRequestContext::make directly, with no sockets: from a request head and a
 * ProxyConfiguration it yields the upstream destination, whether TLS is used, the rewritten head,
 * the debug headers, any local CORS or mock answer and the rules that acted. The helpers build a
 * configuration with its header and application lists cleared, so only what each test adds takes
 * part. They also build rules and heads, and `decide` calls the seven-argument make as a request
 * that was not intercepted. Some tests round-trip the chosen head through appendRequestHead and
 * HTTPParser. The last test checks that the shared_ptr overload stays tied to its own
 * configuration.
 */
#include <gtest/gtest.h>

#include "Varnock/ProxyServer/ForwardRequestContext.hpp"
#include "Varnock/ProxyServer/HTTPParser.hpp"

namespace quorvel {
namespace {

// Clears additionalHeaders and sourceApps so that only what each test adds takes part in the
// decision.
ProxyConfiguration emptyConfiguration() {
    ProxyConfiguration configuration;
    configuration.additionalHeaders.clear();
    configuration.sourceApps.clear();
    return configuration;
}

// The text holds one "Name: value" per line. A line without that form is skipped, as the stage
// test shows.
HTTPHeader headerRule(std::string text, HeaderInjectionStage stage = HeaderInjectionStage::request,
                      HeaderMatchRules rules = {}, bool enabled = true) {
    return HTTPHeader(Uuid::random(), "", "", std::move(text), stage, enabled, std::move(rules));
}

// Each line of the rules text is a match text and a target separated by a space. The first
// matching line wins.
ForwardRuleGroup forwardGroup(std::string rulesText, bool enabled = true) {
    return ForwardRuleGroup(Uuid::random(), "g", std::move(rulesText), std::nullopt, enabled);
}

MockRule mockRule(std::string url, std::string methods = "", std::string status = "200", std::string body = "{}") {
    return MockRule{Uuid::random(), std::move(url), std::move(methods), std::move(status), std::move(body), true};
}

HTTPRequestHead get(std::string uri, HTTPHeaders headers = {{"Host", "app.test"}}, std::string method = "GET") {
    return HTTPRequestHead{std::move(method), std::move(uri), {1, 1}, std::move(headers), {}};
}

ForwardRequestContext decide(const HTTPRequestHead& head, const ProxyConfiguration& configuration,
                             std::optional<std::string> app = std::nullopt,
                             std::optional<std::string> diagnostics = std::nullopt) {
    // Not intercepted, and both optional host arguments empty.
    return ForwardRequestContext::make(head, configuration, false, std::nullopt, std::nullopt, app, diagnostics);
}

std::string ruleHeader(const ForwardRequestContext& context) {
    const std::string* value = context.proxyDebugHeaders.first("x-quorvel-rule");
    return value ? *value : std::string("<none>");
}

TEST(DecisionTests, NoRulesSendsEveryRequestToItsOwnDestination) {
    // With an absolute URL and no rules, the destination comes from the URL and the forwarded uri
    // keeps only path and query.
    auto context = decide(get("http://h:8080/a?b=1"), emptyConfiguration());
    EXPECT_EQ(context.destination, Destination("h", 8080));
    EXPECT_FALSE(context.upstreamUsesTLS);
    EXPECT_EQ(context.forwardHead.uri, "/a?b=1");
    EXPECT_EQ(context.proxyDebugHeaders, (HTTPHeaders{{"x-quorvel-rule", "proxy=active; matched=none; app=all"}}));
    EXPECT_FALSE(context.shouldHandleCORSPreflight);
    EXPECT_FALSE(context.mockRule);
    EXPECT_TRUE(context.corsHeaders.empty());
}

TEST(DecisionTests, ForwardingRulesChooseTargetTLSAndPath) {
    auto configuration = emptyConfiguration();
    // "/api/users?id=1" matches "app.test/api". The matched prefix is replaced by the target path
    // "/v2", giving "/v2/users?id=1", and Host becomes the target host with its port.
    configuration.forwardRuleGroups = {forwardGroup("app.test/api https://backend.test:8443/v2\napp.test http://short.test")};
    configuration.rewriteToLocalhost = true; // a forwarding rule beats the rewrite
    auto context = decide(get("/api/users?id=1"), configuration);
    EXPECT_EQ(context.destination, Destination("backend.test", 8443));
    EXPECT_TRUE(context.upstreamUsesTLS);
    EXPECT_EQ(context.forwardHead.uri, "/v2/users?id=1");
    EXPECT_EQ(context.forwardHead.headers.first("Host") ? *context.forwardHead.headers.first("Host") : "", "backend.test:8443");
    EXPECT_EQ(ruleHeader(context), "proxy=active; forward=app.test/api; app=all");
    EXPECT_EQ(*context.proxyDebugHeaders.first("X-Quorvel-Forwarding"), "forwarded=rule; matchedRule=app.test/api");
    // The forwarding debug header follows the rule header, as the second field.
    EXPECT_EQ(context.proxyDebugHeaders.fields()[1].name, "X-Quorvel-Forwarding");

    // An intercepted HTTPS request forwarded to an http target goes out plain.
    configuration.forwardRuleGroups = {forwardGroup("secure.test http://127.0.0.1:3000")};
    auto intercepted = ForwardRequestContext::make(get("/x", {{"Host", "secure.test"}}), configuration, true,
                                                   std::string("secure.test"), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(intercepted.upstreamUsesTLS);
    EXPECT_EQ(intercepted.destination, Destination("127.0.0.1", 3000));
}

TEST(DecisionTests, RewriteToLocalhostAppliesWhenNoRuleClaimsTheRequest) {
    auto configuration = emptyConfiguration();
    configuration.rewriteToLocalhost = true;
    configuration.targetPort = 3000;
    auto context = decide(get("http://app.test/page"), configuration);
    EXPECT_EQ(context.destination, Destination("127.0.0.1", 3000));
    EXPECT_FALSE(context.upstreamUsesTLS);
    EXPECT_EQ(*context.forwardHead.headers.first("Host"), "127.0.0.1:3000");
}

// Whatever part of the URL a rule's match text leaves over, the upstream gets a request line
// it can parse: the head as written reads back with the same target.
TEST(DecisionTests, ForwardedTargetsAlwaysParseUpstream) {
    // The remainder after the match text is appended to the target path, with "/" added in front
    // when it does not start with one. For example, ":8080/x" becomes "/:8080/x", and an empty
    // remainder becomes "/".
    struct Case {
        std::string rules, url, target;
    } cases[] = {
        {"example.test/api http://127.0.0.1:3000", "http://example.test/api?users?id<1", "/?users?id<1"},
        {"example.test/api http://127.0.0.1:3000/v2", "http://example.test/api?x=1", "/v2?x=1"},
        {"example.test http://127.0.0.1:3000", "http://example.test:8080/x", "/:8080/x"},
        {"example.test/api http://127.0.0.1:3000", "http://example.test/api", "/"},
        {"example.test/ http://127.0.0.1:3000/%E4%B8%AD/", "http://example.test/a", "/%E4%B8%AD/a"},
    };
    // Records each parsed request head so the test can compare the uri read back from the wire.
    struct Heads : HTTPParser::Delegate {
        std::vector<HTTPRequestHead> heads;
        void onRequestHead(HTTPRequestHead&& head) override { heads.push_back(std::move(head)); }
        void onBody(std::string_view) override {}
        bool onEnd(HTTPHeaders&&) override { return false; }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules + " / " + c.url);
        auto configuration = emptyConfiguration();
        configuration.forwardRuleGroups = {forwardGroup(c.rules)};
        auto context = decide(get(c.url), configuration);
        EXPECT_EQ(context.forwardHead.uri, c.target);
        std::string wire;
        appendRequestHead(wire, context.forwardHead);
        Heads parsed;
        HTTPParser parser(HTTPParser::Kind::request, parsed);
        // Any parse error is reported together with the wire text that caused it.
        EXPECT_NE(parser.feed(wire).status, HTTPParser::Status::error) << parser.errorDescription() << "\n" << wire;
        ASSERT_EQ(parsed.heads.size(), 1u) << wire;
        EXPECT_EQ(parsed.heads[0].uri, c.target);
    }
}

TEST(DecisionTests, AnInvalidEnabledForwardingRuleFailsTheRequest) {
    auto configuration = emptyConfiguration();
    // The single-token line makes an enabled group throw RequestForwardRuleError. A disabled group
    // is not checked, even with an ftp target.
    configuration.forwardRuleGroups = {forwardGroup("onlyonetoken\nx y")};
    EXPECT_THROW(decide(get("http://app.test/"), configuration), RequestForwardRuleError);
    configuration.forwardRuleGroups = {forwardGroup("x ftp://nope", false)};
    EXPECT_NO_THROW(decide(get("http://app.test/"), configuration));
}

TEST(DecisionTests, ApplicationsThatAreNotSelectedGetNoRulesButStillTheRewrite) {
    auto configuration = emptyConfiguration();
    configuration.sourceApps = "firefox\nchromium";
    configuration.rewriteToLocalhost = true;
    configuration.forwardRuleGroups = {forwardGroup("app.test http://forward.test")};
    configuration.mockRules = {mockRule("app.test")};
    configuration.additionalHeaders = {headerRule("X-A: 1")};
    auto context = decide(get("http://app.test/"), configuration, std::string("curl"));
    EXPECT_TRUE(context.proxyDebugHeaders.empty());
    EXPECT_FALSE(context.mockRule);
    EXPECT_EQ(context.destination, Destination("127.0.0.1", 3000));
    EXPECT_FALSE(context.forwardHead.headers.contains("X-A"));

    // An unresolved application still gets the rules. The diagnostic's tab is shown as a space,
    // and the selection is listed comma-joined.
    auto unresolved = decide(get("http://other.test/"), configuration, std::nullopt, std::string("netlink=miss\tpid=0"));
    EXPECT_EQ(ruleHeader(unresolved),
              "proxy=active; header=request:X-A; app=unresolved; diagnostic=netlink=miss pid=0; selectedApps=firefox,chromium");
    // "Firefox Nightly" counts as selected although the selection entry is "firefox".
    auto selected = decide(get("http://other.test/"), configuration, std::string("Firefox Nightly"));
    EXPECT_EQ(ruleHeader(selected), "proxy=active; header=request:X-A; app=Firefox Nightly; selectedApps=firefox,chromium");
}

TEST(DecisionTests, HeaderRulesSplitByStageAndAreDescribed) {
    auto configuration = emptyConfiguration();
    // One rule per kind: URL/method-matched, multi-line, response stage, URL that does not match,
    // malformed, and disabled.
    configuration.additionalHeaders = {
        headerRule("X-A: 1", HeaderInjectionStage::request, {"/api", "GET", ""}),
        headerRule("Host: injected.test\nX-B: 2\nX-B: 3"),
        headerRule("X-R: r", HeaderInjectionStage::response),
        headerRule("X-Skip: 1", HeaderInjectionStage::request, {"/elsewhere", "", ""}),
        headerRule("not a header line"),
        headerRule("X-Off: 1", HeaderInjectionStage::request, {}, false),
    };
    auto context = decide(get("/api/x", {{"Host", "app.test"}, {"x-b", "client"}, {"X-C", "c"}}), configuration);
    // Injected headers replace same-named client headers regardless of case. Within one rule a
    // repeated name keeps its last value (X-B: 3), and Connection: close is appended at the end.
    EXPECT_EQ(context.forwardHead.headers,
              (HTTPHeaders{{"X-C", "c"}, {"X-A", "1"}, {"Host", "injected.test"}, {"X-B", "3"}, {"Connection", "close"}}));
    ASSERT_EQ(context.responseHeaders.size(), 1u);
    EXPECT_EQ(context.responseHeaders[0].headersText, "X-R: r");
    EXPECT_EQ(ruleHeader(context), "proxy=active; header=request:X-A[url=/api,methods=GET]; "
                                   "header=request:Host,X-B,X-B; header=response:X-R; app=all");
}

TEST(DecisionTests, CORSAndMocksDecideLocalAnswers) {
    auto configuration = emptyConfiguration();
    configuration.cors.rules = {CORSRule{Uuid::random(), "/api", true}, CORSRule{Uuid::random(), "app.test", true},
                                CORSRule{Uuid::random(), "/nothing", true}};
    // Mocks are listed most specific first. GET /api/users takes the first one, with status 201
    // and body "[]".
    configuration.mockRules = {mockRule("/api/users", "GET, OPTIONS", "201", "[]"), mockRule("/api")};
    // An OPTIONS request with an Origin header is a preflight. The allow-origin header echoes that
    // origin, and both matching CORS rules are named.
    auto preflight = decide(get("/api/users", {{"Host", "app.test"}, {"Origin", "http://web.test"}}, "OPTIONS"), configuration);
    EXPECT_TRUE(preflight.shouldHandleCORSPreflight);
    EXPECT_EQ(*preflight.corsHeaders.first("Access-Control-Allow-Origin"), "http://web.test");
    // The preflight is answered before the mock, which therefore is not named.
    EXPECT_EQ(ruleHeader(preflight), "proxy=active; cors=/api; cors=app.test; app=all");

    auto mocked = decide(get("/api/users"), configuration);
    EXPECT_FALSE(mocked.shouldHandleCORSPreflight);
    ASSERT_TRUE(mocked.mockRule);
    EXPECT_EQ(mocked.mockRule->responseBody, "[]");
    // Without an Origin header the allow-origin value is "*".
    EXPECT_EQ(*mocked.corsHeaders.first("Access-Control-Allow-Origin"), "*");
}

TEST(DecisionTests, AnswersNameOnlyTheRulesThatActOnThem) {
    auto configuration = emptyConfiguration();
    configuration.additionalHeaders = {headerRule("X-Req: 1"), headerRule("X-Resp: 1", HeaderInjectionStage::response)};
    configuration.cors.rules = {CORSRule{Uuid::random(), "/cors", true}};
    configuration.mockRules = {mockRule("/mock"), mockRule("/cors")};
    auto types = [](const ForwardRequestContext& context) {
        std::vector<std::string> texts;
        for (const auto& rule : context.actedRules) texts.push_back(rule.type + ":" + rule.text);
        return texts;
    };
    struct Case {
        std::string name;
        HTTPRequestHead head;
        std::string header, errorHeader;
        std::vector<std::string> acted;
    };
    // errorHeader is the debug header for an error answer the proxy makes itself. It leaves out
    // response-stage rules, since those act only on relayed answers.
    const Case cases[] = {
        // A relayed answer gets the response-stage rule; the proxy's own 502 for it does not.
        {"relayed", get("/api"), "proxy=active; header=request:X-Req; header=response:X-Resp; app=all",
         "proxy=active; header=request:X-Req; app=all", {"header:header=request:X-Req", "header:header=response:X-Resp"}},
        {"mock", get("/mock"), "proxy=active; header=request:X-Req; mock=/mock; app=all",
         "proxy=active; header=request:X-Req; mock=/mock; app=all", {"header:header=request:X-Req", "mock:/mock"}},
        // The preflight is answered first: its mock never acts.
        {"preflight", get("/cors", {{"Host", "app.test"}}, "OPTIONS"), "proxy=active; header=request:X-Req; cors=/cors; app=all",
         "proxy=active; header=request:X-Req; cors=/cors; app=all", {"header:header=request:X-Req", "cors:/cors"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = decide(c.head, configuration);
        EXPECT_EQ(ruleHeader(context), c.header);
        const std::string* error = context.errorAnswerDebugHeaders().first("x-quorvel-rule");
        EXPECT_EQ(error ? *error : "<none>", c.errorHeader);
        EXPECT_EQ(types(context), c.acted);
    }
}

TEST(DecisionTests, WithNothingSelectedTheApplicationChangesNothing) {
    // The log names the client, the decision stays that of every application.
    auto configuration = emptyConfiguration();
    // sourceApps stays empty, so no application is selected.
    configuration.additionalHeaders = {headerRule("X-A: 1")};
    auto named = decide(get("/a"), configuration, std::string("curl"), std::string("netlink=matched"));
    EXPECT_EQ(ruleHeader(named), "proxy=active; header=request:X-A; app=all");
    EXPECT_TRUE(named.sourceAppAllowed);
    auto shared = std::make_shared<const ProxyConfiguration>(configuration);
    // The shared_ptr overload must give the same debug headers as the overload taking a plain
    // configuration.
    auto engine = ForwardRequestContext::make(get("/a"), shared, false, std::nullopt, std::nullopt, std::string("curl"),
                                              std::nullopt);
    EXPECT_EQ(engine.proxyDebugHeaders, named.proxyDebugHeaders);
}

TEST(DecisionTests, DebugTextsAreCleanedAndCut) {
    auto configuration = emptyConfiguration();
    // The first rule's surrounding space and CR LF are trimmed, which is why it prints as
    // "cors=app.test". The 30 long rules push the header past its 2048-character cut.
    configuration.cors.rules = {CORSRule{Uuid::random(), " app.test\r\n", true}};
    for (int i = 0; i < 30; ++i) configuration.cors.rules.push_back(CORSRule{Uuid::random(), "app.test" + std::string(100, 'x'), true});
    auto context = decide(get("http://app.test" + std::string(100, 'x') + "/"), configuration);
    const std::string header = ruleHeader(context);
    EXPECT_EQ(header.size(), 2048u);
    EXPECT_EQ(header.rfind("proxy=active; cors=app.test; cors=app.testxxx", 0), 0u);

    // Cuts count characters, not bytes.
    EXPECT_EQ(prefixCharacters("ééé", 2), "éé");
    // The cut counts UTF-8 characters: two of "ééé" keep four bytes, while plain ASCII keeps
    // exactly the count.
    EXPECT_EQ(prefixCharacters(std::string(3000, 'a'), 1024).size(), 1024u);
    // Tabs, CR and LF become spaces, runs of spaces collapse, and the ends are trimmed.
    EXPECT_EQ(cleanedDebugText("\t a\rb\nc \n"), "a b c");
}

} // namespace
} // namespace quorvel

namespace quorvel {
namespace {

TEST(DecisionTests, RememberedMatchesNeverOutliveTheirConfiguration) {
    const auto head = HTTPRequestHead{"GET", "http://app.test/api", {1, 1}, {{"Host", "app.test"}}, {}};
    auto decideShared = [&](const std::shared_ptr<const ProxyConfiguration>& configuration) {
        return ForwardRequestContext::make(head, configuration, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    };
    // Each round uses a distinct port, 1000 + round, so a result remembered from an earlier
    // configuration would show up as a wrong destination.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Each round's configuration may land at the previous one's address once that is freed.
        ProxyConfiguration value;
        value.additionalHeaders.clear();
        value.sourceApps.clear();
        value.forwardRuleGroups = {ForwardRuleGroup(Uuid::random(), "g",
                                                    "app.test http://127.0.0.1:" + std::to_string(1000 + round),
                                                    std::nullopt, true)};
        auto configuration = std::make_shared<const ProxyConfiguration>(value);
        // Two calls with the same shared configuration must agree with each other and with a call
        // on the plain value.
        auto first = decideShared(configuration);
        auto again = decideShared(configuration);
        EXPECT_EQ(first.destination, Destination("127.0.0.1", uint16_t(1000 + round)));
        EXPECT_EQ(again.destination, first.destination);
        EXPECT_EQ(again.forwardHead, ForwardRequestContext::make(head, value, false, std::nullopt, std::nullopt,
                                                                 std::nullopt, std::nullopt).forwardHead);
    }
}

} // namespace
} // namespace quorvel
