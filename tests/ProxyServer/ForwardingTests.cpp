// Asio first, as in the engine's precompiled header: its configuration depends on which
// standard headers came before it, and every translation unit must agree (ODR).
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "ProxyTestSupport.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/HTTPForwarder.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"
#include "Varnock/ProxyServer/ServerContext.hpp"
#include "Varnock/ProxyServer/UpstreamConnector.hpp"

namespace quorvel::test {
namespace {

// Builds a bodyless GET head whose Host header names a host the tests never use, so a response can
// only come from routing by the request target. extraHeaders goes in before the blank line that
// ends the head, so each extra line must end in "\r\n" itself. For example, getRequest("/x") gives
// "GET /x HTTP/1.1\r\nHost: ignored.example\r\n\r\n".
std::string getRequest(const std::string& target, const std::string& extraHeaders = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: ignored.example\r\n" + extraHeaders + "\r\n";
}


// The client head carries Connection, Keep-Alive, Proxy-Connection, TE, Trailer, Upgrade and
// Proxy-Authorization, none of which may travel upstream. It also carries a repeated X-Dup, whose
// two lines must both survive in their order.
TEST(ForwardingTests, AbsoluteFormRequestReachesTheOriginRewritten) {
    TestOrigin origin(TestOrigin::fixed("hello", "Connection: keep-alive\r\nX-Origin: 1\r\n"));
    RunningProxy proxy;
    const std::string origin8080 = "127.0.0.1:" + std::to_string(origin.port());
    // The target keeps its percent-encoding and query; the test expects both to arrive upstream
    // exactly as written, with nothing decoded.
    auto raw = proxy.get("GET http://" + origin8080 + "/a%20b?b=1 HTTP/1.1\r\nHost: wrong\r\nAccept: */*\r\n"
                         "Connection: keep-alive\r\nKeep-Alive: 5\r\nProxy-Connection: keep-alive\r\nTE: trailers\r\n"
                         "Trailer: X\r\nUpgrade: h2c\r\nProxy-Authorization: Basic eA==\r\nX-Dup: 1\r\nX-Dup: 2\r\n\r\n");
    auto response = parseResponse(raw);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    // The origin's own Connection header is relayed as it came.
    EXPECT_EQ(response.header("Connection"), "keep-alive");
    EXPECT_EQ(response.header("X-Origin"), "1");

    // waitForRequests blocks until the origin has recorded that many requests. Asserting first
    // keeps requests()[0] from indexing an empty list.
    ASSERT_TRUE(origin.waitForRequests(1));
    const std::string sent = origin.requests()[0];
    // The upstream head is compared byte for byte, so order matters. Host is rewritten to the
    // target's authority, the surviving client headers keep their order, and the proxy's own
    // "Connection: close" comes last.
    EXPECT_EQ(sent, "GET /a%20b?b=1 HTTP/1.1\r\nHost: " + origin8080 +
                        "\r\nAccept: */*\r\nX-Dup: 1\r\nX-Dup: 2\r\nConnection: close\r\n\r\n");
    // The recorded request event carries the path as it appeared in the target, still encoded.
    auto request = proxy.recorder.waitFor(ProxyEvent::Kind::request);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->path, "/a%20b?b=1");
}

// With a path-only target the destination comes from the Host header, and the request line goes
// upstream unchanged.
TEST(ForwardingTests, OriginFormRequestUsesTheHostHeader) {
    TestOrigin origin(TestOrigin::fixed("ok"));
    RunningProxy proxy;
    auto raw = proxy.get("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n\r\n");
    EXPECT_EQ(parseResponse(raw).body, "ok");
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(requestLine(origin.requests()[0]), "GET /x HTTP/1.1");
}

// One body is framed by Content-Length and one is chunked with a trailer field. The chunked body
// must arrive byte for byte, with its chunk sizes and trailer, not decoded and re-encoded.
TEST(ForwardingTests, RequestBodiesArriveWithTheirFraming) {
    TestOrigin origin(TestOrigin::fixed("ok"));
    RunningProxy proxy;
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/upload";
    proxy.get("POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world");
    proxy.get("POST " + target + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n");
    ASSERT_TRUE(origin.waitForRequests(2));
    auto requests = origin.requests();
    // The two requests reach the origin in either order. Sorting fixes the order; the
    // Content-Length request is then expected at index 0, because its head sorts lower at the
    // first byte where the two differ.
    std::sort(requests.begin(), requests.end());
    EXPECT_NE(requests[0].find("Content-Length: 11\r\n"), std::string::npos);
    EXPECT_EQ(requestBody(requests[0]), "hello world");
    EXPECT_EQ(requestBody(requests[1]), "5\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n");
}

// Each case pairs a raw upstream response with the exact bytes the client must get. The proxy
// appends its debug header after the upstream's own headers and writes its own lowercase
// transfer-encoding line. A close-delimited body sent to a 1.1 client is chunked: "until the end"
// is 13 bytes, written as the chunk size d.
TEST(ForwardingTests, ResponsesAreFramedAgainForTheClient) {
    struct Case {
        const char* name;
        // Encoded as "METHOD|VERSION" and split at the '|' in the loop below.
        std::string request;  // method + version, e.g. "GET|1.1"
        std::string upstream; // raw response
        std::string expected; // raw answer
    } cases[] = {
        {"close-delimited becomes chunked", "GET|1.1", "HTTP/1.1 200 OK\r\nX: 1\r\n\r\nuntil the end",
         "HTTP/1.1 200 OK\r\nX: 1\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\ntransfer-encoding: chunked\r\n\r\nd\r\nuntil the end\r\n0\r\n\r\n"},
        {"close-delimited to a 1.0 client stays close-delimited", "GET|1.0", "HTTP/1.1 200 OK\r\n\r\nabc",
         "HTTP/1.1 200 OK\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\n\r\nabc"},
        {"chunked is decoded and chunked again", "GET|1.1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
         "HTTP/1.1 200 OK\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"},
        {"204 loses its framing headers", "GET|1.1", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\n\r\n"},
        {"HEAD keeps the length and gets no body", "HEAD|1.1", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\n\r\n"},
        {"codings besides chunked stay in front of it", "GET|1.1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\ntransfer-encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"codings on split lines stay in order", "GET|1.1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: br, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\ntransfer-encoding: gzip, br, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"a coding without chunked ends by the close and is chunked on", "GET|1.1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
         "HTTP/1.1 200 OK\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\ntransfer-encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"interim 100 is relayed before the final answer", "GET|1.1",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 100 Continue\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\n\r\nok"},
    };
    // Each case gets a fresh origin and proxy, so no connection or pool state carries over from
    // one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing c by reference is fine here, because the origin is destroyed at the end of
        // each iteration, before c changes.
        TestOrigin origin([&](const std::string&) { return c.upstream; });
        RunningProxy proxy;
        // "HEAD|1.1" splits into method "HEAD" and version "1.1".
        auto method = c.request.substr(0, c.request.find('|'));
        auto version = c.request.substr(c.request.find('|') + 1);
        auto raw = proxy.get(method + " http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/" + version +
                             "\r\nHost: h\r\n\r\n");
        // The whole answer is compared, so header order, header casing and chunk framing are all
        // checked.
        EXPECT_EQ(raw, c.expected);
    }
}

// All four cases share one proxy, because each 400 closes only its own connection. Each message is
// checked in the body, with a trailing newline, and in a recorded event.
TEST(ForwardingTests, UnusableTargetsAreAnswered400) {
    struct Case {
        const char* name;
        std::string request;
        std::string message;
    } cases[] = {
        {"no host at all", "GET /x HTTP/1.1\r\n\r\n", "请求缺少 Host 头。"},
        {"unclosed bracket", "GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", "目标地址无效：[::1"},
        {"port not a number", "GET /x HTTP/1.1\r\nHost: h:abc\r\n\r\n", "目标地址无效：h:abc"},
        {"port over 16 bits", "GET http://h:70000/ HTTP/1.1\r\nHost: h\r\n\r\n", "目标地址无效：http://h:70000/"},
    };
    RunningProxy proxy;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = parseResponse(proxy.get(c.request));
        EXPECT_EQ(response.statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(response.body, c.message + "\n");
        // The exact header list puts the debug header first, marked matched=error. Content-Length
        // counts the message's UTF-8 bytes plus one for the newline, not its characters.
        EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                        {"x-quorvel-rule", "proxy=active; matched=error"},
                                        {"Content-Type", "text/plain; charset=utf-8"},
                                        {"Content-Length", std::to_string(c.message.size() + 1)},
                                        {"Connection", "close"}}));
        // The predicate form of waitFor looks for an event whose message is exactly this case's
        // text.
        EXPECT_TRUE(proxy.recorder.waitFor([&](const ProxyEvent& e) { return e.message == c.message; }));
    }
    // The proxy keeps serving after all of them.
    EXPECT_NO_THROW(proxy.server->verifyLocalServiceReachable());
}

// ClosedPort supplies a port that nothing listens on, so every connect to it is refused.
TEST(ForwardingTests, UnreachableUpstreamsAreAnswered502) {
    RunningProxy proxy;
    ClosedPort closed;
    const uint16_t port = closed.port();
    {
        // "localhost": three attempts 80 ms apart (also trying ::1), then the "via" message.
        auto start = std::chrono::steady_clock::now();
        auto response = parseResponse(proxy.get(getRequest("http://localhost:" + std::to_string(port) + "/")));
        auto elapsed = std::chrono::steady_clock::now() - start;
        // The message names both the requested authority and, after "via", the address that was
        // tried.
        const std::string message = "无法连接上游 localhost:" + std::to_string(port) + " via 127.0.0.1:" +
                                    std::to_string(port) + "：Connection refused";
        EXPECT_EQ(response.status, 502);
        EXPECT_EQ(response.body, "Bad Gateway: " + message + "\n");
        EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response.header("Connection"), "close");
        // 160 ms is the two 80 ms gaps between the three attempts described above, so this checks
        // that the retries really wait.
        EXPECT_GE(elapsed, std::chrono::milliseconds(160));
        EXPECT_TRUE(proxy.recorder.waitFor([&](const ProxyEvent& e) { return e.message == message; }));
    }
}

// This origin listens only on IPv6. A 200 therefore shows that the proxy went on to ::1 after the
// IPv4 address failed.
TEST(ForwardingTests, LocalhostFallsBackToIPv6) {
    TestOrigin origin(TestOrigin::fixed("from v6"), {.ipv6 = true});
    RunningProxy proxy;
    auto response = parseResponse(proxy.get(getRequest("http://localhost:" + std::to_string(origin.port()) + "/")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "from v6");
    ASSERT_TRUE(origin.waitForRequests(1));
    // The Host header sent upstream keeps the name "localhost", not the address that was actually
    // connected.
    EXPECT_EQ(rawHeader(origin.requests()[0], "Host"), "localhost:" + std::to_string(origin.port()));
}

/// Sends `text` whole (no hand-counted lengths).
void sendText(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

/// A loopback server on `address` that accepts one connection and hands it to `behaviour`.
class ScriptedOrigin {
public:
    // listenOn fills port_ before the thread starts, so port() is valid as soon as the constructor
    // returns. If no connection arrives within 20 s, acceptWithin returns a negative fd and
    // behaviour never runs. The fd is closed after behaviour returns, so a behaviour that sets a
    // zero linger makes that close send a reset.
    ScriptedOrigin(std::function<void(int fd)> behaviour, const char* address = "127.0.0.1") {
        listener_ = listenOn(address, port_, 4);
        // The thread captures this and reads listener_, so the object must stay where it was
        // built; the test constructs it in place with optional::emplace.
        thread_ = std::thread([this, behaviour = std::move(behaviour)] {
            int fd = acceptWithin(listener_, "scripted origin", std::chrono::seconds(20));
            if (fd < 0) return;
            behaviour(fd);
            ::close(fd);
        });
    }
    // join waits for behaviour to finish or for the 20 s accept timeout, so destroying an origin
    // nobody connected to blocks that long. The listener is closed only after the thread can no
    // longer use it.
    ~ScriptedOrigin() {
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

    /// Reads the request's head (the tests send no body).
    static void readRequest(int fd) { receiveHead(fd); }

private:
    // Listening socket descriptor; -1 until listenOn returns.
    int listener_ = -1;
    // Bound port, written by listenOn through its reference parameter.
    uint16_t port_ = 0;
    std::thread thread_;
};

/// A listener on `address` whose accept queue is full and never served: a further connect gets
/// no answer at all, as with a host that drops packets.
class UnansweringListener {
public:
    // Listens with a backlog of 0, then opens non-blocking connects until one fails to become
    // writable within 300 ms, which means the kernel no longer completes handshakes for this
    // listener. It gives up and throws after 8 attempts. Only IPv4 addresses work, since the
    // address goes into a sockaddr_in.
    explicit UnansweringListener(const char* address) {
        listener_ = listenOn(address, port_, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port_);
        ::inet_pton(AF_INET, address, &where.sin_addr);
        // Fill the queue until a connect no longer completes.
        for (int i = 0; i < 8; ++i) {
            // Non-blocking, so connect returns at once; its result is ignored and poll decides
            // whether the handshake completed.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // Every filler stays open until destruction, because closing one would free a queue
            // slot and let the proxy's connect complete.
            fillers_.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
            pollfd connected{fd, POLLOUT, 0};
            // poll returns 0 on timeout: this filler's connect is left pending and the queue
            // counts as full.
            if (::poll(&connected, 1, 300) == 0) return;
        }
        throw std::runtime_error("the accept queue never filled");
    }
    // Fillers close before the listener. They are pending or queued connections to it, so nothing
    // is left half-open once the object is gone.
    ~UnansweringListener() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// start() launches each case's upstream on demand, so only one scripted or unanswering upstream
// exists at a time. The case table holds only how to start it. Both optionals are reset right
// after the exchange, which joins any ScriptedOrigin thread before the next case.
TEST(ForwardingTests, UpstreamFailuresBeforeTheHeadAreAnswered502) {
    // Connect failures report a `failure` event; failures once connected (before any response
    // head) only answer. 127.0.0.2 is not a local name: one attempt.
    ClosedPort closed;
    struct Case {
        const char* name;
        // Called after the proxy is up, and returns the port to put in the target.
        std::function<uint16_t()> start;  // starts the upstream, returns its port
        const char* host;
        // Null when the body is only checked for the parser's error form, because that text is not
        // fixed.
        std::function<std::string(uint16_t port)> message;  // the text after "Bad Gateway: "
        // True only for connect failures; failures after connecting must leave no failure event.
        bool failureEvent;
        // Minimum time the exchange must take; zero except for the connect timeout case.
        std::chrono::seconds atLeast{0};
    };
    // Declared before the table so that the start lambdas can capture these by reference and
    // emplace into them.
    std::optional<ScriptedOrigin> scripted;
    std::optional<UnansweringListener> unanswering;
    const Case cases[] = {
        {"refused", [&] { return closed.port(); }, "127.0.0.2",
         [](uint16_t port) { return "无法连接上游 127.0.0.2:" + std::to_string(port) + "：Connection refused"; }, true},
        {"no answer to the connect for 10 s",
         [&] { return unanswering.emplace("127.0.0.2").port(); }, "127.0.0.2",
         [](uint16_t port) { return "无法连接上游 127.0.0.2:" + std::to_string(port) + "：Connection timed out"; }, true,
         std::chrono::seconds(10)},
        {"closes without a byte",
         [&] { return scripted.emplace([](int fd) { ScriptedOrigin::readRequest(fd); }).port(); }, "127.0.0.1",
         [](uint16_t) { return std::string("上游未返回响应就关闭了连接"); }, false},
        {"reset after the request",
         [&] {
             // A zero-second linger makes the close after behaviour send a reset instead of an end
             // of stream, once the request has been read.
             return scripted.emplace([](int fd) {
                 ScriptedOrigin::readRequest(fd);
                 linger abort{1, 0};
                 ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             }).port();
         },
         "127.0.0.1", [](uint16_t) { return std::string("Connection reset by peer"); }, false},
        {"not HTTP",
         [&] {
             // The origin answers with bytes that are not an HTTP status line, so the proxy's
             // response parser rejects them.
             return scripted.emplace([](int fd) {
                 ScriptedOrigin::readRequest(fd);
                 sendText(fd, "NOT HTTP\r\n\r\n");
             }).port();
         },
         "127.0.0.1", nullptr, false},
        {"cut inside the head",
         [&] {
             // The head stops partway through a header name and the connection then closes, so the
             // parser never sees a complete head.
             return scripted.emplace([](int fd) {
                 ScriptedOrigin::readRequest(fd);
                 sendText(fd, "HTTP/1.1 200 OK\r\nContent-Le");
             }).port();
         },
         "127.0.0.1", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningProxy proxy;
        // The upstream starts before the clock does, so filling the unanswering listener's queue
        // (up to several 300 ms polls) is not counted in elapsed.
        const uint16_t port = c.start();
        const auto started = std::chrono::steady_clock::now();
        // The 30 s budget leaves room for the 10 s connect timeout case.
        auto response = parseResponse(
            roundTrip(proxy.port, getRequest("http://" + std::string(c.host) + ":" + std::to_string(port) + "/"),
                      std::chrono::seconds(30)));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        // Resetting before the checks joins the scripted thread. A failing EXPECT cannot skip it,
        // because EXPECT does not return.
        scripted.reset();
        unanswering.reset();

        EXPECT_EQ(response.statusLine, "HTTP/1.1 502 Bad Gateway");
        if (c.message) {
            EXPECT_EQ(response.body, "Bad Gateway: " + c.message(port) + "\n");
        } else {
            // The parser's own account of what was wrong, with the llhttp error name.
            EXPECT_EQ(response.body.rfind("Bad Gateway: ", 0), 0u) << response.body;
            EXPECT_NE(response.body.find("(HPE_"), std::string::npos) << response.body;
        }
        // Content-Length is taken from the received body, since the parser-error cases have no
        // fixed message to count.
        EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                        {"x-quorvel-rule", "proxy=active; matched=none; app=all"},
                                        {"Content-Type", "text/plain; charset=utf-8"},
                                        {"Content-Length", std::to_string(response.body.size())},
                                        {"Connection", "close"}}));
        EXPECT_GE(elapsed, c.atLeast);
        // For connect failures, the event message must be the response body without its "Bad
        // Gateway: " prefix and trailing newline.
        if (c.failureEvent) {
            auto failure = proxy.recorder.waitFor(ProxyEvent::Kind::failure);
            ASSERT_TRUE(failure);
            EXPECT_EQ("Bad Gateway: " + failure->message + "\n", response.body);
        } else {
            // Counted right after the response arrives, with no wait; a failure event recorded
            // later would go unnoticed.
            EXPECT_EQ(proxy.recorder.count(ProxyEvent::Kind::failure), 0u);
        }
    }
}

TEST(ForwardingTests, UpstreamCutAfterTheHeadCutsTheClient) {
    // The client sees the head and the body so far, then the close; no 502 follows, but the
    // failure is reported.
    RunningProxy proxy;
    // The origin declares 100 bytes but sends only the 5 bytes of "short" before it closes.
    TestOrigin cut([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"); });
    auto raw = proxy.get(getRequest("http://127.0.0.1:" + std::to_string(cut.port()) + "/"));
    // The client gets the head with the debug header added and the 5 bytes, and nothing else: no
    // 502 is appended after a head has gone out.
    EXPECT_EQ(raw, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nx-quorvel-rule: proxy=active; matched=none; app=all\r\n\r\nshort");
    EXPECT_TRUE(proxy.recorder.waitFor(ProxyEvent::Kind::failure));
}

/// Runs the forwarder for a hand-made decision on a fresh client connection and returns
/// what the client receives.
std::string forwardDirect(const ForwardRequestContext& context) {
    // Builds a ServerContext with one loop and no proxy listener, so forwarding runs for a
    // hand-made context without request parsing or rule matching.
    EventRecorder recorder;
    auto server = std::make_shared<ServerContext>(RunningProxy::emptyConfiguration(), recorder.handler(), 1);
    auto& loop = server->group.loop(0);
    std::string raw;
    {
        // Every Asio object of the test goes before the loops do.
        asio::ip::tcp::acceptor acceptor(loop, {asio::ip::make_address("127.0.0.1"), 0});
        RawClient client(acceptor.local_endpoint().port());
        asio::ip::tcp::socket socket(loop);
        acceptor.accept(socket);
        // The handler is built and forward is called on the loop, where the handler's socket
        // lives. The lambda is mutable so that the captured socket can be moved into the handler.
        // context is captured by copy and outlives this function's frame.
        asio::post(loop, [server, socket = std::move(socket), context]() mutable {
            auto connection = std::make_shared<ProxyHTTPHandler>(server, std::move(socket));
            HTTPForwarder::forward(context, connection);
        });
        // readAll returns once the proxy ends the connection. The block then closes, destroying
        // the acceptor and client before the loops are torn down.
        raw = client.readAll();
    }
    server->group.shutdownAndWait();
    // As the server stops: the loops' upstream pools go before the loops do.
    server->dropUpstreamPools();
    server->group.destroyLoops();
    return raw;
}

// Loopback upstreams skip the pacing congestion control a system may default to (it only
// slows transfers that never leave the machine); the connection itself is unchanged.
TEST(ForwardingTests, LoopbackUpstreamsConnectWithReno) {
    // The connector runs on a private io_context, not the proxy's. run_for caps the wait at 5 s.
    asio::io_context loop;
    asio::ip::tcp::acceptor acceptor(loop, {asio::ip::make_address("127.0.0.1"), 0});
    // would_block stands for "callback not yet run": if the callback never fires,
    // EXPECT_FALSE(result) fails.
    std::error_code result = asio::error::would_block;
    std::string algorithm;
    bool connected = false;
    UpstreamConnector::connect(loop, "127.0.0.1", acceptor.local_endpoint().port(), std::chrono::seconds(5),
        [&](std::error_code error, asio::ip::tcp::socket socket) {
            result = error;
            connected = socket.is_open();
            // Congestion control names fit in 16 bytes. strnlen trims at the terminating NUL
            // within the length getsockopt reports. If getsockopt fails, algorithm stays empty and
            // the final check fails.
            char name[16] = {};
            socklen_t length = sizeof name;
            if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, name, &length) == 0)
                algorithm.assign(name, ::strnlen(name, length));
        });
    loop.run_for(std::chrono::seconds(5));
    EXPECT_FALSE(result);
    EXPECT_TRUE(connected);
    EXPECT_EQ(algorithm, "reno");
}

ForwardRequestContext tlsContext(const std::string& host, uint16_t port) {
    ForwardRequestContext context;
    context.destination = Destination(host, port);
    context.upstreamUsesTLS = true;
    context.forwardHead = {"GET", "/secure", {1, 1}, {{"Host", host}, {"Connection", "close"}}, {}};
    context.proxyDebugHeaders = {{"x-quorvel-rule", "proxy=active; matched=none; app=all"}};
    return context;
}

TEST(ForwardingTests, HTTPSUpstreamsAreVerifiedAgainstTheTrustRoots) {
    TestCertificateAuthority authority;
    ScopedEnvironment trust("SSL_CERT_FILE", authority.rootPath().string());
    TestOrigin good(TestOrigin::fixed("secure"), {.tls = authority.serverContext({"localhost"}, {"127.0.0.1"})});
    TestOrigin wrongName(TestOrigin::fixed("nope"), {.tls = authority.serverContext({"elsewhere.test"}, {})});
    TestCertificateAuthority stranger;
    TestOrigin untrusted(TestOrigin::fixed("nope"), {.tls = stranger.serverContext()});

    // Both a DNS name and a literal IP must verify against the good certificate.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto response = parseResponse(forwardDirect(tlsContext(host, good.port())));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "secure");
        EXPECT_EQ(response.header("x-quorvel-rule"), "proxy=active; matched=none; app=all");
    }
    // One request per host reached the good origin.
    ASSERT_TRUE(good.waitForRequests(2));
    EXPECT_EQ(requestLine(good.requests()[0]), "GET /secure HTTP/1.1");

    struct Case {
        const char* name;
        uint16_t port;
        const char* reason;
    } failures[] = {
        {"name mismatch", wrongName.port(), "hostname mismatch"},
        {"unknown issuer", untrusted.port(), "unable to get local issuer certificate"},
    };
    // Each failure must surface the verification reason in the 502 body, so a user can tell a name
    // mismatch from an unknown issuer.
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        auto response = parseResponse(forwardDirect(tlsContext("localhost", c.port)));
        EXPECT_EQ(response.status, 502);
        EXPECT_NE(response.body.find("Bad Gateway: "), std::string::npos);
        EXPECT_NE(response.body.find(c.reason), std::string::npos) << response.body;
        // The debug headers travel on the 502 too.
        EXPECT_EQ(response.header("x-quorvel-rule"), "proxy=active; matched=none; app=all");
    }
}

// Both requests go in a single send. The origin must get only the first: it waits 200 ms for a
// second request that must never arrive.
TEST(ForwardingTests, PipelinedSecondRequestIsNeverForwarded) {
    TestOrigin origin(TestOrigin::fixed("first"));
    RunningProxy proxy;
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port());
    auto raw = proxy.get(getRequest(target + "/one") + getRequest(target + "/two"));
    EXPECT_EQ(parseResponse(raw).body, "first");
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_FALSE(origin.waitForRequests(2, std::chrono::milliseconds(200)));
    EXPECT_EQ(requestLine(origin.requests()[0]), "GET /one HTTP/1.1");
}

// \x01 is not allowed in a header name. The proxy must close without writing a byte, report the
// parser's error name in a failure event, and keep serving.
TEST(ForwardingTests, MalformedRequestClosesWithoutAnswerAndReportsFailure) {
    RunningProxy proxy;
    auto raw = proxy.get("GET / HTTP/1.1\r\nBad\x01Header: x\r\n\r\n");
    EXPECT_EQ(raw, "");
    auto failure = proxy.recorder.waitFor(ProxyEvent::Kind::failure);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->message.find("HPE_INVALID_HEADER_TOKEN"), std::string::npos);
    EXPECT_NO_THROW(proxy.server->verifyLocalServiceReachable());
}

// The checks need both bounds: more than zero bytes sent shows the relay started, and fewer than
// bound bytes shows that reading stopped.
TEST(ForwardingTests, SlowClientHoldsBackTheUpstreamThenGetsTheWholeResponse) {
    // The origin writes a response far past the 1 MiB relay bound as fast as it can while the
    // client reads nothing. The origin must come to a stop once the sockets' buffers are full:
    // the proxy stops reading once about 1 MiB is queued for the client (without that it would
    // take everything offered). Then the client drains: the whole body arrives, in order, and
    // the connection closes after it.
    const size_t bound = socketBuffersBound() + ProxyHTTPHandler::writeQueueLimit;
    // 4 MiB past the bound, so a proxy that kept reading would clearly exceed it.
    const size_t total = bound + (4u << 20);
    StallingUpstream origin(total, "origin", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send(getRequest("http://127.0.0.1:" + std::to_string(origin.port()) + "/big"));
    // Reads nothing until the origin has come to a stop.
    const size_t sentWhenStalled = origin.sentWhenStalled();
    origin.drain();
    auto raw = client.readAll();
    EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
    const bool finished = origin.finished();

    EXPECT_GT(sentWhenStalled, 0u) << "the proxy took all " << total << " bytes while nobody read them";
    EXPECT_LT(sentWhenStalled, bound) << "the proxy kept reading a response nobody takes";
    EXPECT_TRUE(finished) << "the relay never resumed after the client started reading";
    auto response = parseResponse(raw);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(total));
    EXPECT_EQ(response.body.size(), total);
    // firstPatternMismatch is expected to return the body's size when every byte matches the
    // origin's pattern, which checks order as well as length.
    EXPECT_EQ(firstPatternMismatch(response.body), response.body.size());
}

// The origin blocks on the promise for up to 30 s after its first chunk. Only a proxy that relays
// as it reads lets the client see "first" before then.
TEST(ForwardingTests, ResponseBodiesReachTheClientBeforeTheUpstreamFinishes) {
    // The origin sends the head and a first chunk, then waits until the client has seen that
    // chunk before it ends the response: a forwarder that holds whole responses never gets there.
    uint16_t originPort = 0;
    int listener = listenLoopback(false, originPort);
    // Set as soon as the early read returns, before any check, so the origin finishes and the join
    // below does not wait out the 30 s.
    std::promise<void> firstPartSeen;
    std::thread originThread([&] {
        int fd = acceptWithin(listener, "origin");
        if (fd < 0) return;
        receiveHead(fd);
        const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        firstPartSeen.get_future().wait_for(std::chrono::seconds(30));
        sendText(fd, "4\r\nlast\r\n0\r\n\r\n");
        ::close(fd);
    });
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send(getRequest("http://127.0.0.1:" + std::to_string(originPort) + "/stream"));
    auto early = client.readUntil("first\r\n");
    // ReadEnd::none means readUntil stopped on the marker with the connection still open, not at
    // an end of stream.
    const ReadEnd earlyEnd = client.lastEnd();
    firstPartSeen.set_value();
    EXPECT_EQ(earlyEnd, ReadEnd::none) << "the first part did not come before the end: " << early;
    // The chunk follows straight after the head's blank line, framed as the origin sent it.
    EXPECT_NE(early.find("\r\n\r\n5\r\nfirst\r\n"), std::string::npos) << early;
    EXPECT_EQ(client.readAll(), "4\r\nlast\r\n0\r\n\r\n");
    EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
    originThread.join();
    ::close(listener);
}

// A 1.0 client cannot take chunked, and the gzip coding cannot be dropped from the body. The proxy
// answers 502 and names the coding, instead of the close-delimited relay it uses for plain bodies.
TEST(ForwardingTests, ATransferCodingAnHTTP10ClientCannotTakeIsAnswered502) {
    TestOrigin origin([](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    });
    RunningProxy proxy;
    auto response = parseResponse(
        proxy.get("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.0\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(response.status, 502);
    EXPECT_NE(response.body.find("gzip"), std::string::npos) << response.body;
}

TEST(ForwardingTests, TheForwardedHeadCarriesExactlyTheFramingTheProxyRead) {
    // The client's framing lines never go upstream: one header of the proxy's own says how the
    // body it sends is framed. A split Transfer-Encoding ends in chunked, so the body is chunked;
    // forwarded under the client's two lines the origin could find another end inside it.
    const std::string hidden = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    // hiddenChunk is a single chunk whose data holds a "0\r\n\r\n" terminator and a full request,
    // followed by the real terminating chunk. Decoded as chunked, it is one harmless body.
    std::ostringstream hiddenSize;
    hiddenSize << std::hex << hidden.size();
    const std::string hiddenChunk = hiddenSize.str() + "\r\n" + hidden + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string headers, body;
        // Collected in order from the forwarded head and compared as a list, so a duplicated or
        // extra framing line fails the case.
        std::vector<std::string> framingLines; // the forwarded head's Transfer-Encoding/Content-Length lines
        std::string forwardedBody;
    } cases[] = {
        {"split Transfer-Encoding", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", hiddenChunk,
         {"Transfer-Encoding: gzip, chunked"}, hiddenChunk},
        {"one list", "Transfer-Encoding: gzip, chunked\r\n", "3\r\nabc\r\n0\r\n\r\n",
         {"Transfer-Encoding: gzip, chunked"}, "3\r\nabc\r\n0\r\n\r\n"},
        {"a length", "Content-Length: 3\r\n", "abc", {"Content-Length: 3"}, "abc"},
        {"no body", "", "", {}, ""},
    };
    TestOrigin origin(TestOrigin::fixed("ok"));
    auto configuration = RunningProxy::emptyConfiguration();
    // A header rule naming framing headers changes nothing about the framing.
    HTTPHeader rule;
    // A configured header rule naming Content-Length and Transfer-Encoding must not change the
    // framing lines sent upstream.
    rule.headersText = "Content-Length: 99\nTransfer-Encoding: chunked";
    configuration.additionalHeaders = {rule};
    RunningProxy proxy(configuration);
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/upload";
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh client connection through roundTrip; the origin and proxy are
        // shared.
        auto raw = roundTrip(proxy.port, "POST " + target + " HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n" + c.body);
        EXPECT_EQ(parseResponse(raw).status, 200) << raw;
        ASSERT_TRUE(origin.waitForRequests(++index));
        const std::string forwarded = origin.requests().back();
        std::vector<std::string> framingLines;
        // Only the head, up to the blank line, is scanned. getline splits on '\n' and leaves the
        // '\r', which is stripped next.
        std::istringstream lines(forwarded.substr(0, forwarded.find("\r\n\r\n")));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string name = line.substr(0, line.find(':'));
            // Names are matched without regard to case, so both the client's spelling and the
            // proxy's lowercase form are caught.
            if (equalsIgnoringCase(name, "transfer-encoding") || equalsIgnoringCase(name, "content-length"))
                framingLines.push_back(line);
        }
        EXPECT_EQ(framingLines, c.framingLines) << forwarded;
        EXPECT_EQ(requestBody(forwarded), c.forwardedBody);
    }
    // Each forwarded request is expected on its own origin connection, one per case.
    EXPECT_EQ(origin.connectionCount(), index) << "a hidden request reached the origin";
}

// An HTTP/1.0 request with Transfer-Encoding gets 400 and Connection: close. The proxy then ends
// the connection, and the origin is never contacted.
TEST(ForwardingTests, AnHTTP10RequestWithTransferEncodingIsAnswered400) {
    TestOrigin origin(TestOrigin::fixed("ok"));
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
                "/ HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    auto response = parseResponse(client.readAll());
    EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_EQ(origin.connectionCount(), 0u);
}

TEST(ForwardingTests, AFailureAfterTheResponseHeadIsReportedAndRecorded) {
    // The client already has the head: the answer is cut short, and the event and the record
    // say the upstream failed (not that the client left).
    struct Case {
        const char* name;
        // A reset comes from a zero linger on close; otherwise the close is a plain end of stream
        // after 3 of the 100 declared bytes.
        bool reset; ///< else an end of stream before the declared length
    } cases[] = {{"end of stream before the declared length", false}, {"reset", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPerConnectionServer origin([&](int fd) {
            receiveHead(fd);
            const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
            ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
            // The pause lets the head and "abc" reach the proxy, and be relayed, before the cut.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (c.reset) {
                linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
        });
        RunningProxy proxy;
        RawClient client(proxy.port);
        client.send(getRequest("http://127.0.0.1:" + std::to_string(origin.port()) + "/cut"));
        const std::string raw = client.readAll();
        // The proxy must end the client's connection itself rather than leave it open until the
        // read times out.
        EXPECT_NE(client.lastEnd(), ReadEnd::timeout);
        EXPECT_NE(raw.find("\r\n\r\nabc"), std::string::npos) << raw;
        EXPECT_TRUE(proxy.recorder.waitFor(ProxyEvent::Kind::failure));
        std::vector<ExchangeRecordPtr> records;
        // The exchange log may be written after the event, so it is polled every 20 ms for up to 5
        // s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((records = proxy.server->exchangeLog()->since(0)).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(records.size(), 1u);
        // The record names the upstream as the cause, not the client.
        EXPECT_EQ(records[0]->outcome, ExchangeOutcome::upstreamError);
        EXPECT_FALSE(records[0]->error.empty());
    }
}

// The origin and proxy are shared, so connectionCount must stay 0 across every case. A case may be
// closed without an answer, which is why an empty raw is accepted and only a non-empty one must be
// a 400.
TEST(ForwardingTests, AmbiguouslyFramedRequestsAreNeverForwarded) {
    // Each of these lets two parsers disagree on where the request ends, which is how a second,
    // hidden request gets past a proxy. None may reach the origin; the client's connection ends.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
    } cases[] = {
        {"two differing Content-Length", "Content-Length: 4\r\nContent-Length: " + std::to_string(4 + smuggled.size()) + "\r\n",
         "abcd" + smuggled},
        {"Content-Length list with differing values", "Content-Length: 4, " + std::to_string(4 + smuggled.size()) + "\r\n",
         "abcd" + smuggled},
        {"chunked not the final coding", "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n" + smuggled},
        {"Content-Length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled},
        {"obs-fold in Transfer-Encoding", "Transfer-Encoding: identity\r\n chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n" + smuggled},
        {"bare LF ending a header", "X-A: 1\nContent-Length: 5\r\n", "0\r\n\r\n" + smuggled},
    };
    // In every body, the request after the first end of body would be a second request if the
    // origin framed the body differently from the proxy.
    TestOrigin origin(TestOrigin::fixed("ok"));
    RunningProxy proxy;
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/upload";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto raw = roundTrip(proxy.port, "POST " + target + " HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n" + c.body);
        if (!raw.empty()) {
            EXPECT_EQ(parseResponse(raw).status, 400) << raw;
        }
        EXPECT_EQ(origin.connectionCount(), 0u) << "forwarded: " << (origin.requests().empty() ? "" : origin.requests().back());
    }
    // After all the rejections the proxy still accepts new connections.
    EXPECT_NO_THROW(proxy.server->verifyLocalServiceReachable());
}

TEST(ForwardingTests, ObsFoldInAnOrdinaryHeaderIsNeverForwardedAsIs) {
    // A line folded into the previous header: rejected by strict parsing. RFC 9112 (5.2) also
    // lets a proxy replace the fold with a space and forward; what may never reach the origin
    // is the fold itself.
    TestOrigin origin(TestOrigin::fixed("ok"));
    RunningProxy proxy;
    auto raw = roundTrip(proxy.port, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                         "/ HTTP/1.1\r\nHost: h\r\nX-Folded: one\r\n two\r\n\r\n");
    // connectionCount is read right after roundTrip returns. Zero means the proxy rejected the
    // fold: either a 400 or a close with no answer passes.
    if (origin.connectionCount() == 0) {
        if (!raw.empty()) {
            EXPECT_EQ(parseResponse(raw).status, 400) << raw;
        }
        return;
    }
    ASSERT_TRUE(origin.waitForRequests(1));
    const auto forwarded = origin.requests()[0];
    EXPECT_EQ(forwarded.find("\r\n two"), std::string::npos) << forwarded;
    // If forwarded, the fold must have become a single space between the two parts of the value.
    EXPECT_EQ(rawHeader(forwarded, "X-Folded"), "one two");
    // Marks the run as skipped so the report shows that the unfolding path, not strict rejection,
    // was the one exercised.
    GTEST_SKIP() << "the fold was unfolded and forwarded (allowed); strict parsing rejects it instead";
}

} // namespace
} // namespace quorvel::test
