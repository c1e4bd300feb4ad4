#include <gtest/gtest.h>

#include <algorithm>

#include "ProxyTestSupport.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel::test {
namespace {

/// A running proxy whose exchanges go to a log of the test's own.
struct LoggedProxy {
    explicit LoggedProxy(ProxyConfiguration configuration = RunningProxy::emptyConfiguration(),
                         ExchangeLog::Limits limits = {})
        : log(std::make_shared<ExchangeLog>(limits)) {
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

std::string counterPattern(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
    text.resize(size);
    return text;
}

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
    EXPECT_EQ(record->id, 1u);
    EXPECT_EQ(record->kind, ExchangeKind::http);
    EXPECT_EQ(record->method, "POST");
    EXPECT_EQ(record->url, "http://app.test/api/users?id=1");
    EXPECT_EQ(record->target, "http://127.0.0.1:" + port + "/v2/users?id=1");
    EXPECT_EQ(record->httpVersion, "HTTP/1.1");
    EXPECT_EQ(*record->requestHeaders.first("transfer-encoding"), "chunked");
    EXPECT_EQ(*record->forwardedRequestHeaders.first("host"), "127.0.0.1:" + port);
    EXPECT_EQ(*record->forwardedRequestHeaders.first("connection"), "close");
    EXPECT_EQ(record->status, 201);
    EXPECT_EQ(record->reason, "Created");
    EXPECT_TRUE(record->responseHeaders.contains("x-origin"));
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
        EXPECT_EQ(record->target, "") << "nothing went upstream";
        EXPECT_TRUE(record->forwardedRequestHeaders.empty());
        EXPECT_TRUE(record->clientResponseHeaders.contains("x-quorvel-rule"));
        EXPECT_EQ(record->outcome, ExchangeOutcome::completed);
    }
}

TEST(ExchangeCaptureTests, RecordsFailedExchangesWithTheirReason) {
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

TEST(ExchangeCaptureTests, RecordsATunnelWithTheBytesEachWay) {
    TestOrigin origin(TestOrigin::fixed("through"));
    LoggedProxy proxy;
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const std::string inner = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    RawClient client(proxy.port);
    client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    ASSERT_NE(client.readUntil("\r\n\r\n").find(" 200 "), std::string::npos);
    client.send(inner);
    std::string relayed = client.readAll();
    ASSERT_NE(relayed.find("through"), std::string::npos);

    auto record = proxy.waitForExchange();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, ExchangeKind::tunnel);
    EXPECT_EQ(record->method, "CONNECT");
    EXPECT_EQ(record->url, authority);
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
    proxy.log->setEnabled(false);
    auto answer = parseResponse(roundTrip(proxy.port, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                                          "/ HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(answer.body, "fine");
    EXPECT_EQ(proxy.log->count(), 0u);
}

} // namespace
} // namespace quorvel::test
