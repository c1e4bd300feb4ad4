/*
 * Checks what ExchangeLog records for traffic through a running ProxyServer: forwarded exchanges,
 * local answers from mock and CORS rules, failures, tunnels, capped bodies, a disabled log, naming
 * the client application, response-stage header rules and byte counts. LoggedProxy gives each test
 * its own log and subscribes a counter to it before the server starts. waitForExchange blocks on a
 * condition variable until the counter reaches the wanted number, then reads the records back with
 * since(0), oldest first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ProxyTestSupport.hpp"
#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel::test {
namespace {

/// A running proxy whose exchanges go to a log of the test's own.
struct LoggedProxy {
    explicit LoggedProxy(ProxyConfiguration configuration = RunningProxy::emptyConfiguration(),
                         ExchangeLog::Limits limits = {})
        : log(std::make_shared<ExchangeLog>(limits)) {
        // The callback may run on a server thread, so the counter is changed under the mutex and
        // waiters are woken. It is registered before start so that no finished exchange goes
        // uncounted.
        log->subscribe([this](const ExchangeRecord&) {
            std::lock_guard lock(lock_);
            ++finished_;
            changed_.notify_all();
        });
        configuration.listenPort = 0;
        server = std::make_unique<ProxyServer>(std::move(configuration), recorder.handler(), 2);
        server->setExchangeLog(log);
        server->start();
        port = *server->listenPort();
    }
    ~LoggedProxy() { server->stop(); }

    /// Waits for the `count`-th finished exchange and returns the newest record.
    ExchangeRecordPtr waitForExchange(size_t count = 1) {
        std::unique_lock lock(lock_);
        // After 5 seconds without enough finished exchanges this gives nullptr. Otherwise it gives
        // the newest record, which is the count-th only if no more have finished.
        if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_ >= count; })) return nullptr;
        auto records = log->since(0);
        return records.empty() ? nullptr : records.back();
    }

    std::shared_ptr<ExchangeLog> log;
    EventRecorder recorder;
    std::unique_ptr<ProxyServer> server;
    uint16_t port = 0;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    size_t finished_ = 0;
};

std::vector<std::string> ruleTypes(const ExchangeRecord& record) {
    std::vector<std::string> types;
    for (const auto& rule : record.rules) types.push_back(rule.type);
    return types;
}

// Produces "0,1,2,…" cut to `size`, so every prefix is distinct and a truncated body can be
// compared exactly. For size 5 the loop builds "0,1,2," and the resize leaves "0,1,2".
std::string counterPattern(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
    text.resize(size);
    return text;
}

// The rule maps the prefix app.test/api onto /v2 of the origin, so /api/users?id=1 goes upstream
// as /v2/users?id=1. Both the request and the response use chunked framing, and the record keeps
// the decoded bodies.
TEST(ExchangeCaptureTests, RecordsAForwardedExchangeWithBothSidesOfEveryHop) {
    TestOrigin origin([](const std::string&) {
        return std::string("HTTP/1.1 201 Created\r\nX-Origin: yes\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    });
    auto configuration = RunningProxy::emptyConfiguration();
    const std::string port = std::to_string(origin.port());
    configuration.forwardRuleGroups = {
        ForwardRuleGroup(Uuid::random(), "开发", "app.test/api http://127.0.0.1:" + port + "/v2", std::nullopt, true)};
    LoggedProxy proxy(configuration);

    auto answer = parseResponse(roundTrip(proxy.port, "POST http://app.test/api/users?id=1 HTTP/1.1\r\nHost: app.test\r\n"
                                                      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
    ASSERT_EQ(answer.status, 201);
    auto record = proxy.waitForExchange();
    ASSERT_NE(record, nullptr);
    // The first exchange in a fresh log gets id 1.
    EXPECT_EQ(record->id, 1u);
    EXPECT_EQ(record->kind, ExchangeKind::http);
    EXPECT_EQ(record->method, "POST");
    EXPECT_EQ(record->url, "http://app.test/api/users?id=1");
    EXPECT_EQ(record->target, "http://127.0.0.1:" + port + "/v2/users?id=1");
    EXPECT_EQ(record->httpVersion, "HTTP/1.1");
    // Header lookup ignores case: the client sent "Transfer-Encoding" and it is found as
    // "transfer-encoding".
    EXPECT_EQ(*record->requestHeaders.first("transfer-encoding"), "chunked");
    EXPECT_EQ(*record->forwardedRequestHeaders.first("host"), "127.0.0.1:" + port);
    EXPECT_EQ(*record->forwardedRequestHeaders.first("connection"), "close");
    EXPECT_EQ(record->status, 201);
    EXPECT_EQ(record->reason, "Created");
    EXPECT_TRUE(record->responseHeaders.contains("x-origin"));
    // responseHeaders holds what the origin sent; clientResponseHeaders holds what the client got,
    // with the proxy's debug header added.
    EXPECT_FALSE(record->responseHeaders.contains("x-quorvel-rule")) << "as received";
    EXPECT_TRUE(record->clientResponseHeaders.contains("x-quorvel-rule")) << "as sent";
    EXPECT_EQ(record->requestBody.data, "hello") << "decoded from chunked framing";
    EXPECT_EQ(record->responseBody.data, "abcde");
    EXPECT_EQ(record->responseBody.size, 5u);
    EXPECT_FALSE(record->localAnswer);
    EXPECT_TRUE(record->rulesApplied);
    EXPECT_EQ(record->outcome, ExchangeOutcome::completed);
    ASSERT_EQ(record->rules.size(), 1u);
    EXPECT_EQ(record->rules[0], (ExchangeRule{"forward", "app.test/api", "开发"}));

    const auto& t = record->timings;
    // The timings must come in order, and -1 marks a stage that never happened, such as TLS on a
    // plain upstream.
    EXPECT_GE(t.decided, 0);
    EXPECT_GE(t.upstreamConnected, t.decided);
    EXPECT_GE(t.firstResponseByte, t.upstreamConnected);
    EXPECT_GE(t.end, t.firstResponseByte);
    EXPECT_EQ(t.tlsDone, -1) << "a plain upstream";
    EXPECT_GT(record->startedAt, 1700000000000);
}

TEST(ExchangeCaptureTests, RecordsLocalAnswersWithTheRuleThatGaveThem) {
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.mockRules = {MockRule{Uuid::random(), "app.test/mock", "", "418", R"({"m":1})", true}};
    configuration.cors.rules = {CORSRule{Uuid::random(), "app.test/cors", true}};
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {"mock", "GET http://app.test/mock HTTP/1.1\r\nHost: app.test\r\n\r\n", 418, R"({"m":1})", {"mock"}},
        {"preflight",
         "OPTIONS http://app.test/cors HTTP/1.1\r\nHost: app.test\r\nOrigin: http://web.test\r\n"
         "Access-Control-Request-Method: PUT\r\n\r\n",
         204, "", {"cors", "preflight"}},
    };
    LoggedProxy proxy(configuration);
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseResponse(roundTrip(proxy.port, c.request)).status, c.status);
        auto record = proxy.waitForExchange(++count);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->status, c.status);
        EXPECT_TRUE(record->localAnswer);
        EXPECT_EQ(record->responseBody.data, c.body);
        EXPECT_EQ(ruleTypes(*record), c.rules);
        // Nothing went upstream, so there is no target and no forwarded headers, but the client
        // still got the debug header.
        EXPECT_EQ(record->target, "") << "nothing went upstream";
        EXPECT_TRUE(record->forwardedRequestHeaders.empty());
        EXPECT_TRUE(record->clientResponseHeaders.contains("x-quorvel-rule"));
        EXPECT_EQ(record->outcome, ExchangeOutcome::completed);
    }
}

TEST(ExchangeCaptureTests, RecordsFailedExchangesWithTheirReason) {
    // ClosedPort provides a port with nothing listening, so connecting to it is refused. That
    // gives a 502 with upstreamError, while a request without Host gives a 400 with proxyError.
    // The proxy wrote both answers itself, so both records are local answers.
    ClosedPort closed;
    const uint16_t nothing = closed.port();
    struct Case {
        const char* name;
        std::string request;
        int status;
        ExchangeOutcome outcome;
        std::string errorPart;
    };
    const Case cases[] = {
        {"upstream refused", "GET http://127.0.0.1:" + std::to_string(nothing) + "/x HTTP/1.1\r\nHost: a\r\n\r\n", 502,
         ExchangeOutcome::upstreamError, "无法连接上游 127.0.0.1:" + std::to_string(nothing)},
        {"no host", "GET /x HTTP/1.1\r\n\r\n", 400, ExchangeOutcome::proxyError, "请求缺少 Host 头。"},
    };
    LoggedProxy proxy;
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseResponse(roundTrip(proxy.port, c.request)).status, c.status);
        auto record = proxy.waitForExchange(++count);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->status, c.status);
        EXPECT_EQ(record->outcome, c.outcome);
        EXPECT_NE(record->error.find(c.errorPart), std::string::npos) << record->error;
        EXPECT_TRUE(record->localAnswer);
    }
}

// The record counts only the bytes relayed inside the tunnel: bytesUp is the inner request, and
// bytesDown is everything after the CONNECT answer.
TEST(ExchangeCaptureTests, RecordsATunnelWithTheBytesEachWay) {
    TestOrigin origin(TestOrigin::fixed("through"));
    LoggedProxy proxy;
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const std::string inner = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    RawClient client(proxy.port);
    client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    // readUntil consumes the 200 head, so readAll returns only the relayed bytes that bytesDown
    // must equal.
    ASSERT_NE(client.readUntil("\r\n\r\n").find(" 200 "), std::string::npos);
    client.send(inner);
    std::string relayed = client.readAll();
    ASSERT_NE(relayed.find("through"), std::string::npos);

    auto record = proxy.waitForExchange();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, ExchangeKind::tunnel);
    EXPECT_EQ(record->method, "CONNECT");
    EXPECT_EQ(record->url, authority);
    // host() is the authority without its port.
    EXPECT_EQ(record->host(), authority.substr(0, authority.find(':')));
    EXPECT_EQ(record->status, 200);
    EXPECT_EQ(record->bytesUp, inner.size());
    EXPECT_EQ(record->bytesDown, relayed.size());
    EXPECT_EQ(ruleTypes(*record), std::vector<std::string>{"tunnel"});
    EXPECT_EQ(record->outcome, ExchangeOutcome::completed);
    EXPECT_GE(record->timings.upstreamConnected, 0);
}

TEST(ExchangeCaptureTests, BodiesAreCutAtTheCapWhileTheClientGetsThemWhole) {
    const std::string sent = counterPattern(5000);
    const std::string returned = counterPattern(7000);
    TestOrigin origin(TestOrigin::fixed(returned));
    // With bodyCap 1000 the record keeps the first 1000 bytes of each body, the full size and the
    // cut flag. The origin and the client still get the complete bodies.
    LoggedProxy proxy(RunningProxy::emptyConfiguration(), {.maximumExchanges = 10, .maximumBytes = 1u << 20, .bodyCap = 1000});
    auto answer = parseResponse(roundTrip(proxy.port, "PUT http://127.0.0.1:" + std::to_string(origin.port()) +
                                                          "/ HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + sent));
    EXPECT_EQ(answer.body, returned);
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(requestBody(origin.requests()[0]), sent);
    auto record = proxy.waitForExchange();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->requestBody.data, sent.substr(0, 1000));
    EXPECT_EQ(record->requestBody.size, 5000u);
    EXPECT_TRUE(record->requestBody.cut);
    EXPECT_EQ(record->responseBody.data, returned.substr(0, 1000));
    EXPECT_EQ(record->responseBody.size, 7000u);
    EXPECT_TRUE(record->responseBody.cut);
}

TEST(ExchangeCaptureTests, ALogThatIsOffRecordsNothingAndTrafficFlows) {
    TestOrigin origin(TestOrigin::fixed("fine"));
    LoggedProxy proxy;
    // With the log switched off nothing is stored, but the proxy still forwards the request.
    proxy.log->setEnabled(false);
    auto answer = parseResponse(roundTrip(proxy.port, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                                          "/ HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(answer.body, "fine");
    EXPECT_EQ(proxy.log->count(), 0u);
}

// A plain request and one tunnelled with curl's -p each produce a record naming curl as the
// client, even though no application is selected.
TEST(ExchangeCaptureTests, NamesTheClientApplicationWithNothingSelected) {
    // curl is the client (this process would be the proxy's own); the selection is empty.
    TestOrigin origin(TestOrigin::fixed("seen"));
    LoggedProxy proxy;
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port);
    const std::string originAuthority = "127.0.0.1:" + std::to_string(origin.port());
    // "-D -" writes the response headers to standard output and the body is discarded, so the
    // debug header can be searched for.
    auto plain = ProcessRunner::run("/usr/bin/curl", {"-s", "-D", "-", "-o", "/dev/null", "--max-time", "10", "-x", proxyURL,
                                                      "http://" + originAuthority + "/plain"});
    ASSERT_EQ(plain.exitStatus, 0) << plain.combinedOutput();
    // The rules still apply to everyone: the debug header says so.
    EXPECT_NE(plain.standardOutput.find("x-quorvel-rule: proxy=active; matched=none; app=all"), std::string::npos)
        << plain.standardOutput;
    auto tunnelled = ProcessRunner::run("/usr/bin/curl", {"-s", "-o", "/dev/null", "--max-time", "10", "-p", "-x", proxyURL,
                                                          "http://" + originAuthority + "/tunnelled"});
    ASSERT_EQ(tunnelled.exitStatus, 0) << tunnelled.combinedOutput();
    ASSERT_NE(proxy.waitForExchange(2), nullptr);
    auto records = proxy.log->since(0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->kind, ExchangeKind::http);
    EXPECT_EQ(records[1]->kind, ExchangeKind::tunnel);
    for (const auto& record : records) {
        EXPECT_EQ(record->app.value_or("<none>"), "curl") << record->url;
        EXPECT_TRUE(record->rulesApplied);
    }
}

// A response-stage header rule must not touch answers the proxy gives itself (mock, preflight, or
// a 502 for a closed upstream). The request-stage rule still shows in the debug header, and
// neither the header nor the recorded rules mention the response stage.
TEST(ExchangeCaptureTests, LocalAndErrorAnswersNameNoResponseStageRule) {
    ClosedPort closed;
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.additionalHeaders = {
        HTTPHeader(Uuid::random(), "", "", "X-Req: 1", HeaderInjectionStage::request, true, {}),
        HTTPHeader(Uuid::random(), "", "", "X-Resp: 1", HeaderInjectionStage::response, true, {})};
    configuration.mockRules = {MockRule{Uuid::random(), "app.test/mock", "", "200", "{}", true}};
    configuration.cors.rules = {CORSRule{Uuid::random(), "app.test/cors", true}};
    LoggedProxy proxy(configuration);
    const std::string down = "http://127.0.0.1:" + std::to_string(closed.port()) + "/down";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"mock", "GET http://app.test/mock HTTP/1.1\r\nHost: app.test\r\n\r\n", 200},
        {"preflight", "OPTIONS http://app.test/cors HTTP/1.1\r\nHost: app.test\r\nOrigin: http://w.test\r\n\r\n", 204},
        {"502", "GET " + down + " HTTP/1.1\r\nHost: a\r\n\r\n", 502},
    };
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = parseResponse(roundTrip(proxy.port, c.request));
        ASSERT_EQ(answer.status, c.status);
        EXPECT_FALSE(answer.header("X-Resp"));
        const std::string rule = answer.header("x-quorvel-rule").value_or("");
        EXPECT_NE(rule.find("header=request:X-Req"), std::string::npos) << rule;
        EXPECT_EQ(rule.find("header=response"), std::string::npos) << rule;
        auto record = proxy.waitForExchange(++count);
        ASSERT_NE(record, nullptr);
        for (const auto& acted : record->rules) EXPECT_EQ(acted.text.find("header=response"), std::string::npos);
        // The record keeps the same debug header value the client received.
        EXPECT_EQ(*record->clientResponseHeaders.first("x-quorvel-rule"), rule);
    }
}

// bytesUp equals the whole request, including its chunked framing, and bytesDown equals the whole
// answer. The summary JSON reports the same bytesUp. The second request matches the mock, and its
// padding header makes the head longer.
TEST(ExchangeCaptureTests, CountsTheBytesOnTheWireEachWay) {
    TestOrigin origin(TestOrigin::fixed("counted"));
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.mockRules = {MockRule{Uuid::random(), "/mock", "", "200", "{\"m\":1}", true}};
    LoggedProxy proxy(configuration);
    const std::string requests[] = {
        "POST " + base + "/up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "GET " + base + "/mock HTTP/1.1\r\nHost: a\r\nX-Padding: " + std::string(300, 'p') + "\r\n\r\n",
    };
    size_t count = 0;
    for (const auto& request : requests) {
        SCOPED_TRACE(request.substr(0, 40));
        const std::string answer = roundTrip(proxy.port, request);
        auto record = proxy.waitForExchange(++count);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->bytesUp, request.size()) << "the head and the framed body";
        EXPECT_EQ(record->bytesDown, answer.size());
        EXPECT_EQ(exchangeSummaryJSON(*record)["bytesUp"], request.size());
    }

    // Kept alive: each request of the connection counts its own bytes.
    auto keeping = RunningProxy::emptyConfiguration();
    keeping.keepClientConnectionsAlive = true;
    LoggedProxy kept(keeping);
    RawClient client(kept.port);
    const std::string first = "GET " + base + "/1 HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string second = "GET " + base + "/22 HTTP/1.1\r\nHost: a\r\nX-More: yes\r\n\r\n";
    client.send(first);
    const std::string firstAnswer = client.readUntil("counted");
    client.send(second);
    const std::string secondAnswer = client.readUntil("counted");
    ASSERT_NE(kept.waitForExchange(2), nullptr);
    auto records = kept.log->since(0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->bytesUp, first.size());
    EXPECT_EQ(records[0]->bytesDown, firstAnswer.size());
    EXPECT_EQ(records[1]->bytesUp, second.size());
    EXPECT_EQ(records[1]->bytesDown, secondAnswer.size());
}

} // namespace
} // namespace quorvel::test
