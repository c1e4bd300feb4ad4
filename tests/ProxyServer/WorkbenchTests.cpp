/*
 * Exercises the proxy's workbench features: repeating captured exchanges, composing new requests,
 * searching and comparing exchange records, and importing HAR documents. The repeat tests first
 * send a request through a running proxy to a local test origin and wait for it to finish in the
 * exchange log. They then rebuild it with requestFromRecord or requestFromEdits and send it with
 * injectRequest. The raw requests the origin received are compared through the seen helper.
 * Validation, mark, search and comparison tests call the library directly with no network, and the
 * HAR tests round-trip harDocument output through readHAR and importHARRecords.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ProxyTestSupport.hpp"
#include "Varnock/ProxyServer/ExchangeWorkbench.hpp"
#include "Varnock/ProxyServer/HARExport.hpp"
#include "Varnock/ProxyServer/HARImport.hpp"
#include "Varnock/ProxyServer/RequestInjection.hpp"

namespace quorvel::test {
namespace {

// Builds a request-stage header rule from one "Name: value" line, with a fresh random id so
// repeated calls never share an id.
HTTPHeader headerRule(std::string text) {
    return HTTPHeader(Uuid::random(), "", "", std::move(text), HeaderInjectionStage::request, true, {});
}

/// The request as the origin saw it, without the fields the proxy always rewrites.
struct SeenRequest {
    // The request line as the origin got it, for example "POST /items?x=1 HTTP/1.1".
    std::string line;
    std::string token;
    std::string contentType;
    // Empty when no X-Rule header arrived, which is how the tests tell whether a rule acted.
    std::string rule;
    std::string body;
};

// Missing headers become empty strings, so an absent header and an empty one compare equal here.
SeenRequest seen(const std::string& raw) {
    return {requestLine(raw), rawHeader(raw, "X-Token").value_or(""), rawHeader(raw, "Content-Type").value_or(""),
            rawHeader(raw, "X-Rule").value_or(""), requestBody(raw)};
}

// Ignores the request and always answers 200; Content-Length 2 matches the body "ok".
std::string echoOrigin(const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"; }

TEST(RepeatTests, RepeatsAPlainExchangeWithTheSameBytesUnderTheRulesOfTheMoment) {
    TestOrigin origin(echoOrigin);
    RunningProxy proxy;
    // The request line carries the absolute URL, as a forward proxy receives it; the query is kept
    // so the repeat can be checked for it.
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/items?x=1";
    // Content-Length 7 matches the seven bytes of {"a":1}.
    parseResponse(proxy.get("POST " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: abc\r\n"
                            "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));
    auto first = finishedExchanges(*proxy.server->exchangeLog(), 1);
    ASSERT_EQ(first.size(), 1u);

    // A rule added after the capture acts on the repeat.
    auto configuration = RunningProxy::emptyConfiguration();
    // The rule is installed only after the capture, so the original lacks X-Rule and the repeat
    // carries it.
    configuration.additionalHeaders = {headerRule("X-Rule: now")};
    proxy.server->configurationStore().update(configuration);
    // Empty edits rebuild the recorded request unchanged; the timeout bounds the wait for the
    // injected exchange to finish.
    auto repeat = injectRequest(*proxy.server->exchangeLog(), proxy.port, requestFromRecord(*first[0], {}),
                                std::chrono::seconds(20));

    // Index 0 is the captured request and index 1 its repeat.
    ASSERT_TRUE(origin.waitForRequests(2));
    auto original = seen(origin.requests()[0]), again = seen(origin.requests()[1]);
    EXPECT_EQ(again.line, original.line);
    // The origin receives the origin-form line, holding only the path and query.
    EXPECT_EQ(again.line, "POST /items?x=1 HTTP/1.1");
    EXPECT_EQ(again.token, "abc");
    EXPECT_EQ(again.contentType, "application/json");
    EXPECT_EQ(again.body, original.body);
    EXPECT_EQ(again.body, "{\"a\":1}");
    EXPECT_EQ(original.rule, "");
    EXPECT_EQ(again.rule, "now");

    EXPECT_EQ(repeat->replayOf, first[0]->id);
    // With no app given, an injected request is attributed to "quorvelctl".
    EXPECT_EQ(repeat->app, "quorvelctl");
    EXPECT_EQ(repeat->status, 200);
    EXPECT_EQ(repeat->url, url);
    EXPECT_EQ(repeat->requestBody.data, "{\"a\":1}");
    // The lookup uses the lower-case name; the debug header names each rule that acted, here
    // "header=request:X-Rule".
    const std::string* debug = repeat->clientResponseHeaders.first("x-quorvel-rule");
    ASSERT_NE(debug, nullptr) << "the repeat's answer carries the debug headers";
    EXPECT_NE(debug->find("header=request:X-Rule"), std::string::npos) << *debug;
    EXPECT_EQ(exchangeSummaryJSON(*repeat)["replayOf"], first[0]->id);
}

TEST(RepeatTests, AppliesEditsAndComposesRequestsFromNothing) {
    TestOrigin origin(echoOrigin);
    RunningProxy proxy;
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    parseResponse(proxy.get("POST " + base + "/a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: abc\r\n"
                            "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\nold"));
    auto first = finishedExchanges(*proxy.server->exchangeLog(), 1);
    ASSERT_EQ(first.size(), 1u);

    // Each edit replaces one part: the method, the whole URL including path and query, X-Token's
    // value, the Content-Type header and the body "old".
    RequestEdits edits;
    edits.method = "PUT";
    edits.url = base + "/b?y=2";
    edits.setHeaders = {{"X-Token", "new"}};
    // Removal is given in lower case yet drops "Content-Type", as the empty contentType at the
    // check below shows.
    edits.removeHeaders = {"content-type"};
    edits.body = "edited";
    auto edited = injectRequest(*proxy.server->exchangeLog(), proxy.port, requestFromRecord(*first[0], edits),
                                std::chrono::seconds(20));
    // With only a URL, the composed request is sent as GET with a Host header taken from the URL's
    // host and port.
    RequestEdits compose;
    compose.url = base + "/c";
    compose.setHeaders = {{"Accept", "application/json"}};
    auto composed = injectRequest(*proxy.server->exchangeLog(), proxy.port, requestFromEdits(compose),
                                  std::chrono::seconds(20));

    // Three requests reach the origin: the original, the edited repeat and the composed one.
    ASSERT_TRUE(origin.waitForRequests(3));
    auto again = seen(origin.requests()[1]);
    EXPECT_EQ(again.line, "PUT /b?y=2 HTTP/1.1");
    EXPECT_EQ(again.token, "new");
    EXPECT_EQ(again.contentType, "");
    EXPECT_EQ(again.body, "edited");
    EXPECT_EQ(edited->replayOf, first[0]->id);
    const std::string fromNothing = origin.requests()[2];
    EXPECT_EQ(requestLine(fromNothing), "GET /c HTTP/1.1");
    EXPECT_EQ(rawHeader(fromNothing, "Accept"), "application/json");
    EXPECT_EQ(rawHeader(fromNothing, "Host"), "127.0.0.1:" + std::to_string(origin.port()));
    // A request composed from nothing is not a repeat, so replayOf stays empty.
    EXPECT_FALSE(composed->replayOf);
    EXPECT_EQ(composed->status, 200);
}

TEST(RepeatTests, CountsAsTheNamedApplicationForTheSelection) {
    TestOrigin origin(echoOrigin);
    auto configuration = RunningProxy::emptyConfiguration();
    // Only "quorvelctl" is selected, so rules act only on requests attributed to it.
    configuration.sourceApps = "quorvelctl";
    configuration.additionalHeaders = {headerRule("X-Rule: selected")};
    RunningProxy proxy(configuration);
    struct Case {
        std::optional<std::string> app;
        bool selected;
    };
    // With no app, the request counts as "quorvelctl", is selected and gets X-Rule; as "firefox"
    // it is not selected and no rule acts.
    for (const Case& c : {Case{std::nullopt, true}, Case{"firefox", false}}) {
        SCOPED_TRACE(c.app.value_or("(default)"));
        RequestEdits edits;
        edits.url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
        edits.app = c.app;
        auto record = injectRequest(*proxy.server->exchangeLog(), proxy.port, requestFromEdits(edits), std::chrono::seconds(20));
        EXPECT_EQ(record->app, c.app.value_or("quorvelctl"));
        EXPECT_EQ(record->rulesApplied, c.selected);
        // forwardedRequestHeaders holds what went upstream after the rules, so x-rule is there
        // only when rules were applied.
        const std::string* forwarded = record->forwardedRequestHeaders.first("x-rule");
        EXPECT_EQ(forwarded != nullptr, c.selected);
    }
}

TEST(RepeatTests, AnUnreachableTargetEndsAsARecordedFailure) {
    RunningProxy proxy;
    RequestEdits edits;
    // Nothing is expected to listen on port 1; injectRequest still returns a record, ending as
    // upstreamError with status 502 rather than throwing.
    edits.url = "http://127.0.0.1:1/gone";
    auto record = injectRequest(*proxy.server->exchangeLog(), proxy.port, requestFromEdits(edits), std::chrono::seconds(20));
    EXPECT_EQ(record->outcome, ExchangeOutcome::upstreamError);
    EXPECT_EQ(record->status, 502);
}

TEST(RepeatTests, RefusesACutBodyUnlessOneIsGivenAndRequestsThatCannotBeSent) {
    ExchangeRecord record;
    record.id = 7;
    record.method = "POST";
    record.url = "http://a.test/";
    // Appending 10 bytes under a cap of 4 keeps the first 4 and marks the body cut, which the
    // error message reports as "first 4 of 10 bytes".
    record.requestBody.append(std::string(10, 'x'), 4);
    try {
        // A record with a cut body cannot be repeated as-is, so this must throw bodyCut instead of
        // sending the partial body.
        requestFromRecord(record, {});
        ADD_FAILURE() << "a cut body was sent";
    } catch (const RequestInjectionError& error) {
        EXPECT_EQ(error.kind, RequestInjectionError::Kind::bodyCut);
        EXPECT_NE(std::string(error.what()).find("first 4 of 10 bytes"), std::string::npos) << error.what();
    }
    RequestEdits withBody;
    // Supplying a whole body in the edits replaces the cut one, so the same record then rebuilds
    // without error.
    withBody.body = "whole";
    EXPECT_EQ(requestFromRecord(record, withBody).body, "whole");

    struct Case {
        const char* name;
        std::string method, url, headerName, headerValue;
    };
    // Each case breaks exactly one rule and must be refused with Kind::invalid.
    const Case cases[] = {
        {"line break in a value", "GET", "http://a.test/", "X-A", "1\r\nX-Injected: 2"},
        {"bad header name", "GET", "http://a.test/", "X A", "1"},
        {"method with a space", "GE T", "http://a.test/", "X-A", "1"},
        {"CONNECT", "CONNECT", "http://a.test/", "X-A", "1"},
        {"not http", "GET", "ftp://a.test/", "X-A", "1"},
        {"relative URL", "GET", "/path", "X-A", "1"},
        {"port out of range", "GET", "http://a.test:70000/", "X-A", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InjectedRequest request;
        request.method = c.method;
        request.url = c.url;
        request.headers.add(c.headerName, c.headerValue);
        try {
            // The second argument is the body size limit; 1024 here.
            validateInjectedRequest(request, 1024);
            ADD_FAILURE() << "accepted";
        } catch (const RequestInjectionError& error) {
            EXPECT_EQ(error.kind, RequestInjectionError::Kind::invalid);
        }
    }
    InjectedRequest large;
    large.url = "http://a.test/";
    // 1025 bytes is one over the limit of 1024.
    large.body = std::string(1025, 'b');
    EXPECT_THROW(validateInjectedRequest(large, 1024), RequestInjectionError);
}

TEST(RepeatTests, ANewClientCannotTakeAMarkMeantForAnotherPort) {
    InjectionMark mark;
    mark.app = "quorvelctl";
    // Marks live in one process-wide store keyed by client port.
    InjectionMarks::shared().put(40000, mark);
    // A mark is taken only by the port it was put under, and taking removes it, so the second take
    // of 40000 fails.
    EXPECT_FALSE(InjectionMarks::shared().take(40001));
    EXPECT_TRUE(InjectionMarks::shared().take(40000));
    EXPECT_FALSE(InjectionMarks::shared().take(40000)) << "a mark is taken once";
}

class RepeatInterceptedTest : public InterceptingProxyTest {};

TEST_F(RepeatInterceptedTest, RepeatsAnInterceptedExchangeThroughTheSameDecision) {
    TestOrigin origin(echoOrigin);
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {ForwardRuleGroup(Uuid::random(), "g",
                                                        "https://www.replay.test/api http://127.0.0.1:" +
                                                            std::to_string(origin.port()) + "/v2",
                                                        std::nullopt, true)};
    startProxy(configuration);
    {
        InterceptedClient client(port, "www.replay.test", root());
        ASSERT_TRUE(client.secured);
        client.send("POST /api/items?q=1 HTTP/1.1\r\nHost: www.replay.test\r\nX-Token: tls\r\n"
                    "Content-Length: 5\r\n\r\nhello");
        ASSERT_NE(client.readHead().find("200"), std::string::npos);
    }
    auto first = finishedExchanges(*server->exchangeLog(), 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0]->kind, ExchangeKind::https);

    // The repeat of an https record goes through the same forward rule, while the record keeps the
    // client-facing https URL.
    auto repeat = injectRequest(*server->exchangeLog(), port, requestFromRecord(*first[0], {}), std::chrono::seconds(20));
    ASSERT_TRUE(origin.waitForRequests(2));
    auto original = seen(origin.requests()[0]), again = seen(origin.requests()[1]);
    EXPECT_EQ(again.line, original.line);
    EXPECT_EQ(again.line, "POST /v2/items?q=1 HTTP/1.1");
    EXPECT_EQ(again.token, "tls");
    EXPECT_EQ(again.body, "hello");
    EXPECT_EQ(repeat->kind, ExchangeKind::https);
    EXPECT_EQ(repeat->url, "https://www.replay.test/api/items?q=1");
    EXPECT_EQ(repeat->replayOf, first[0]->id);
    EXPECT_EQ(repeat->status, 200);
    EXPECT_NE(repeat->clientResponseHeaders.first("x-quorvel-rule"), nullptr);
}

// MARK: Search and compare

ExchangeRecord searchable() {
    ExchangeRecord record;
    record.url = "http://shop.test/cart";
    record.requestHeaders.add("Authorization", "Bearer Needle-Token");
    // The cap of 1024 exceeds the body, so the whole JSON is kept.
    record.responseBody.append("{\"user\":\"Haystack\"}", 1024);
    return record;
}

TEST(SearchTests, FindsTextInHeadersAndBodiesWithinTheScope) {
    const auto record = searchable();
    struct Case {
        const char* text;
        ExchangeSearchScope scope;
        bool found;
    };
    // Matching ignores case and includes header names; "/cart" appears only in the URL yet is
    // found under the bodies scope, and empty text matches anything.
    const Case cases[] = {
        {"needle-token", ExchangeSearchScope::headers, true}, {"needle-token", ExchangeSearchScope::bodies, false},
        {"HAYSTACK", ExchangeSearchScope::bodies, true},      {"haystack", ExchangeSearchScope::headers, false},
        {"authorization", ExchangeSearchScope::all, true},    {"/cart", ExchangeSearchScope::bodies, true},
        {"absent", ExchangeSearchScope::all, false},          {"", ExchangeSearchScope::headers, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(exchangeMatchesSearch(record, c.text, c.scope), c.found);
    }
    EXPECT_EQ(parseExchangeSearchScope("bodies"), ExchangeSearchScope::bodies);
    // An unknown scope name yields an empty optional.
    EXPECT_FALSE(parseExchangeSearchScope("cookies"));
}

TEST(CompareTests, ComparesHeadsAndJSONBodiesStructurally) {
    ExchangeRecord a, b;
    a.id = 1;
    b.id = 2;
    a.method = b.method = "GET";
    a.url = b.url = "http://api.test/user";
    a.status = 200;
    b.status = 500;
    a.requestHeaders.add("X-Token", "one");
    // Header names are compared in lower case, so X-Token and x-token are one header differing in
    // value.
    b.requestHeaders.add("x-token", "two");
    b.requestHeaders.add("X-Extra", "1");
    a.responseBody.append(R"({"user":{"name":"ann","roles":["a","b"]},"n":1})", 1024);
    b.responseBody.append(R"({ "n": 1, "user": {"name": "bob", "roles": ["a"]} })", 1024);
    auto result = compareExchangeJSON(exchangeRecordJSON(a, true), exchangeRecordJSON(b, true));
    EXPECT_FALSE(result["equal"].get<bool>());
    // The result echoes the first record's id under "a".
    EXPECT_EQ(result["a"], 1);
    auto differences = result["differences"];
    auto has = [&](const std::string& path, const nlohmann::json& left, const nlohmann::json& right) {
        for (const auto& difference : differences)
            if (difference["path"] == path) return difference["a"] == left && difference["b"] == right;
        return false;
    };
    EXPECT_TRUE(has("/response/status", 200, 500)) << differences.dump();
    EXPECT_TRUE(has("/request/headers/x-token", "one", "two")) << differences.dump();
    // A header present on one side only shows null for the missing side.
    EXPECT_TRUE(has("/request/headers/x-extra", nullptr, "1")) << differences.dump();
    const auto& body = result["responseBody"];
    EXPECT_EQ(body["format"], "json");
    // Key order and spacing are ignored and arrays are compared by index, so roles ["a","b"]
    // against ["a"] gives one difference at /user/roles/1 with b null.
    EXPECT_EQ(body["differences"], nlohmann::json::parse(R"([{"path":"/user/name","a":"ann","b":"bob"},
                                                              {"path":"/user/roles/1","a":"b","b":null}])"));
    EXPECT_TRUE(result["requestBody"]["equal"].get<bool>());

    // The same JSON written differently is equal; plain text that differs shows both sides.
    ExchangeRecord c = a, d = a;
    d.responseBody = {};
    // Same content as a's body with the keys reordered, so the whole comparison is equal.
    d.responseBody.append(R"({"n":1, "user":{"roles":["a","b"],"name":"ann"}})", 1024);
    EXPECT_TRUE(compareExchangeJSON(exchangeRecordJSON(c, true), exchangeRecordJSON(d, true))["equal"].get<bool>());
    c.responseBody = {};
    c.responseBody.append("plain one", 1024);
    d.responseBody = {};
    d.responseBody.append("plain two", 1024);
    // Bodies that are not JSON fall back to the text format, showing both sides.
    auto text = compareExchangeJSON(exchangeRecordJSON(c, true), exchangeRecordJSON(d, true))["responseBody"];
    EXPECT_EQ(text["format"], "text");
    EXPECT_EQ(text["b"], "plain two");
}

TEST(CompareTests, StopsAtTheDifferenceCapAndTheDepthCap) {
    nlohmann::json a = nlohmann::json::array(), b = nlohmann::json::array();
    // All 3000 elements differ by index, more than maximumDifferences, so the list stops at the
    // cap and truncated is set.
    for (int i = 0; i < 3000; ++i) {
        a.push_back(i);
        b.push_back(-i - 1);
    }
    bool truncated = false;
    EXPECT_EQ(jsonDifferences(a, b, maximumDifferences, truncated).size(), maximumDifferences);
    EXPECT_TRUE(truncated);
    nlohmann::json deepA = 1, deepB = 2;
    for (int i = 0; i < 500; ++i) {
        // After 500 levels of nesting the differing leaves lie far below the depth cap of 10, and
        // exactly one difference is reported.
        deepA = nlohmann::json::array({deepA});
        deepB = nlohmann::json::array({deepB});
    }
    truncated = false;
    EXPECT_EQ(jsonDifferences(deepA, deepB, 10, truncated).size(), 1u);
}

// MARK: HAR import

TEST(HARImportTests, ReadsBackWhatTheLogExports) {
    auto record = std::make_shared<ExchangeRecord>();
    record->id = 3;
    record->kind = ExchangeKind::https;
    record->startedAt = 1714557600123;
    record->method = "POST";
    record->url = "https://api.test/v1?x=1";
    record->requestHeaders.add("Content-Type", "application/json");
    record->requestBody.append("{\"a\":1}", 1024);
    record->status = 404;
    record->reason = "Not Found";
    record->responseHeaders.add("Content-Type", "application/octet-stream");
    // The explicit length keeps the NUL byte; the three bytes check that a binary body survives
    // export and import.
    record->responseBody.append(std::string("\x00\x01\xff", 3), 1024);
    record->app = "firefox";
    record->rules.push_back({"forward", "api.test", "g"});
    record->outcome = ExchangeOutcome::completed;
    record->timings = {0, 1000, -1, 11000, 12500}; // 12.5 ms in HAR's phases
    const auto har = harDocument({record}, "test").dump();

    auto records = readHAR(har, HARImportLimits{});
    ASSERT_EQ(records.size(), 1u);
    const auto& read = records[0];
    // readHAR marks every record it reads as imported.
    EXPECT_TRUE(read.imported);
    EXPECT_EQ(read.kind, ExchangeKind::https);
    EXPECT_EQ(read.startedAt, record->startedAt);
    EXPECT_EQ(read.method, "POST");
    EXPECT_EQ(read.url, record->url);
    EXPECT_EQ(read.requestHeaders, record->requestHeaders);
    EXPECT_EQ(read.requestBody.data, "{\"a\":1}");
    EXPECT_EQ(read.status, 404);
    EXPECT_EQ(read.reason, "Not Found");
    EXPECT_EQ(read.responseBody.data, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(read.app, "firefox");
    EXPECT_EQ(read.rules, record->rules);
    EXPECT_EQ(read.outcome, ExchangeOutcome::completed);

    ExchangeLog log;
    // The log assigns one id per imported record and returns them in order.
    auto ids = importHARRecords(log, std::move(records));
    ASSERT_EQ(ids.size(), 1u);
    auto held = log.find(ids[0]);
    ASSERT_TRUE(held);
    EXPECT_EQ(exchangeSummaryJSON(*held)["imported"], true);
    // The timings end at 12500, read back as 12.5 ms, so the timing values are in microseconds.
    EXPECT_NEAR(held->durationMilliseconds(), 12.5, 0.01);
}

TEST(HARImportTests, ReadsABrowserDevtoolsExport) {
    // The fixture directory comes from the QUORVEL_FIXTURES_DIR definition.
    std::ifstream file(std::string(QUORVEL_FIXTURES_DIR) + "/har/chromium-devtools.har");
    std::stringstream text;
    text << file.rdbuf();
    auto records = readHAR(text.str(), HARImportLimits{});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, ExchangeKind::http);
    EXPECT_EQ(records[0].url, "http://shop.test/cart?id=7");
    EXPECT_EQ(records[0].status, 200);
    EXPECT_EQ(records[0].responseBody.data, "<p>cart of user 7</p>");
    EXPECT_EQ(records[0].startedAt, 1714557600125);
    EXPECT_EQ(records[0].timings.end, 42750);
    // A devtools export names no application, so app stays empty.
    EXPECT_FALSE(records[0].app);

    EXPECT_EQ(records[1].kind, ExchangeKind::https);
    EXPECT_EQ(records[1].method, "POST");
    EXPECT_EQ(records[1].requestHeaders.size(), 2u) << "HTTP/2 pseudo-headers are left out";
    EXPECT_EQ(records[1].requestBody.data, "{\"item\":\"apple\",\"qty\":2}");
    EXPECT_EQ(records[1].responseBody.data, std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(records[1].startedAt, 1714557601500) << "12:00:01.5+02:00 is 10:00:01.5Z";

    // An entry with status 0 is read as an upstream failure.
    EXPECT_EQ(records[2].status, 0);
    EXPECT_EQ(records[2].outcome, ExchangeOutcome::upstreamError);
}

TEST(HARImportTests, RefusesWhatExceedsTheLogsCaps) {
    HARImportLimits limits;
    // Small caps: 2 entries, 4096 bytes of text and 4 bytes per body.
    limits.maximumEntries = 2;
    limits.maximumBytes = 4096;
    limits.bodyCap = 4;
    const std::string entry = R"({"request":{"method":"GET","url":"http://a.test/"},"response":{"status":200,"content":{"text":"0123456789"}}})";
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"not JSON", "{", "not JSON"},
        {"not HAR", R"({"log":{}})", "not a HAR document"},
        {"too many entries", R"({"log":{"entries":[)" + entry + "," + entry + "," + entry + "]}}", "3 entries"},
        {"too large", R"({"log":{"entries":[]},"pad":")" + std::string(5000, 'p') + "\"}", "more than the log's cap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            readHAR(c.text, limits);
            ADD_FAILURE() << "accepted";
        } catch (const HARImportError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // One entry fits; its 10-character body is cut to "0123", marked cut, and keeps its full size
    // of 10.
    auto records = readHAR(R"({"log":{"entries":[)" + entry + "]}}", limits);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].responseBody.data, "0123");
    EXPECT_TRUE(records[0].responseBody.cut);
    EXPECT_EQ(records[0].responseBody.size, 10u);
}

TEST(HARImportTests, ParsesISODateTimes) {
    EXPECT_EQ(parseISODateTime("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parseISODateTime("2024-05-01T10:00:00.125Z"), 1714557600125);
    // Results are epoch milliseconds; 12:00 at -01:30 is 13:30Z, 12600000 ms after 10:00Z on the
    // same day, and invalid input yields -1.
    EXPECT_EQ(parseISODateTime("2024-05-01T12:00:00-01:30"), 1714570200000);
    EXPECT_EQ(parseISODateTime("2024-13-01T10:00:00Z"), -1);
    EXPECT_EQ(parseISODateTime("yesterday"), -1);
}

} // namespace
} // namespace quorvel::test
