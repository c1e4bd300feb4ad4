// Network conditions through the engine: bandwidth shared by all throttled connections, latency
// on requests, responses and a tunnel's first bytes, which exchanges they cover, and the path
// with throttling off. Every timing is a lower bound: a busy machine only makes things slower.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "ProxyTestSupport.hpp"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

ProxyConfiguration throttled(uint32_t downKbps, uint32_t upKbps, uint32_t latency, std::vector<std::string> hosts = {}) {
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    configuration.networkConditions = {.enabled = true,
                                       .profile = "custom",
                                       .downloadKbps = downKbps,
                                       .uploadKbps = upKbps,
                                       .latencyMilliseconds = latency,
                                       .hosts = std::move(hosts)};
    return configuration;
}

std::string getRequest(uint16_t originPort, const std::string& path = "/") {
    const std::string host = "127.0.0.1:" + std::to_string(originPort);
    return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

/// The finished records once `count` of them are in the log.
std::vector<ExchangeRecordPtr> finishedExchanges(const ExchangeLog& log, size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && log.count() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log.since(0);
}

// Two downloads at once share one link: together they take about as long as their sum alone
// would at the full rate, not as one of them. Uploads the same way.
TEST(NetworkThrottleTests, BandwidthIsSharedByAllThrottledConnections) {
    constexpr size_t size = 150 * 1024;
    constexpr uint32_t kbps = 1600; // 200,000 bytes/s each way
    const std::string body = pattern(0, size);
    TestOrigin origin([&](const std::string& request) {
        // Downloads get the body; an upload gets its size back.
        if (request.rfind("POST", 0) == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    });
    RunningProxy proxy(throttled(kbps, kbps, 0));

    auto download = [&] {
        RawClient client(proxy.port, std::chrono::seconds(20));
        client.send(getRequest(origin.port()));
        return client.readAll();
    };
    auto start = Clock::now();
    auto first = std::async(std::launch::async, download);
    auto second = std::async(std::launch::async, download);
    for (auto* answer : {&first, &second}) {
        const std::string response = answer->get();
        ASSERT_GE(response.size(), size);
        EXPECT_EQ(firstPatternMismatch(response.substr(response.size() - size)), size);
    }
    // Both bodies through one 200,000 bytes/s bucket, less a burst: well over what one alone needs.
    const double together = 2.0 * size / 200000.0;
    EXPECT_GE(secondsSince(start), together * 0.8) << "the downloads did not share the bucket";

    auto upload = [&] {
        RawClient client(proxy.port, std::chrono::seconds(20));
        const std::string host = "127.0.0.1:" + std::to_string(origin.port());
        client.send("POST http://" + host + "/up HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(size) +
                    "\r\nConnection: close\r\n\r\n" + body);
        return client.readAll();
    };
    start = Clock::now();
    auto up1 = std::async(std::launch::async, upload);
    auto up2 = std::async(std::launch::async, upload);
    EXPECT_NE(up1.get().find("200 OK"), std::string::npos);
    EXPECT_NE(up2.get().find("200 OK"), std::string::npos);
    EXPECT_GE(secondsSince(start), together * 0.8) << "the uploads did not share the bucket";
    ASSERT_TRUE(origin.waitForRequests(4));
    for (const auto& request : origin.requests())
        if (request.rfind("POST", 0) == 0) {
            EXPECT_EQ(firstPatternMismatch(request.substr(request.size() - size)), size);
        }

    // The log tags each with the profile and the time it waited.
    for (const auto& record : finishedExchanges(*proxy.server->exchangeLog(), 4)) {
        const auto json = exchangeSummaryJSON(*record);
        ASSERT_TRUE(json.contains("throttle")) << json.dump();
        EXPECT_EQ(json["throttle"]["profile"], "custom");
        EXPECT_GT(json["throttle"]["waitedMs"].get<int64_t>(), 0);
        EXPECT_NE(std::find(json["rules"].begin(), json["rules"].end(), "throttle"), json["rules"].end());
    }
    const auto event = proxy.recorder.waitFor(ProxyEvent::Kind::request);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->throttle, "custom");
    EXPECT_NE(event->toJSONLine().find("\"throttle\":\"custom\""), std::string::npos);
}

// Latency once before the request's head goes upstream and once before the response's head
// reaches the client; only for the hosts and applications the settings cover.
TEST(NetworkThrottleTests, LatencyDelaysRequestAndResponseOfCoveredExchangesOnly) {
    TestOrigin origin(TestOrigin::fixed("hello"));
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        std::string sourceApps;
        bool throttledExpected;
    };
    const Case cases[] = {
        {"every host", {}, "", true},
        {"a matching host text", {"127.0.0"}, "", true},
        {"another host", {"example.test"}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = throttled(0, 0, 250, c.hosts);
        configuration.sourceApps = c.sourceApps;
        RunningProxy proxy(configuration);
        const auto start = Clock::now();
        const std::string response = proxy.get(getRequest(origin.port()));
        const double elapsed = secondsSince(start);
        ASSERT_NE(response.find("hello"), std::string::npos) << response;
        const auto record = firstFinishedExchange(*proxy.server->exchangeLog());
        ASSERT_TRUE(record);
        EXPECT_EQ(!record->throttleProfile.empty(), c.throttledExpected);
        if (c.throttledExpected) {
            EXPECT_GE(elapsed, 0.5);
            EXPECT_GE(record->throttleWaitMicroseconds, 500'000);
        }
    }

    // A client outside the application selection goes at full speed, as no rule acts for it. It
    // must be another process: the proxy's own sockets never name an application.
    auto configuration = throttled(0, 0, 250);
    configuration.sourceApps = "no-such-browser-quorvel";
    RunningProxy proxy(configuration);
    const std::string command = "curl -s --max-time 10 -x http://127.0.0.1:" + std::to_string(proxy.port) +
                                " http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    std::string body;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) body.append(buffer, n);
        ::pclose(pipe);
    }
    EXPECT_EQ(body, "hello");
    const auto record = firstFinishedExchange(*proxy.server->exchangeLog());
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->rulesApplied);
    EXPECT_TRUE(record->throttleProfile.empty());
}

// A tunnel's first bytes wait for the latency each way; what follows flows on.
TEST(NetworkThrottleTests, LatencyDelaysATunnelsFirstBytesEachWay) {
    TCPEchoServer echo;
    RunningProxy proxy(throttled(0, 0, 300));
    RawClient client(proxy.port);
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());
    client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    ASSERT_NE(client.readUntil("\r\n\r\n").find(" 200 "), std::string::npos);
    const auto start = Clock::now();
    client.send("ping");
    EXPECT_EQ(client.readExactly(4), "ping");
    EXPECT_GE(secondsSince(start), 0.6) << "up and down each wait 300 ms";
    client.send(std::string(100000, 'x'));
    EXPECT_EQ(client.readExactly(100000), std::string(100000, 'x'));
    client.close();

    const auto record = firstFinishedExchange(*proxy.server->exchangeLog());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->throttleProfile, "custom");
    EXPECT_GE(record->throttleWaitMicroseconds, 600'000);
    const auto event = proxy.recorder.waitFor(ProxyEvent::Kind::tunnel);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->throttle, "custom");
}

// Off (the default, or turned off with a profile chosen): the bytes pass as they did, and
// nothing is tagged or named.
TEST(NetworkThrottleTests, OffLeavesExchangesUntouched) {
    constexpr size_t size = 1 << 20;
    const std::string body = pattern(0, size);
    TestOrigin origin(TestOrigin::fixed(body));
    TCPEchoServer echo;
    auto chosenButOff = throttled(8, 8, 5000);
    chosenButOff.networkConditions.enabled = false;
    for (const auto& configuration : {RunningProxy::emptyConfiguration(), chosenButOff}) {
        RunningProxy proxy(configuration);
        const std::string response = proxy.get(getRequest(origin.port()));
        ASSERT_GE(response.size(), size);
        EXPECT_EQ(firstPatternMismatch(response.substr(response.size() - size)), size);

        RawClient client(proxy.port);
        const std::string target = "127.0.0.1:" + std::to_string(echo.port());
        client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        ASSERT_NE(client.readUntil("\r\n\r\n").find(" 200 "), std::string::npos);
        client.send(body);
        EXPECT_EQ(firstPatternMismatch(client.readExactly(size)), size);
        client.close();

        for (const auto& record : finishedExchanges(*proxy.server->exchangeLog(), 2)) {
            EXPECT_TRUE(record->throttleProfile.empty());
            EXPECT_FALSE(exchangeSummaryJSON(*record).contains("throttle"));
        }
        for (const auto& event : proxy.recorder.events()) EXPECT_TRUE(event.throttle.empty());
    }
}

} // namespace
} // namespace quorvel::test
