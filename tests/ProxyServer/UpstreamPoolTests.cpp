// Upstream connections kept for reuse (keep-alive on), their retries, and TLS session resumption.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ProxyTestSupport.hpp"
#include "Varnock/ProxyServer/ProxyTimeouts.hpp"
#include "Varnock/ProxyServer/ServerContext.hpp"
#include "Varnock/ProxyServer/UpstreamConnectionPool.hpp"
#include "support/TestCertificates.hpp"
#include "support/TestForwardProxy.hpp"

namespace quorvel::test {
namespace {

/// An origin that keeps its connections: each request (head and Content-Length body) gets what
/// the responder returns for it, and the connection is read on unless the answer says to close.
class KeepAliveOrigin {
public:
    // What the responder returns for one request. `serve` writes `bytes` only when it is not
    // empty, so an empty answer with `close` set takes a request and ends the connection's loop
    // without a reply.
    struct Answer {
        std::string bytes; ///< written as they are (nothing: no answer)
        bool close = false;
    };
    /// `index` counts the origin's requests from 0, over all connections.
    using Responder = std::function<Answer(const std::string& raw, size_t index)>;

    explicit KeepAliveOrigin(Responder responder) : responder_(std::move(responder)) {}
    uint16_t port() const { return server_.port(); }
    // Counts the connections the listening server accepted. The tests compare it with the number
    // of requests to tell a reused upstream connection from a fresh one.
    size_t connections() const { return server_.accepted(); }
    /// Connections the proxy closed (an end of stream between two requests).
    size_t closedByPeer() const { return closedByPeer_.load(); }
    // Returns a copy taken under the lock, because each connection's thread appends to `requests_`
    // while the test thread reads it.
    std::vector<std::string> requests() const {
        std::lock_guard lock(lock_);
        return requests_;
    }
    // `headers` goes in before Content-Length, so each of its lines must end in CRLF. For example,
    // ok("hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
    static Answer ok(std::string body, std::string headers = {}) {
        return {"HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, false};
    }

private:
    // Runs on each accepted connection's own thread. It frames requests one after another by the
    // blank line and Content-Length, and keeps any bytes past a request in `buffer` for the next
    // one.
    void serve(int fd) {
        std::string buffer;
        // Receives until `buffer` holds at least `wanted` bytes and may overshoot by up to one
        // recv. It returns false on end of stream or on a receive error, and leaves any partial
        // bytes in `buffer`.
        auto fill = [&](size_t wanted) {
            while (buffer.size() < wanted) {
                char bytes[16384];
                const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
                if (n <= 0) return false;
                buffer.append(bytes, size_t(n));
            }
            return true;
        };
        for (;;) {
            // Asking for one byte more than is buffered makes `fill` do one more recv, until the
            // head's blank line shows up.
            while (buffer.find("\r\n\r\n") == std::string::npos)
                if (!fill(buffer.size() + 1)) {
                    // Only an end of stream with nothing buffered counts as the proxy closing
                    // between two requests. A close in the middle of a head is not counted.
                    if (buffer.empty()) ++closedByPeer_;
                    return;
                }
            // `headEnd` is the offset just past the blank line. For a 40-byte head it is 40, and
            // the body starts there.
            const size_t headEnd = buffer.find("\r\n\r\n") + 4;
            const auto length = rawHeader(buffer.substr(0, headEnd), "Content-Length");
            // "X-Early": answered at once, before the body (which the proxy must not reuse past).
            const bool early = rawHeader(buffer.substr(0, headEnd), "X-Early").has_value();
            // With X-Early the body is not waited for, so the request is its head alone. Any body
            // bytes that have already arrived stay in `buffer` as the start of the next request.
            // For example, a 60-byte head with Content-Length 104 gives a total of 164, or 60 with
            // X-Early.
            const size_t total = headEnd + (length && !early ? std::stoul(*length) : 0);
            // The stream ended before the whole request arrived. The thread returns without
            // counting a close by the peer.
            if (!fill(total)) return;
            const std::string raw = buffer.substr(0, total);
            // Erasing exactly `total` bytes keeps pipelined bytes for the next turn of the loop.
            buffer.erase(0, total);
            size_t index;
            {
                // The index is taken under the same lock as the push, so indices stay unique and
                // follow arrival order across all connection threads.
                std::lock_guard lock(lock_);
                index = requests_.size();
                requests_.push_back(raw);
            }
            // The responder runs outside the lock and may run on several connection threads at
            // once.
            const Answer answer = responder_(raw, index);
            // MSG_NOSIGNAL keeps a write to a connection the proxy already closed from raising
            // SIGPIPE and ending the test process.
            if (!answer.bytes.empty()) ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
            if (answer.close) return;
        }
    }

    Responder responder_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    // Atomic because connection threads increment it while the test thread reads it.
    std::atomic<size_t> closedByPeer_{0};
    // Its threads call `serve`, which uses every member above, so those members must be
    // constructed before the server starts.
    ThreadPerConnectionServer server_{[this](int fd) { serve(fd); }}; ///< last: stopped first
};

// Keeps the client connection open between requests, so one client can send several requests in a
// row. The upstream pooling tests rely on that.
ProxyConfiguration keepAlive() {
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.keepClientConnectionsAlive = true;
    return configuration;
}

std::string request(uint16_t port, const std::string& path, const std::string& method = "GET",
                    const std::string& extra = {}, const std::string& body = {}) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string text = method + " http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
    if (!body.empty() || method == "POST" || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

/// One response with a Content-Length, read without waiting for the connection to end.
ParsedResponse readResponse(RawClient& client) {
    // Reads the head, then exactly Content-Length body bytes, or none when that header is missing.
    // The client connection stays usable for the next request.
    std::string head = client.readUntil("\r\n\r\n");
    auto length = rawHeader(head, "Content-Length");
    return parseResponse(head + client.readExactly(length ? std::stoul(*length) : 0));
}

/// Waits until `condition` holds, at most five seconds.
bool eventually(const std::function<bool()>& condition) {
    // Polls every 10 ms against a steady-clock deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Hands the proxy's exchange log and the expected count to `finishedExchanges`.
std::vector<ExchangeRecordPtr> records(const RunningProxy& proxy, size_t count) {
    return finishedExchanges(*proxy.server->exchangeLog(), count);
}

// The origin echoes each request line as the body, so every response is tied to the request that
// caused it.
TEST(UpstreamPoolTests, SequentialRequestsShareOneUpstreamConnectionAndTheLogSaysSo) {
    KeepAliveOrigin origin([](const std::string& raw, size_t) { return KeepAliveOrigin::ok(requestLine(raw)); });
    RunningProxy proxy(keepAlive());
    RawClient client(proxy.port);
    for (const std::string path : {"/1", "/2", "/3", "/4", "/5"}) {
        client.send(request(origin.port(), path));
        auto response = readResponse(client);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "GET " + path + " HTTP/1.1");
    }
    // A single accepted connection at the origin shows that all five requests went over one
    // upstream connection.
    EXPECT_EQ(origin.connections(), 1u);
    // Pooled requests no longer ask the origin to close.
    for (const auto& raw : origin.requests()) EXPECT_EQ(rawHeader(raw, "Connection"), std::nullopt) << raw;

    // The first record opened the connection, so it has a nonzero id and is not marked reused.
    // Each later record carries the same id and the reused flag, in the record and in its JSON
    // summary, and no forwarded Connection header.
    const auto log = records(proxy, 5);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_NE(log[0]->upstreamConnectionId, 0u);
    EXPECT_FALSE(log[0]->upstreamConnectionReused);
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i]->upstreamConnectionId, log[0]->upstreamConnectionId);
        EXPECT_TRUE(log[i]->upstreamConnectionReused);
        EXPECT_EQ(exchangeSummaryJSON(*log[i])["connectionReused"], true);
        EXPECT_EQ(log[i]->forwardedRequestHeaders.first("connection"), nullptr);
    }
}

// Each case ends the first exchange in a way that must keep its upstream connection out of the
// pool. The second request must then reach the origin on a new connection, making two in all.
TEST(UpstreamPoolTests, AConnectionIsNeverReusedAfterWhatEndsIt) {
    const std::string ws = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n";
    // One way to end the first exchange. `method` and `body` shape the first request, and `first`
    // is the origin's reply to it.
    struct Case {
        const char* name;
        KeepAliveOrigin::Answer first; ///< the origin's answer to the first request
        std::string firstRequest;      ///< after the path; empty: a plain GET
        std::string method;
        std::string body; ///< sent with the first request (its Content-Length may say more)
    };
    const std::vector<Case> cases = {
        {"an invalid answer (502)", {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false}, "", "GET", ""},
        {"an answer before the request body's end", KeepAliveOrigin::ok("early"), "X-Early: 1\r\n", "POST", "part"},
        {"an answer delimited by the close", {"HTTP/1.1 200 OK\r\n\r\nuntil close", true}, "", "GET", ""},
        {"an upgrade", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", true},
         ws, "GET", ""},
        {"Connection: close from the origin", KeepAliveOrigin::ok("bye", "Connection: close\r\n"), "", "GET", ""},
        {"Connection: close from the client", KeepAliveOrigin::ok("bye"), "Connection: close\r\n", "GET", ""},
        {"an HTTP/1.0 answer", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false}, "", "GET", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures `c` by reference. Index 0 is the first request the origin sees on any
        // connection; later requests get their request line echoed back.
        KeepAliveOrigin origin([&](const std::string& raw, size_t index) {
            return index == 0 ? c.first : KeepAliveOrigin::ok(requestLine(raw));
        });
        RunningProxy proxy(keepAlive());
        {
            RawClient first(proxy.port);
            std::string text = request(origin.port(), "/first", c.method, c.firstRequest, c.body);
            // The request is built with an empty body, so POST adds "Content-Length: 0". The 17
            // characters of that header are then replaced. For "part" the header becomes
            // "Content-Length: 104" while only 4 bytes follow, so the body is unfinished when the
            // origin answers early. This needs a POST or PUT method so the header exists.
            if (!c.body.empty()) {
                // The client promises more body than it sends before the answer.
                text = request(origin.port(), "/first", c.method, c.firstRequest);
                text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(c.body.size() + 100));
                text += c.body;
            }
            first.send(text);
            // Only the head is read, and the block then ends the first client's connection before
            // the second client starts.
            first.readUntil("\r\n\r\n");
        }
        // A pooled upstream connection would be in the pool by now.
        ASSERT_TRUE(eventually([&] { return !origin.requests().empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        RawClient second(proxy.port);
        second.send(request(origin.port(), "/second"));
        auto response = readResponse(second);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "GET /second HTTP/1.1");
        EXPECT_EQ(origin.connections(), 2u);
        // Only for the client's Connection: close: the header reaches the origin on the first
        // request.
        if (std::string(c.name).find("from the client") != std::string::npos) {
            EXPECT_EQ(rawHeader(origin.requests()[0], "Connection"), "close");
        }
    }
}

TEST(UpstreamPoolTests, AnotherOriginOrAnotherUpstreamProxyGetsItsOwnConnection) {
    auto echo = [](const std::string& raw, size_t) { return KeepAliveOrigin::ok(requestLine(raw)); };
    KeepAliveOrigin a(echo), b(echo);
    TestForwardProxy first, second;
    RunningProxy proxy(keepAlive());
    RawClient client(proxy.port);
    // Sends an absolute URL with a Host that has no port, and returns only the status.
    auto fetch = [&](const std::string& host, uint16_t port, const std::string& path) {
        client.send("GET http://" + host + ":" + std::to_string(port) + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        return readResponse(client).status;
    };
    EXPECT_EQ(fetch("127.0.0.1", a.port(), "/a1"), 200);
    EXPECT_EQ(fetch("127.0.0.1", b.port(), "/b1"), 200);
    EXPECT_EQ(fetch("127.0.0.1", a.port(), "/a2"), 200);
    // Origin `a` kept its one connection for /a2 even though the request to `b` came in between.
    EXPECT_EQ(a.connections(), 1u);
    EXPECT_EQ(b.connections(), 1u);

    // One origin through two proxies behind ours (each reaches every name on 127.0.0.1): the
    // connection through the first is never used for the second, and each is reused.
    for (auto* chain : {&first, &second, &first}) {
        auto configuration = keepAlive();
        configuration.upstreamProxy = {UpstreamProxySetting::Mode::explicitProxy, chain->url(), {}};
        proxy.server->configurationStore().update(configuration);
        EXPECT_EQ(fetch("pool.chain.invalid", a.port(), "/via1"), 200);
        EXPECT_EQ(fetch("pool.chain.invalid", a.port(), "/via2"), 200);
    }
    EXPECT_EQ(first.requestLines().size(), 1u) << "one connection through the first proxy carried its four requests";
    EXPECT_EQ(second.requestLines().size(), 1u);
    // The three connections to `a` are one direct connection, one through `first` and one through
    // `second`.
    EXPECT_EQ(a.connections(), 3u);
}

TEST(UpstreamPoolTests, IdleConnectionsCloseAfterTheIdleLimitOrWhenTheOriginClosesThem) {
    // The timeout is a process-wide setting. It is saved here and restored after the block, once
    // that block's proxy and origin are gone. The 300 ms limit makes the pooled connection close
    // within the wait at the next check.
    const auto saved = ProxyTimeouts::current();
    ProxyTimeouts::current().upstreamIdle = std::chrono::milliseconds(300);
    {
        KeepAliveOrigin origin([](const std::string& raw, size_t) { return KeepAliveOrigin::ok(requestLine(raw)); });
        RunningProxy proxy(keepAlive());
        RawClient client(proxy.port);
        client.send(request(origin.port(), "/1"));
        EXPECT_EQ(readResponse(client).status, 200);
        // The origin sees an end of stream between requests once the proxy drops the idle
        // connection. So /2 needs a second connection.
        EXPECT_TRUE(eventually([&] { return origin.closedByPeer() == 1; })) << "the idle connection stays open";
        client.send(request(origin.port(), "/2"));
        EXPECT_EQ(readResponse(client).status, 200);
        EXPECT_EQ(origin.connections(), 2u);
    }
    ProxyTimeouts::current() = saved;

    // The origin closes each connection after its answer: the next request never meets it.
    KeepAliveOrigin closing([](const std::string& raw, size_t) {
        auto answer = KeepAliveOrigin::ok(requestLine(raw));
        answer.close = true;
        return answer;
    });
    RunningProxy proxy(keepAlive());
    RawClient client(proxy.port);
    for (const std::string path : {"/1", "/2", "/3"}) {
        client.send(request(closing.port(), path));
        EXPECT_EQ(readResponse(client).status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(closing.connections(), 3u);
}

TEST(UpstreamPoolTests, OnlyIdempotentRequestsAreRetriedWhenAReusedConnectionEndsUnanswered) {
    struct Case {
        std::string method, body;
        bool reusesTheConnection;
    };
    // A request that may not be sent twice never takes an idle connection (the origin may have
    // just closed it), so it cannot meet this origin's unanswered second request.
    const std::vector<Case> cases = {
        {"GET", "", true},
        {"DELETE", "", true},
        {"PUT", "same body twice", true},
        {"POST", "once only", false},
        {"PATCH", "once only", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // The second request a connection carries is taken and left unanswered (one thread per
        // connection, so the count is the connection's own).
        KeepAliveOrigin origin([](const std::string& raw, size_t) {
            thread_local size_t onThisConnection = 0;
            if (onThisConnection++ == 1) return KeepAliveOrigin::Answer{"", true};
            return KeepAliveOrigin::ok(requestLine(raw) + "|" + requestBody(raw));
        });
        RunningProxy proxy(keepAlive());
        RawClient client(proxy.port);
        // The warm request is the first connection's request 0, which leaves a pooled connection
        // whose next request will go unanswered.
        client.send(request(origin.port(), "/warm"));
        EXPECT_EQ(readResponse(client).status, 200);
        client.send(request(origin.port(), "/x", c.method, {}, c.body));
        auto response = readResponse(client);
        EXPECT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(response.body, c.method + " /x HTTP/1.1|" + c.body);
        // Idempotent: sent on the reused connection, unanswered there, sent again on a fresh one.
        EXPECT_EQ(origin.requests().size(), c.reusesTheConnection ? 3u : 2u);
        EXPECT_EQ(origin.connections(), 2u);
        const auto log = records(proxy, 2);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_FALSE(log[1]->upstreamConnectionReused) << "the answer came on a fresh connection";
        EXPECT_NE(log[1]->upstreamConnectionId, log[0]->upstreamConnectionId);
    }
}

/// A TLS origin answering one request per connection, noting whether each handshake resumed.
class ResumingTLSOrigin {
public:
    // The context is kept as a raw pointer and is not freed by this class.
    explicit ResumingTLSOrigin(SSL_CTX* context) : context_(context) {}
    uint16_t port() const { return server_.port(); }
    std::vector<bool> resumed() const {
        std::lock_guard lock(lock_);
        return resumed_;
    }

private:
    // The 10-second receive timeout keeps a client that stops sending from holding SSL_read, and
    // this thread, forever.
    void serve(int fd) {
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        // Resumption is recorded only for completed handshakes; a failed accept adds nothing to
        // `resumed_`.
        if (SSL_accept(ssl) == 1) {
            {
                std::lock_guard lock(lock_);
                resumed_.push_back(SSL_session_reused(ssl) == 1);
            }
            std::string head;
            char byte;
            while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &byte, 1) == 1) head += byte;
            // Connection: close keeps the proxy from reusing this connection. Each request then
            // needs a new handshake, where resumption shows.
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            SSL_write(ssl, answer.data(), int(answer.size()));
            SSL_shutdown(ssl);
        }
        // Clears this thread's OpenSSL error queue so failures from this connection do not carry
        // over to later OpenSSL calls.
        ERR_clear_error();
        SSL_free(ssl);
    }

    SSL_CTX* context_;
    mutable std::mutex lock_;
    std::vector<bool> resumed_;
    ThreadPerConnectionServer server_{[this](int fd) { serve(fd); }};
};

// SSL_CERT_FILE points the proxy's verification at the test root. The first of three requests
// makes a full handshake, and the next two are expected to resume its session.
TEST(UpstreamTLSResumptionTests, ASecondConnectionToTheOriginResumesTheSession) {
    TestCertificateAuthority authority;
    ScopedEnvironment trust{"SSL_CERT_FILE", authority.rootPath().string()};
    ResumingTLSOrigin origin(authority.serverContext({"localhost"}, {"127.0.0.1"}));
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {ForwardRuleGroup(
        Uuid::random(), "g", "tls.test/ https://localhost:" + std::to_string(origin.port()) + "/", std::nullopt, true)};
    RunningProxy proxy(configuration);
    for (int i = 0; i < 3; ++i) {
        auto response = parseResponse(proxy.get("GET http://tls.test/ HTTP/1.1\r\nHost: tls.test\r\n\r\n"));
        EXPECT_EQ(response.status, 200) << response.body;
    }
    const auto resumed = origin.resumed();
    ASSERT_EQ(resumed.size(), 3u);
    EXPECT_FALSE(resumed[0]);
    EXPECT_TRUE(resumed[1]);
    EXPECT_TRUE(resumed[2]);
}

// Reuses the intercepting fixture's setup, including `startProxy`, `port` and `root`.
class InterceptedResumptionTest : public InterceptingProxyTest {};

// The client opens a tunnel with CONNECT and does TLS with the proxy's intercepting certificate,
// twice. The second handshake offers the first session and must resume.
TEST_F(InterceptedResumptionTest, AReconnectingClientResumesWithTheSameLeaf) {
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.keepClientConnectionsAlive = true;
    // The mock rule answers "mocked" for resume.test, so no upstream is involved.
    configuration.mockRules = {MockRule{Uuid::random(), "resume.test/", "", "200", "mocked", true}};
    startProxy(configuration);

    // The client trusts the fixture's root and checks the peer. SSL_set1_host also makes it check
    // the leaf's name.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), root().c_str(), nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_SESSION* session = nullptr;
    std::vector<bool> resumed;
    for (int i = 0; i < 2; ++i) {
        RawClient raw(port);
        raw.send("CONNECT resume.test:443 HTTP/1.1\r\nHost: resume.test:443\r\n\r\n");
        ASSERT_EQ(raw.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
        SSL_set_tlsext_host_name(ssl.get(), "resume.test");
        SSL_set1_host(ssl.get(), "resume.test");
        SSL_set_fd(ssl.get(), raw.fd());
        // Only the second turn has a session to offer.
        if (session) SSL_set_session(ssl.get(), session);
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        resumed.push_back(SSL_session_reused(ssl.get()) == 1);
        const std::string get = "GET /a HTTP/1.1\r\nHost: resume.test\r\n\r\n";
        SSL_write(ssl.get(), get.data(), int(get.size()));
        std::string answer;
        char buffer[4096];
        // Reads until the mock body has arrived, or stops on a read error or close.
        while (answer.find("mocked") == std::string::npos) {
            const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, size_t(n));
        }
        EXPECT_NE(answer.find("mocked"), std::string::npos) << answer;
        // The session is taken after a response was read. Under TLS 1.3 the server sends its
        // session ticket after the handshake.
        if (!session) session = SSL_get1_session(ssl.get());
        SSL_shutdown(ssl.get()); // a session whose connection ends uncleanly is not resumed
        ERR_clear_error();
    }
    SSL_SESSION_free(session);
    EXPECT_EQ(resumed, (std::vector<bool>{false, true}));
}

/// Idle connections to hand the pool: the client ends of loopback TCP connections.
class PoolFixture {
public:
    // Port 0 lets the system choose a free loopback port.
    PoolFixture() : listener_(loop_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    // Connects and accepts synchronously on one loop; the connect completes through the listen
    // backlog before accept. The server end is kept in `peers_` so the connection stays open. Ids
    // count up from 1 per fixture.
    PooledUpstreamConnection connection() {
        asio::ip::tcp::socket client(loop_), server(loop_);
        client.connect(listener_.local_endpoint());
        listener_.accept(server);
        peers_.push_back(std::move(server));
        return {nullptr, std::make_unique<ProxyStream>(std::move(client)), ++ids_, false};
    }
    /// Closes the far end of the latest connection.
    void closeLatestPeer() { peers_.back().close(); }
    asio::io_context& loop() { return loop_; }

private:
    asio::io_context loop_;
    asio::ip::tcp::acceptor listener_;
    // The far ends stay open as long as the fixture lives, unless `closeLatestPeer` closes one.
    std::vector<asio::ip::tcp::socket> peers_;
    uint64_t ids_ = 0;
};

TEST(UpstreamConnectionPoolTests, BoundsPerOriginAndInAll) {
    struct Case {
        const char* name;
        UpstreamConnectionPool::Limits limits;
        size_t toA, toB;           ///< connections offered for two origins, A first
        size_t keptA, keptB;
    };
    // {8, 256}: A is offered 9 and keeps 8, B keeps its 2. {8, 10}: A keeps 8, so the total leaves
    // room for only 2 of B's 5. {0, 256}: nothing is kept.
    const std::vector<Case> cases = {
        {"eight per origin", {8, 256}, 9, 2, 8, 2},
        {"a total across origins", {8, 10}, 8, 5, 8, 2},
        {"nothing kept", {0, 256}, 2, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolFixture fixture;
        // The pool keeps this shared counter equal to its idle connections across all origins, and
        // `closeAll` brings it back to zero.
        auto total = std::make_shared<std::atomic<size_t>>(0);
        auto pool = std::make_shared<UpstreamConnectionPool>(fixture.loop(), total, c.limits);
        size_t acceptedA = 0, acceptedB = 0;
        // `put` reports whether it kept the connection, and the reports are added up here.
        for (size_t i = 0; i < c.toA; ++i) acceptedA += pool->put("A", fixture.connection());
        for (size_t i = 0; i < c.toB; ++i) acceptedB += pool->put("B", fixture.connection());
        EXPECT_EQ(acceptedA, c.keptA);
        EXPECT_EQ(acceptedB, c.keptB);
        EXPECT_EQ(pool->idleCount("A"), c.keptA);
        EXPECT_EQ(pool->idleCount("B"), c.keptB);
        EXPECT_EQ(total->load(), c.keptA + c.keptB);
        pool->closeAll();
        EXPECT_EQ(total->load(), 0u);
    }
}

TEST(UpstreamConnectionPoolTests, TakeHandsOutTheNewestLiveConnectionAndSkipsClosedOnes) {
    PoolFixture fixture;
    auto total = std::make_shared<std::atomic<size_t>>(0);
    // The default limits keep at least the three connections put here for one origin.
    auto pool = std::make_shared<UpstreamConnectionPool>(fixture.loop(), total, UpstreamConnectionPool::Limits{});
    ASSERT_TRUE(pool->put("A", fixture.connection())); // id 1
    ASSERT_TRUE(pool->put("A", fixture.connection())); // id 2
    ASSERT_TRUE(pool->put("A", fixture.connection())); // id 3, whose origin then closes it
    // Polling the loop runs the pool's handlers, so it can see that the far end closed connection
    // 3 while it sat idle.
    fixture.closeLatestPeer();
    ASSERT_TRUE(eventually([&] {
        fixture.loop().poll();
        return pool->idleCount("A") == 2;
    })) << "the closed connection is noticed while idle";
    // With 3 gone, the newest live connection is 2. Taking it leaves 1 idle, which the shared
    // total shows. Origin B has nothing to take.
    auto taken = pool->take("A");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, 2u);
    EXPECT_FALSE(pool->take("B"));
    EXPECT_EQ(total->load(), 1u);
}

} // namespace
} // namespace quorvel::test
