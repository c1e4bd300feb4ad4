#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "VarnockCore/QuorvelConfigurationSnapshot.hpp"
#include "support/ServeProcess.hpp"
#include "support/TestOrigins.hpp"
#include "support/TestPaths.hpp"

namespace quorvel::test {
namespace {

/// The next event with a not-selected client's name dropped: the stored selection is this
/// machine's default (its installed browsers), which may or may not leave this test out.
nlohmann::json nextEventIgnoringSelection(ServeProcess& serve) {
    auto event = serve.nextEvent();
    if (event.is_object()) event.erase("notSelected");
    return event;
}

TEST(ServeCommandTests, ServesRequestsReportsEventsAndStopsOnSignal) {
    IsolatedHome home;
    TestOrigin origin(TestOrigin::fixed("served"));
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        ServeProcess serve({"--port", "0"});
        auto listening = serve.nextEvent();
        ASSERT_EQ(listening["event"], "listening") << listening;
        const uint16_t port = listening["port"].get<uint16_t>();
        ASSERT_NE(port, 0);

        auto raw = roundTrip(port, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/x?y=1 HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(parseResponse(raw).body, "served");
        EXPECT_EQ(nextEventIgnoringSelection(serve),
                  (nlohmann::json{{"event", "request"}, {"method", "GET"}, {"path", "/x?y=1"}}));
        serve.signal(signal);
        EXPECT_EQ(serve.nextLine(), R"({"event":"stopped"})");
        EXPECT_EQ(serve.wait(), 0);
    }
}

TEST(ServeCommandTests, PrintsOneExchangeLinePerFinishedExchangeBesideTheEvents) {
    IsolatedHome home;
    TestOrigin origin(TestOrigin::fixed("served"));
    ServeProcess serve({"--port", "0", "--exchanges"});
    auto listening = serve.nextEvent();
    ASSERT_EQ(listening["event"], "listening");
    const uint16_t port = listening["port"].get<uint16_t>();
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x?y=1";
    EXPECT_EQ(parseResponse(roundTrip(port, "GET " + url + " HTTP/1.1\r\nHost: h\r\n\r\n")).body, "served");
    // The request event keeps its form; the exchange line follows once the exchange is over.
    EXPECT_EQ(nextEventIgnoringSelection(serve),
              (nlohmann::json{{"event", "request"}, {"method", "GET"}, {"path", "/x?y=1"}}));
    auto exchange = serve.nextEvent();
    EXPECT_EQ(exchange["event"], "exchange");
    EXPECT_EQ(exchange["id"], 1);
    EXPECT_EQ(exchange["url"], url);
    EXPECT_EQ(exchange["status"], 200);
    EXPECT_EQ(exchange["responseSize"], 6);
    EXPECT_EQ(exchange["outcome"], "completed");
    EXPECT_TRUE(exchange["durationMs"].is_number());
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.nextLine(), R"({"event":"stopped"})");
    EXPECT_EQ(serve.wait(), 0);
}

TEST(ServeCommandTests, KeepAliveServesSeveralRequestsOnOneConnectionWithAnExchangeLineEach) {
    IsolatedHome home;
    TestOrigin origin(TestOrigin::fixed("served"));
    ServeProcess serve({"--port", "0", "--exchanges", "--keep-alive"});
    auto port = serve.awaitListening();
    ASSERT_TRUE(port);
    RawClient client(*port);
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/k";
    for (int i = 0; i < 2; ++i) {
        client.send("GET " + url + " HTTP/1.1\r\nHost: h\r\n\r\n");
        auto head = client.readUntil("\r\n\r\n");
        EXPECT_EQ(parseResponse(head).header("Connection"), "keep-alive") << head;
        EXPECT_EQ(client.readExactly(6), "served");
    }
    EXPECT_TRUE(serve.awaitEvent({{"event", "exchange"}, {"id", 1}, {"outcome", "completed"}}));
    EXPECT_TRUE(serve.awaitEvent({{"event", "exchange"}, {"id", 2}, {"outcome", "completed"}}));
    const auto& events = serve.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.is_object() && e.value("event", "") == "request"; }), 2);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

TEST(ServeCommandTests, ServesASnapshotWithEveryRuleFamily) {
    IsolatedHome home;
    TestOrigin origin(TestOrigin::fixed("from origin"));
    QuorvelConfigurationSnapshot snapshot;
    snapshot.forwardRuleGroups = {ForwardRuleGroup(Uuid::random(), "dev", " app.test/api  http://127.0.0.1:" +
                                                   std::to_string(origin.port()) + "/v1 ", std::nullopt, true)};
    snapshot.headerRules = {HTTPHeader(Uuid::random(), "X-Debug", "on", std::nullopt, HeaderInjectionStage::request),
                            HTTPHeader(Uuid::random(), "X-Served-By", "quorvel", std::nullopt, HeaderInjectionStage::response)};
    snapshot.corsRules = {CORSRule{Uuid::random(), "app.test", true}};
    snapshot.mockRules = {MockRule{Uuid::random(), "/mock", "GET", "202", "{\"mocked\":1}", true}};
    TempDir dir;
    const auto path = dir.path() / "snapshot.json";
    std::ofstream(path) << nlohmann::json(snapshot).dump();

    ServeProcess serve({"--config", path.string(), "--port", "0"});
    const auto listening = serve.awaitListening();
    ASSERT_TRUE(listening) << "serve did not start";
    const uint16_t port = *listening;

    auto forwarded = parseResponse(roundTrip(port, "GET http://app.test/api/items HTTP/1.1\r\nHost: app.test\r\n\r\n"));
    EXPECT_EQ(forwarded.body, "from origin");
    EXPECT_EQ(forwarded.header("X-Served-By"), "quorvel");
    EXPECT_EQ(forwarded.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(forwarded.header("x-quorvel-rule"), "proxy=active; header=request:X-Debug; header=response:X-Served-By; "
                                                  "forward=app.test/api; cors=app.test; app=all");
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(requestLine(origin.requests()[0]), "GET /v1/items HTTP/1.1");
    EXPECT_EQ(rawHeader(origin.requests()[0], "X-Debug"), "on");

    auto preflight = parseResponse(roundTrip(port, "OPTIONS http://app.test/api/items HTTP/1.1\r\nHost: app.test\r\n\r\n"));
    EXPECT_EQ(preflight.status, 204);
    auto mocked = parseResponse(roundTrip(port, "GET http://app.test/mock HTTP/1.1\r\nHost: app.test\r\n\r\n"));
    EXPECT_EQ(mocked.statusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(mocked.body, "{\"mocked\":1}");

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

TEST(ServeCommandTests, RejectsBadInputWithTheErrorEnvelope) {
    IsolatedHome home;
    TempDir dir;
    std::ofstream(dir.path() / "broken.json") << "{ not json";
    std::ofstream(dir.path() / "v2.json") << R"({"schemaVersion": 2})";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* code;
    } cases[] = {
        {"unknown option", {"--bogus"}, "usage"},
        {"port out of range", {"--port", "70000"}, "usage"},
        {"missing file", {"--config", (dir.path() / "absent.json").string()}, "config_unreadable"},
        {"not JSON", {"--config", (dir.path() / "broken.json").string()}, "invalid_configuration"},
        {"unsupported schema", {"--config", (dir.path() / "v2.json").string()}, "invalid_configuration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServeProcess serve(c.arguments);
        auto envelope = serve.nextEvent();
        EXPECT_EQ(envelope["ok"], false) << envelope;
        EXPECT_EQ(envelope["error"]["code"], c.code);
        EXPECT_TRUE(envelope["error"]["message"].is_string());
        EXPECT_EQ(envelope["error"]["details"], nlohmann::json::object());
        auto status = serve.wait();
        ASSERT_TRUE(status) << "serve did not exit";
        EXPECT_NE(*status, 0);
    }

    // A port already taken.
    ServeProcess first({"--port", "0"});
    auto port = first.awaitListening();
    ASSERT_TRUE(port) << "serve did not start";
    ServeProcess second({"--port", std::to_string(*port)});
    auto envelope = second.nextEvent();
    EXPECT_EQ(envelope["error"]["code"], "bind_failed") << envelope;
    auto status = second.wait();
    ASSERT_TRUE(status) << "serve did not exit";
    EXPECT_NE(*status, 0);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

} // namespace
} // namespace quorvel::test
