// Breakpoints over real loopback sockets: requests held before they go upstream, responses held
// before they reach the client, each action, edits with their framing, the bounds and the ends.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ProxyTestSupport.hpp"
#include "Varnock/ProxyServer/BreakpointRegistry.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

/// Edits with every member named (the aggregate's members have no initialisers of their own).
BreakpointEdits makeEdits(std::optional<std::string> method, std::optional<std::string> url, std::optional<int> status,
                      std::vector<HTTPHeaderField> set, std::vector<std::string> remove, std::optional<std::string> body) {
    // Designated initialisers must follow the aggregate's declaration order. An empty optional or
    // list leaves that part of the exchange as it was, which is what the "unchanged" cases and the
    // body-only edits rely on.
    return {.method = std::move(method), .url = std::move(url), .status = status, .setHeaders = std::move(set),
            .removeHeaders = std::move(remove), .body = std::move(body)};
}

// One enabled rule matches any URL containing `urlContains` at the given stage. The empty method
// list is what lets the same rule hold both GET and POST in these tests. The 300-second default is
// far longer than any test waits, so only the timeout test sees a pause expire.
ProxyConfiguration breakpointConfiguration(BreakpointStage stage, uint32_t timeoutSeconds = 300,
                                           std::string urlContains = "/api") {
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    configuration.breakpoints = {.enabled = true, .timeoutSeconds = timeoutSeconds};
    configuration.breakpointRules = {{.urlContains = std::move(urlContains), .methods = "", .stage = stage}};
    return configuration;
}

/// Waits (ten seconds at most) for `condition`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Polls every 5 ms and returns false only once the deadline has passed with the condition
    // still false.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// The held exchange once its body is whole.
PausedExchangeView heldWhole(BreakpointRegistry& registry) {
    // A request can be held as soon as its head arrives while its body is still streaming (the
    // stop test holds one with half its body), so this re-reads the pause by id until the body is
    // whole or marked too large. On failure it returns a default view, so the caller's later
    // checks fail instead of crashing.
    auto held = registry.waitForPause(std::chrono::seconds(10));
    EXPECT_TRUE(held) << "nothing was held";
    if (!held) return {};
    EXPECT_TRUE(eventually([&] {
        held = registry.find(held->id);
        return held && (held->bodyComplete || held->bodyTooLarge);
    }));
    return held.value_or(PausedExchangeView{});
}

// Origin handler that echoes what reached it. For example, POST /api/x with body "hi" answers
// "got: POST /api/x HTTP/1.1|hi", with Content-Length set to that text's size.
std::string echoRequest(const std::string& raw) {
    const std::string body = "got: " + requestLine(raw) + "|" + requestBody(raw);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(BreakpointTests, HeldRequestGoesOnWithEditsAndRecomputedFraming) {
    TestOrigin origin(echoRequest);
    RunningProxy proxy(breakpointConfiguration(BreakpointStage::request));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/api/items";
    struct Case {
        const char* name;
        std::string request;
        BreakpointEdits edits;
        std::string expectedLine, expectedBody;
        const char* expectedHeader; // a header the edit set, or nullptr
    } cases[] = {
        {"unchanged, content-length", "POST " + url + " HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", {},
         "POST /api/items HTTP/1.1", "hello", nullptr},
        {"unchanged, chunked", "POST " + url + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         {}, "POST /api/items HTTP/1.1", "5\r\nabcde\r\n0\r\n\r\n", nullptr},
        {"head and body edited, chunked becomes a length",
         "POST " + url + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nX-Gone: 1\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         makeEdits("PUT", "/api/other?x=1", {}, {{"X-Edit", "yes"}}, {"x-gone"}, "{\"changed\":true}"),
         "PUT /api/other?x=1 HTTP/1.1", "{\"changed\":true}", "X-Edit"},
        {"a body added to a GET", "GET " + url + " HTTP/1.1\r\nHost: a\r\n\r\n", makeEdits({}, {}, {}, {}, {}, "added"), "GET /api/items HTTP/1.1",
         "added", nullptr},
    };
    // Cases share one proxy and one origin, so `before` counts the origin's earlier requests and
    // each check looks only at the newest one.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = origin.requests().size();
        // proxy.get blocks until the answer arrives, so it runs on another thread while this one
        // finds and acts on the pause.
        auto answer = std::async(std::launch::async, [&] { return proxy.get(c.request); });
        const auto held = heldWhole(proxy.server->breakpoints());
        EXPECT_EQ(held.stage, BreakpointStage::request);
        EXPECT_EQ(held.url, url);
        // The origin's request count is still unchanged here, which shows the hold happens before
        // anything is forwarded.
        EXPECT_EQ(origin.requests().size(), before) << "nothing goes upstream while held";
        std::string reason;
        ASSERT_EQ(proxy.server->breakpoints().act(held.id, BreakpointAction::resume, c.edits, &reason),
                  BreakpointRegistry::ActResult::accepted) << reason;
        const auto response = parseResponse(answer.get());
        EXPECT_EQ(response.status, 200);
        // The client already has its answer, but the origin's log is waited on rather than read at
        // once.
        ASSERT_TRUE(origin.waitForRequests(before + 1));
        const std::string raw = origin.requests().back();
        EXPECT_EQ(requestLine(raw), c.expectedLine);
        // In the unchanged chunked case the origin receives the two chunks "abc" and "de" as a
        // single 5-byte chunk, so the body is re-chunked rather than passed through byte for byte.
        EXPECT_EQ(requestBody(raw), c.expectedBody);
        // An edited body replaces chunking with a length. For example, {"changed":true} is 16
        // bytes, giving Content-Length: 16 and no Transfer-Encoding.
        if (c.edits.body) {
            EXPECT_EQ(rawHeader(raw, "Content-Length"), std::to_string(c.expectedBody.size()));
            EXPECT_FALSE(rawHeader(raw, "Transfer-Encoding"));
        }
        if (c.expectedHeader) {
            EXPECT_EQ(rawHeader(raw, c.expectedHeader), "yes");
            // The removal was given as lower-case "x-gone", yet "X-Gone" must be gone, so header
            // removal ignores case.
            EXPECT_FALSE(rawHeader(raw, "X-Gone"));
        }
        // A second action on the same id: it already went on.
        EXPECT_EQ(proxy.server->breakpoints().act(held.id, BreakpointAction::resume, {}, &reason),
                  BreakpointRegistry::ActResult::notFound);
        // Only the presence of this fragment in the refusal reason is checked.
        EXPECT_NE(reason.find("继续"), std::string::npos) << reason;
    }
    // Every case's exchange must be finished in the log, and at least one of them carries the
    // breakpoint rule text for a resume with edits.
    const auto records = finishedExchanges(*proxy.server->exchangeLog(), std::size(cases));
    ASSERT_EQ(records.size(), std::size(cases));
    bool sawEdited = false;
    for (const auto& record : records)
        for (const auto& rule : record->rules)
            if (rule.type == "breakpoint" && rule.text.find("已修改后继续") != std::string::npos) sawEdited = true;
    EXPECT_TRUE(sawEdited);
}

TEST(BreakpointTests, EditsThatCannotBeSentAreRefusedAndTheExchangeStaysHeld) {
    TestOrigin origin(echoRequest);
    RunningProxy proxy(breakpointConfiguration(BreakpointStage::request));
    auto answer = std::async(std::launch::async, [&] {
        return proxy.get("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/api HTTP/1.1\r\nHost: a\r\n\r\n");
    });
    const auto held = heldWhole(proxy.server->breakpoints());
    // Each of these edits is refused: a method containing a space, a non-http URL, a status on a
    // request-stage pause, and a header value with CR LF in it.
    for (const BreakpointEdits& bad : {makeEdits("G T", {}, {}, {}, {}, {}), makeEdits({}, "ftp://x/", {}, {}, {}, {}),
                                       makeEdits({}, {}, 500, {}, {}, {}), makeEdits({}, {}, {}, {{"X", "a\r\nInjected: 1"}}, {}, {})}) {
        std::string reason;
        EXPECT_EQ(proxy.server->breakpoints().act(held.id, BreakpointAction::resume, bad, &reason),
                  BreakpointRegistry::ActResult::invalidEdits);
        EXPECT_FALSE(reason.empty());
    }
    // A refused edit leaves the exchange held, so the registry still has one pause and a plain
    // resume can finish it with 200.
    EXPECT_EQ(proxy.server->breakpoints().count(), 1u);
    proxy.server->breakpoints().act(held.id, BreakpointAction::resume, {});
    EXPECT_EQ(parseResponse(answer.get()).status, 200);
}

// abort answers the client with a 502 whose body contains the URL path; abortClosing closes with
// no bytes. Both end the stream, and the origin never sees a request.
TEST(BreakpointTests, AbortAnswers502NamingTheBreakpointOrClosesAndNothingGoesUpstream) {
    TestOrigin origin(echoRequest);
    RunningProxy proxy(breakpointConfiguration(BreakpointStage::request));
    const std::string request =
        "POST http://127.0.0.1:" + std::to_string(origin.port()) + "/api HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc";
    for (auto action : {BreakpointAction::abort, BreakpointAction::abortClosing}) {
        // Each iteration opens a new connection, because both actions end the old one.
        RawClient client(proxy.port);
        client.send(request);
        const auto held = heldWhole(proxy.server->breakpoints());
        proxy.server->breakpoints().act(held.id, action, {});
        const std::string raw = client.readAll();
        EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
        if (action == BreakpointAction::abort) {
            const auto response = parseResponse(raw);
            EXPECT_EQ(response.status, 502);
            EXPECT_NE(response.body.find("/api"), std::string::npos) << response.body;
        } else {
            EXPECT_EQ(raw, "");
        }
    }
    EXPECT_EQ(origin.requests().size(), 0u);
    EXPECT_EQ(proxy.server->breakpoints().count(), 0u);
}

// The origin sends its JSON as chunks of 8 and 9 bytes, 17 in all, which the held response shows
// joined back into `json`.
TEST(BreakpointTests, HeldResponseGoesOnEditedUnchangedOrIsCut) {
    const std::string json = "{\"items\":[1,2,3]}";
    TestOrigin origin([&](const std::string&) {
        // Chunked from the origin: the edit makes it a length.
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
               std::string("8\r\n{\"items\"\r\n") + "9\r\n:[1,2,3]}\r\n0\r\n\r\n";
    });
    RunningProxy proxy(breakpointConfiguration(BreakpointStage::response));
    const std::string request = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/api/list HTTP/1.1\r\nHost: a\r\n\r\n";

    {   // Edited: status, a header, the body.
        auto answer = std::async(std::launch::async, [&] { return proxy.get(request); });
        const auto held = heldWhole(proxy.server->breakpoints());
        EXPECT_EQ(held.stage, BreakpointStage::response);
        EXPECT_EQ(held.status, 200);
        EXPECT_EQ(held.body, json);
        EXPECT_TRUE(held.bodyComplete);
        // Status, header and body are edited together. The held view's status was the origin's
        // 200.
        ASSERT_EQ(proxy.server->breakpoints().act(held.id, BreakpointAction::resume,
                                                  makeEdits({}, {}, 500, {{"X-Edited", "1"}}, {}, "{\"error\":true}")),
                  BreakpointRegistry::ActResult::accepted);
        const auto response = parseResponse(answer.get());
        // The proxy supplies the reason phrase for the edited status. Content-Length is 14, the
        // size of {"error":true}.
        EXPECT_EQ(response.statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(response.body, "{\"error\":true}");
        EXPECT_EQ(response.header("Content-Length"), "14");
        EXPECT_FALSE(response.header("Transfer-Encoding"));
        EXPECT_EQ(response.header("X-Edited"), "1");
    }
    {   // Unchanged: the same bytes as without the breakpoint (chunked stays chunked).
        auto answer = std::async(std::launch::async, [&] { return proxy.get(request); });
        const auto held = heldWhole(proxy.server->breakpoints());
        proxy.server->breakpoints().act(held.id, BreakpointAction::resume, {});
        const auto response = parseResponse(answer.get());
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("Transfer-Encoding"), "chunked");
        // An unchanged resume keeps chunked framing, but the origin's two chunks arrive as one
        // chunk of 0x11 = 17 bytes.
        EXPECT_EQ(response.body, "11\r\n" + json + "\r\n0\r\n\r\n");
    }
    {   // Aborted: the client connection is closed without an answer.
        RawClient client(proxy.port);
        client.send(request);
        const auto held = heldWhole(proxy.server->breakpoints());
        proxy.server->breakpoints().act(held.id, BreakpointAction::abort, {});
        // Unlike a request-stage abort, which answers 502, aborting at the response stage closes
        // the connection with nothing written.
        EXPECT_EQ(client.readAll(), "");
    }
    // Records come in exchange order. The first keeps the origin's status and body, while its
    // client-side headers show the edit. The aborted one ends as proxyError.
    const auto records = finishedExchanges(*proxy.server->exchangeLog(), 3);
    ASSERT_EQ(records.size(), 3u);
    // What the origin said and what the client got after the edit.
    EXPECT_EQ(records[0]->status, 200);
    EXPECT_EQ(records[0]->responseBody.data, json);
    EXPECT_EQ(records[0]->clientResponseHeaders.first("X-Edited") != nullptr, true);
    EXPECT_EQ(records[2]->outcome, ExchangeOutcome::proxyError);
}

TEST(BreakpointTests, ATimedOutPauseGoesOnUnchangedAndSaysSo) {
    TestOrigin origin(TestOrigin::fixed("origin"));
    // Both stages with a 1-second timeout: two pauses of at least one second each give the
    // 2-second lower bound checked below.
    RunningProxy proxy(breakpointConfiguration(BreakpointStage::both, 1));
    const auto started = std::chrono::steady_clock::now();
    const auto response =
        parseResponse(proxy.get("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/api HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(response.body, "origin");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "held at both stages";
    const auto records = finishedExchanges(*proxy.server->exchangeLog(), 1);
    ASSERT_EQ(records.size(), 1u);
    int timedOut = 0;
    for (const auto& rule : records[0]->rules)
        if (rule.type == "breakpoint" && rule.text.find("等待超时") != std::string::npos) ++timedOut;
    // One timeout note per stage, so exactly two.
    EXPECT_EQ(timedOut, 2);
}

TEST(BreakpointTests, BeyondTheBoundMatchingExchangesPassAndTheLogSaysWhy) {
    TestOrigin origin(TestOrigin::fixed("origin"));
    RunningProxy proxy(breakpointConfiguration(BreakpointStage::request));
    const std::string request = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/api HTTP/1.1\r\nHost: a\r\n\r\n";
    auto& registry = proxy.server->breakpoints();
    std::vector<std::unique_ptr<RawClient>> clients;
    // The clients are kept alive in the vector so their exchanges stay held until the end of the
    // test.
    for (size_t i = 0; i < BreakpointRegistry::capacity; ++i) {
        clients.push_back(std::make_unique<RawClient>(proxy.port));
        clients.back()->send(request);
    }
    // Only once the registry is full does the next matching request pass unheld.
    ASSERT_TRUE(eventually([&] { return registry.count() == BreakpointRegistry::capacity; })) << registry.count();
    // One more passes straight through.
    EXPECT_EQ(parseResponse(proxy.get(request)).body, "origin");
    // refusedCount counts matching exchanges let through because the registry was full. The passed
    // exchange's last rule explains why.
    EXPECT_EQ(registry.refusedCount(), 1u);
    const auto passed = finishedExchanges(*proxy.server->exchangeLog(), 1);
    ASSERT_EQ(passed.size(), 1u);
    ASSERT_FALSE(passed[0]->rules.empty());
    EXPECT_NE(passed[0]->rules.back().text.find("未暂停"), std::string::npos) << passed[0]->rules.back().text;
    // Resuming from a list() snapshot releases every held client, and each then gets the origin's
    // answer.
    for (const auto& held : registry.list()) registry.act(held.id, BreakpointAction::resume, {});
    for (auto& client : clients) EXPECT_EQ(parseResponse(client->readAll()).body, "origin");
}

TEST(BreakpointTests, AClientThatGivesUpEndsThePause) {
    TestOrigin origin(TestOrigin::fixed("origin"));
    for (auto stage : {BreakpointStage::request, BreakpointStage::response}) {
        SCOPED_TRACE(std::string(breakpointStageName(stage)));
        // A new proxy per stage keeps that stage's exchange as the only record in the log.
        RunningProxy proxy(breakpointConfiguration(stage));
        {
            RawClient client(proxy.port);
            client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/api HTTP/1.1\r\nHost: a\r\n\r\n");
            ASSERT_TRUE(proxy.server->breakpoints().waitForPause(std::chrono::seconds(10)));
            // Closing while held must end the pause without any action. The registry empties, and
            // the record notes the disconnect text.
            client.close();
        }
        EXPECT_TRUE(eventually([&] { return proxy.server->breakpoints().count() == 0; }));
        const auto records = finishedExchanges(*proxy.server->exchangeLog(), 1);
        ASSERT_EQ(records.size(), 1u);
        bool noted = false;
        for (const auto& rule : records[0]->rules)
            if (rule.type == "breakpoint" && rule.text.find("断开") != std::string::npos) noted = true;
        EXPECT_TRUE(noted);
    }
}

TEST(BreakpointTests, StoppingTheProxyEndsEveryPause) {
    TestOrigin origin(TestOrigin::fixed("origin"));
    auto proxy = std::make_unique<RunningProxy>(breakpointConfiguration(BreakpointStage::both));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port());
    RawClient requestHeld(proxy->port), responseHeld(proxy->port);
    // Content-Length 10 with only 4 bytes sent keeps this body incomplete, so this pause can never
    // finish on its own.
    requestHeld.send("POST " + url + "/api HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhalf");
    ASSERT_TRUE(eventually([&] { return proxy->server->breakpoints().count() == 1; }));
    responseHeld.send("GET " + url + "/api HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return proxy->server->breakpoints().count() == 2; }));
    // The last entry in the list is taken as the second connection's request-stage pause. Resuming
    // it sends the request upstream, where it is held again at the response stage.
    auto second = proxy->server->breakpoints().list().back();
    proxy->server->breakpoints().act(second.id, BreakpointAction::resume, {});
    ASSERT_TRUE(eventually([&] {
        auto list = proxy->server->breakpoints().list();
        return list.size() == 2 && list.back().stage == BreakpointStage::response;
    }));
    // stop() clears every pause before it returns and closes both held clients: one waiting on a
    // request body, one on a response.
    proxy->server->stop();
    EXPECT_EQ(proxy->server->breakpoints().count(), 0u);
    EXPECT_TRUE(requestHeld.waitForClose());
    EXPECT_TRUE(responseHeld.waitForClose());
    proxy.reset();
}

class BreakpointInterceptionTest : public InterceptingProxyTest {};

TEST_F(BreakpointInterceptionTest, HoldsDecryptedRequestsAndResponses) {
    TestOrigin origin(echoRequest);
    ProxyConfiguration configuration = breakpointConfiguration(BreakpointStage::both, 300, "www.bp.test/api");
    configuration.forwardRuleGroups = {ForwardRuleGroup(Uuid::random(), "g",
                                                        "https://www.bp.test/api http://127.0.0.1:" +
                                                            std::to_string(origin.port()) + "/api",
                                                        std::nullopt, true)};
    startProxy(configuration);
    auto answer = std::async(std::launch::async, [&] {
        InterceptedClient client(port, "www.bp.test", root());
        // If the TLS handshake fails, "no TLS" is returned, so the parse checks fail instead of
        // the thread hanging.
        if (!client.secured) return std::string("no TLS");
        client.send("POST /api/x HTTP/1.1\r\nHost: www.bp.test\r\nContent-Length: 2\r\n\r\nhi");
        std::string head = client.readHead();
        const auto length = rawHeader(head, "Content-Length");
        // Reads exactly Content-Length body bytes after the head, or none if the header is
        // missing.
        return head + client.read(length ? std::stoul(*length) : 0);
    });
    auto& registry = server->breakpoints();
    // The held URL is the decrypted https one, not the forwarding target.
    const auto request = heldWhole(registry);
    EXPECT_EQ(request.url, "https://www.bp.test/api/x");
    EXPECT_EQ(request.body, "hi");
    registry.act(request.id, BreakpointAction::resume, makeEdits({}, {}, {}, {}, {}, "edited"));
    // After the edited request goes on, the only pause is the response, and it must be whole
    // before its body can be compared.
    ASSERT_TRUE(eventually([&] {
        auto list = registry.list();
        return !list.empty() && list[0].stage == BreakpointStage::response && list[0].bodyComplete;
    }));
    const auto response = registry.list()[0];
    // The origin echoed the edited request body, which shows the request edit reached it.
    EXPECT_EQ(response.body, "got: POST /api/x HTTP/1.1|edited");
    registry.act(response.id, BreakpointAction::resume, makeEdits({}, {}, {}, {}, {}, "replaced"));
    const auto parsed = parseResponse(answer.get());
    EXPECT_EQ(parsed.status, 200);
    EXPECT_EQ(parsed.body, "replaced");
}

} // namespace
