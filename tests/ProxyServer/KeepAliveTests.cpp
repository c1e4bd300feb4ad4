/*
 * Tests that with keep-alive on, the proxy serves several requests over one client connection,
 * relaying each through an upstream connection of its own, and that every answer's Connection
 * header matches what the proxy then does with the socket. Requests are built in absolute form by
 * get, and echoTarget origins answer with the request target as a Content-Length body.
 * readResponse stops at that length instead of waiting for the stream to end, so a test can send
 * the next request on the same socket. RecordingOrigin keeps every byte each upstream connection
 * carries, so one test can prove that no leftover body byte was forwarded as a new request. The
 * fixture at the end repeats the checks inside an intercepted TLS tunnel.
 */
#include <gtest/gtest.h>

#include "ProxyTestSupport.hpp"
#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/ProxyTimeouts.hpp"
#include "support/TestCertificates.hpp"

namespace quorvel::test {
namespace {

/// An origin answering each request with its own request target as the body.
TestOrigin::Responder echoTarget(std::string extraHeaders = {}) {
    // The headers are moved into the closure, so each responder owns its copy; they are spliced in
    // just before Content-Length, so each must end with CRLF.
    return [extraHeaders = std::move(extraHeaders)](const std::string& raw) {
        const std::string line = requestLine(raw);
        // The target is the text between the first and last spaces: for "GET /one HTTP/1.1" find
        // gives 3 and rfind gives 8, so substr(4, 4) is "/one".
        const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        // The Content-Length equals the target's size, which lets a reader stop exactly at the
        // body's end and leaves the connection usable for the next answer.
        return "HTTP/1.1 200 OK\r\n" + extraHeaders + "Content-Length: " + std::to_string(target.size()) + "\r\n\r\n" +
               target;
    };
}

// on=false builds the setting-off configuration, where the proxy closes the client connection
// after each answer.
ProxyConfiguration keepAliveConfiguration(bool on = true) {
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.keepClientConnectionsAlive = on;
    return configuration;
}

std::string get(uint16_t originPort, const std::string& path, const std::string& version = "HTTP/1.1",
                const std::string& extra = {}) {
    const std::string host = "127.0.0.1:" + std::to_string(originPort);
    return "GET http://" + host + path + " " + version + "\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

/// One response with a Content-Length, read without waiting for the connection to end.
ParsedResponse readResponse(RawClient& client) {
    std::string head = client.readUntil("\r\n\r\n");
    auto length = rawHeader(head, "Content-Length");
    // Without a Content-Length, zero body bytes are read, so the call never blocks waiting for the
    // connection to close.
    return parseResponse(head + client.readExactly(length ? std::stoul(*length) : 0));
}

TEST(KeepAliveTests, SeveralRequestsShareOneClientConnectionEachWithItsOwnEventAndRecord) {
    TestOrigin origin(echoTarget());
    RunningProxy proxy(keepAliveConfiguration());
    RawClient client(proxy.port);
    // Each request is sent only after the previous answer has been read in full, so this checks
    // reuse in sequence, not pipelining.
    for (const std::string path : {"/one", "/two", "/three"}) {
        client.send(get(origin.port(), path));
        auto response = readResponse(client);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, path);
        EXPECT_EQ(response.header("Connection"), "keep-alive");
    }
    // This origin closes after each answer, so each request has a connection of its own; none
    // is told to close (the proxy would keep it).
    ASSERT_TRUE(origin.waitForRequests(3));
    // Three upstream connections for three requests shows that the client side was the one reused.
    EXPECT_EQ(origin.connectionCount(), 3u);
    // No Connection header reaches the origin, so the upstream request is not marked as closing.
    for (const auto& request : origin.requests()) EXPECT_EQ(rawHeader(request, "Connection"), std::nullopt);
    EXPECT_EQ(proxy.recorder.count(ProxyEvent::Kind::request), 3u);

    // The client ends it: that answer closes.
    client.send(get(origin.port(), "/last", "HTTP/1.1", "Connection: close\r\n"));
    auto last = readResponse(client);
    EXPECT_EQ(last.body, "/last");
    EXPECT_EQ(last.header("Connection"), "close");
    // lastEnd is printed only on failure, to show whether the read ended by timeout or by reset.
    EXPECT_TRUE(client.waitForClose()) << client.lastEnd();

    // Four exchanges are expected, the closing request included, and index 2 being "/three" shows
    // that records follow request order.
    const auto records = finishedExchanges(*proxy.server->exchangeLog(), 4);
    ASSERT_EQ(records.size(), 4u);
    for (const auto& record : records) EXPECT_EQ(record->outcome, ExchangeOutcome::completed);
    EXPECT_EQ(records[2]->url, "http://127.0.0.1:" + std::to_string(origin.port()) + "/three");
}

TEST(KeepAliveTests, WhetherTheConnectionStaysOpenFollowsHTTPPersistence) {
    struct Case {
        const char* name;
        bool setting;
        std::string version, requestHeaders, originHeaders;
        bool closeDelimitedOrigin;
        bool staysOpen;
    };
    const std::vector<Case> cases = {
        {"setting off: every answer closes", false, "HTTP/1.1", "", "", false, false},
        {"HTTP/1.1 by default", true, "HTTP/1.1", "", "", false, true},
        {"client says close", true, "HTTP/1.1", "Connection: close\r\n", "", false, false},
        {"client says close to the proxy", true, "HTTP/1.1", "Proxy-Connection: close\r\n", "", false, false},
        {"HTTP/1.0 without keep-alive", true, "HTTP/1.0", "", "", false, false},
        {"HTTP/1.0 with keep-alive", true, "HTTP/1.0", "Connection: Keep-Alive\r\n", "", false, true},
        // The origin's close answers the proxy's own one-shot upstream request.
        {"origin says close on its own connection", true, "HTTP/1.1", "", "Connection: close\r\n", false, true},
        {"origin delimits its body by the close", true, "HTTP/1.1", "", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A close-delimited origin sends no Content-Length, so its body ends only when the origin
        // closes, and the case expects the client connection to close with it.
        TestOrigin origin(c.closeDelimitedOrigin
                              ? TestOrigin::Responder([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\nuntil close"); })
                              : echoTarget(c.originHeaders));
        RunningProxy proxy(keepAliveConfiguration(c.setting));
        RawClient client(proxy.port);
        client.send(get(origin.port(), "/first", c.version, c.requestHeaders));
        // Only the head is read here, so the close cases can check the header and then wait for
        // end of stream.
        std::string head = client.readUntil("\r\n\r\n");
        auto response = parseResponse(head);
        EXPECT_EQ(response.status, 200);
        // With the setting off the answer is relayed as it came.
        if (c.setting) {
            EXPECT_EQ(response.header("Connection"), c.staysOpen ? "keep-alive" : "close");
        }
        if (!c.staysOpen) {
            EXPECT_TRUE(client.waitForClose()) << client.lastEnd();
            continue;
        }
        // This consumes the first body so the next read starts at the second head; the cases that
        // stay open all use echoTarget, which always sends a Content-Length.
        client.readExactly(std::stoul(*response.header("Content-Length")));
        // The second request repeats the same version and headers, so an HTTP/1.0 client has to
        // ask for keep-alive again.
        client.send(get(origin.port(), "/second", c.version, c.requestHeaders));
        EXPECT_EQ(readResponse(client).body, "/second");
    }
}

TEST(KeepAliveTests, PipelinedRequestsAreAnsweredInOrder) {
    TestOrigin origin(echoTarget());
    auto configuration = keepAliveConfiguration();
    // "/mocked" is answered by the proxy itself with the body "mock" and is never forwarded.
    configuration.mockRules = {MockRule{Uuid::random(), "/mocked", "", "200", "mock", true}};
    RunningProxy proxy(configuration);
    RawClient client(proxy.port);
    // A local answer between two relayed ones, and a body in the middle of the pipeline.
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    // All four requests go out in one write. The POST's four body bytes must be consumed by its
    // Content-Length, or "body" would be read as the start of the next request line. The last
    // request asks to close.
    client.send(get(origin.port(), "/a") + get(origin.port(), "/mocked") + "POST http://" + host +
                "/b HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 4\r\n\r\nbody" +
                get(origin.port(), "/c", "HTTP/1.1", "Connection: close\r\n"));
    EXPECT_EQ(readResponse(client).body, "/a");
    EXPECT_EQ(readResponse(client).body, "mock");
    EXPECT_EQ(readResponse(client).body, "/b");
    EXPECT_EQ(readResponse(client).body, "/c");
    EXPECT_TRUE(client.waitForClose()) << client.lastEnd();
    // Only three requests reach the origin because the mocked one is answered locally; the POST is
    // the second of them.
    ASSERT_TRUE(origin.waitForRequests(3));
    EXPECT_EQ(requestBody(origin.requests()[1]), "body");
}

TEST(KeepAliveTests, ARuleEditAppliesToTheNextRequestOnTheSameConnection) {
    TestOrigin origin(echoTarget());
    RunningProxy proxy(keepAliveConfiguration());
    RawClient client(proxy.port);
    client.send(get(origin.port(), "/api"));
    EXPECT_EQ(readResponse(client).body, "/api");

    // snapshot returns a copy; after update, the next request on the already open connection is
    // expected to see the new rule.
    auto edited = proxy.server->configurationStore().snapshot();
    edited.mockRules = {MockRule{Uuid::random(), "/api", "", "201", "from the mock", true}};
    proxy.server->configurationStore().update(edited);
    client.send(get(origin.port(), "/api"));
    auto mocked = readResponse(client);
    EXPECT_EQ(mocked.status, 201);
    EXPECT_EQ(mocked.body, "from the mock");

    // Turning the setting off applies the same way: this answer closes.
    edited.keepClientConnectionsAlive = false;
    proxy.server->configurationStore().update(edited);
    client.send(get(origin.port(), "/api"));
    EXPECT_EQ(readResponse(client).body, "from the mock");
    EXPECT_TRUE(client.waitForClose()) << client.lastEnd();
}

TEST(KeepAliveTests, ErrorAnswersClose) {
    RunningProxy proxy(keepAliveConfiguration());
    RawClient client(proxy.port);
    // An origin-form target without a Host header leaves nowhere to forward the request, and the
    // answer is 400.
    client.send("GET /no-host HTTP/1.1\r\n\r\n");
    auto response = readResponse(client);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_TRUE(client.waitForClose()) << client.lastEnd();
}

TEST(KeepAliveTests, AnIdleConnectionIsClosedQuietly) {
    // The timeouts are process-wide, so they are saved and restored at the end; EXPECT failures do
    // not return early, so the restore still runs.
    auto saved = ProxyTimeouts::current();
    ProxyTimeouts::current().clientIdle = std::chrono::milliseconds(300);
    TestOrigin origin(echoTarget());
    RunningProxy proxy(keepAliveConfiguration());
    RawClient client(proxy.port);
    client.send(get(origin.port(), "/x"));
    EXPECT_EQ(readResponse(client).body, "/x");
    // The client sends nothing more, so only the 300 ms idle limit can end the connection, and it
    // must end as a plain end of stream with no failure event.
    EXPECT_TRUE(client.waitForClose()) << client.lastEnd();
    EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
    EXPECT_EQ(proxy.recorder.count(ProxyEvent::Kind::failure), 0u);
    ProxyTimeouts::current() = saved;
}

/// An origin that keeps every byte each connection brings, answering by path: "/early" at
/// once after the head (401, with "Connection: close"), without reading a body; "/silent"
/// never; "/chunked", "/204", "/304" and "/head" as their names say; anything else 200 with
/// its target as the body. It reads each connection to its end, so bytes that arrive as a
/// body behind an early answer are seen.
class RecordingOrigin {
public:
    RecordingOrigin()
        : server_([this](int fd) {
              // Only the head is read before answering, so "/early" replies while its body is
              // still arriving.
              std::string data = receiveHead(fd, std::chrono::seconds(5));
              const std::string line = requestLine(data);
              const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
              // rfind('/', 0) == 0 tests whether the target starts with '/'; any other target is
              // treated as "/".
              const std::string path = target.rfind('/', 0) == 0 ? target : "/";  // origin-form, as the proxy sends it
              // One request per connection: each answer says so, or the proxy would keep it for the next.
              std::string answer;
              if (path == "/early") answer = "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 4\r\n\r\nnope";
              else if (path == "/chunked") answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
              else if (path == "/204") answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
              else if (path == "/304") answer = "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nContent-Length: 10\r\n\r\n";
              else if (path == "/head") answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n";
              else if (path != "/silent")
                  answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
              // "/silent" leaves answer empty, so nothing is sent; MSG_NOSIGNAL keeps a send to a
              // connection the proxy already closed from raising SIGPIPE.
              if (!answer.empty()) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
              char buffer[16384];
              ssize_t n;
              while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) data.append(buffer, size_t(n));
              std::lock_guard lock(lock_);
              // Each connection runs on its own thread, so appends are serialised by lock_.
              connections_.push_back(data);
          }) {}
    uint16_t port() const { return server_.port(); }
    size_t accepted() const { return server_.accepted(); }
    std::vector<std::string> connections() const {
        std::lock_guard lock(lock_);
        return connections_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> connections_;
    // Members are built in declaration order, so the server, whose handler uses lock_ and
    // connections_, starts only after both exist and is destroyed before them.
    ThreadPerConnectionServer server_;
};

/// Reads one answer whichever way it is framed; `bodiless` for an answer to HEAD.
ParsedResponse readAnyResponse(RawClient& client, bool bodiless = false) {
    std::string head = client.readUntil("\r\n\r\n");
    auto response = parseResponse(head);
    // Answers to HEAD, 204 and 304 have no body whatever their headers say, so reading stops at
    // the head.
    if (bodiless || response.status == 204 || response.status == 304) return response;
    if (auto length = rawHeader(head, "Content-Length")) return parseResponse(head + client.readExactly(std::stoul(*length)));
    // The read stops at the terminating zero-size chunk.
    if (rawHeader(head, "Transfer-Encoding")) return parseResponse(head + client.readUntil("0\r\n\r\n"));
    // With neither framing header, the body ends only when the connection closes.
    return parseResponse(head + client.readAll());
}

TEST(KeepAliveTests, EveryAnswerSaysWhatTheConnectionDoesAndNoBodyByteBecomesARequest) {
    // With keep-alive on, each row's request is followed by the client's next one. Either the
    // answer says keep-alive and the next request is answered as such, or it says close and the
    // connection ends; the next request never reaches an origin inside another request's body.
    auto saved = ProxyTimeouts::current();
    // A 500 ms upstream head limit makes "/silent" end with 504 quickly.
    ProxyTimeouts::current().upstreamResponseHead = std::chrono::milliseconds(500);
    RecordingOrigin origin;
    // Nothing listens on the closed port, so forwarding there gives 502.
    ClosedPort closed;
    auto configuration = keepAliveConfiguration();
    configuration.mockRules = {MockRule{Uuid::random(), "/mock", "", "201", "mocked", true}};
    configuration.cors.rules = {CORSRule{Uuid::random(), "/cors", true}};
    RunningProxy proxy(configuration);
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    auto request = [&](const std::string& method, const std::string& path, const std::string& headers = {},
                       const std::string& version = "HTTP/1.1") {
        return method + " http://" + host + path + " " + version + "\r\nHost: " + host + "\r\n" + headers + "\r\n";
    };
    // 2u << 20 declares a 2 MiB body of which only a few bytes are sent, so more than 1 MiB is
    // still outstanding when the answer goes out.
    const std::string big = "Content-Length: " + std::to_string(2u << 20) + "\r\n";
    struct Case {
        const char* name;
        std::string sent;
        bool nextInSameWrite; ///< else sent once the answer is read (when the connection stays open)
        int status;
        bool keepsOpen;
        bool bodiless = false;
    };
    // The "431" row carries a 70 KiB header line, and the "508" row targets the proxy's own port
    // so the request would loop back into it.
    const std::vector<Case> cases = {
        {"mock, small body read and dropped", request("POST", "/mock", "Content-Length: 4\r\n") + "body", true, 201, true},
        {"mock, more than 1 MiB left", request("POST", "/mock", big) + std::string(1000, 'x'), false, 201, false},
        {"preflight, small body", request("OPTIONS", "/cors", "Origin: http://a\r\nContent-Length: 4\r\n") + "body", true,
         204, true},
        {"preflight, more than 1 MiB left", request("OPTIONS", "/cors", "Origin: http://a\r\n" + big) + "xx", false, 204,
         false},
        {"Expect 100-continue answered by a mock",
         request("POST", "/mock", "Expect: 100-continue\r\nContent-Length: 4\r\n"), false, 201, false},
        {"upstream answers finally without 100",
         request("POST", "/early", "Expect: 100-continue\r\nContent-Length: 4\r\n"), false, 401, false},
        {"upstream answers early to an upload", request("POST", "/early", "Content-Length: 100000\r\n") + "part", false,
         401, false},
        {"431", "GET http://" + host + "/x HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", true, 431,
         false},
        {"502", "POST http://127.0.0.1:" + std::to_string(closed.port()) + "/x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody",
         true, 502, false},
        {"504", request("POST", "/silent", "Content-Length: 4\r\n") + "body", true, 504, false},
        {"508", "GET http://127.0.0.1:" + std::to_string(proxy.port) + "/loop HTTP/1.1\r\nHost: h\r\n\r\n", true, 508,
         false},
        {"HEAD", request("HEAD", "/head"), true, 200, true, true},
        {"204", request("GET", "/204"), true, 204, true},
        {"304", request("GET", "/304"), true, 304, true},
        {"HTTP/1.0 keep-alive client, chunked upstream", request("GET", "/chunked", "Connection: keep-alive\r\n", "HTTP/1.0"),
         true, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string next = request("GET", "/next");
        RawClient client(proxy.port);
        // Sending the next request in the same write places it right behind the body, so any body
        // misframing would turn it into body bytes or the body into a request.
        client.send(c.nextInSameWrite ? c.sent + next : c.sent);
        auto response = readAnyResponse(client, c.bodiless);
        EXPECT_EQ(response.status, c.status) << response.statusLine;
        EXPECT_EQ(response.header("Connection"), c.keepsOpen ? "keep-alive" : "close");
        if (c.keepsOpen) {
            // Rows not sent in one write send the next request only now, since sending it earlier
            // would race the answer.
            if (!c.nextInSameWrite) client.send(next);
            auto answer = readAnyResponse(client);
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "/next");
        } else {
            // The rest is drained so that lastEnd shows how the connection ended.
            client.readAll();
            // Head bytes past the limit are never read: closing over them resets.
            if (c.status == 431) EXPECT_NE(client.lastEnd(), ReadEnd::timeout);
            else EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
        }
    }
    ProxyTimeouts::current() = saved;
    // After stopping, the loop waits up to 10 seconds until every accepted upstream connection has
    // been recorded, which happens only once its recv loop ends.
    proxy.server->stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (origin.connections().size() < origin.accepted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(origin.connections().size(), origin.accepted());
    // Only a request of its own ever carries the next request's target.
    for (const auto& bytes : origin.connections()) {
        // The connection whose own request line targets "/next" is the legitimate one and is
        // skipped.
        if (requestLine(bytes).find("/next ") != std::string::npos) continue;
        // Any other connection holding "/next" would mean the next request travelled inside an
        // earlier request's body.
        EXPECT_EQ(bytes.find("/next"), std::string::npos) << bytes.substr(0, 300);
    }
}

/// Interception with leaves from an authority of the test's own; the decrypted requests are
/// forwarded to a plain origin by a rule, so no port 443 is needed upstream.
class InterceptedKeepAliveTest : public InterceptingProxyTest {
protected:
    void startProxy(bool keepAlive) {
        auto configuration = keepAliveConfiguration(keepAlive);
        configuration.forwardRuleGroups = {ForwardRuleGroup(
            Uuid::random(), "g", "https://app.intercept.test http://127.0.0.1:" + std::to_string(origin.port()),
            std::nullopt, true)};
        InterceptingProxyTest::startProxy(std::move(configuration));
    }
    // Inside the tunnel the request is sent in origin form; the body is read by Content-Length, or
    // as zero bytes without one.
    ParsedResponse exchange(InterceptedClient& client, const std::string& path, const std::string& extra = {}) {
        client.send("GET " + path + " HTTP/1.1\r\nHost: app.intercept.test\r\n" + extra + "\r\n");
        std::string head = client.readHead();
        auto length = rawHeader(head, "Content-Length");
        return parseResponse(head + client.read(length ? std::stoul(*length) : 0));
    }

    // The origin is a member, so its port already exists when startProxy builds the forward rule.
    TestOrigin origin{echoTarget()};
};

TEST_F(InterceptedKeepAliveTest, OneTLSConnectionCarriesManyRequestsAndEndsWithCloseNotify) {
    startProxy(true);
    InterceptedClient client(port, "app.intercept.test", root());
    ASSERT_TRUE(client.accepted && client.secured);
    for (const std::string path : {"/m1.js", "/m2.js", "/m3.js"}) {
        auto response = exchange(client, path);
        EXPECT_EQ(response.body, path);
        EXPECT_EQ(response.header("Connection"), "keep-alive");
    }
    EXPECT_EQ(exchange(client, "/end", "Connection: close\r\n").body, "/end");
    EXPECT_TRUE(client.endsWithCloseNotify());
    // All four requests share one tunnel, so there is one tunnel event but four
    // intercepted-request events.
    EXPECT_EQ(recorder.count(ProxyEvent::Kind::tunnel), 1u);
    EXPECT_EQ(recorder.count(ProxyEvent::Kind::interceptedHTTPS), 4u);
    const auto records = finishedExchanges(*server->exchangeLog(), 4);
    ASSERT_EQ(records.size(), 4u);
    for (const auto& record : records) EXPECT_EQ(record->kind, ExchangeKind::https);
}

TEST_F(InterceptedKeepAliveTest, WithTheSettingOffTheAnswerEndsTheSessionWithCloseNotify) {
    startProxy(false);
    InterceptedClient client(port, "app.intercept.test", root());
    ASSERT_TRUE(client.accepted && client.secured);
    auto response = exchange(client, "/only");
    EXPECT_EQ(response.body, "/only");
    // With the setting off, the single answer ends the TLS session, and the session must end with
    // a close notify.
    EXPECT_TRUE(client.endsWithCloseNotify());
}

} // namespace
} // namespace quorvel::test
