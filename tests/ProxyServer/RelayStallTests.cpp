// Every relay path, each direction, against a reader that stops: the writer must come to a stop
// within what the sockets and the proxy's bounded queue hold, and once the reader drains, every
// byte arrives in order (the counter pattern, compared end to end).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ProxyTestSupport.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"

namespace quorvel::test {
namespace {

/// An origin for one connection that reads a head (unless it is a tunnel's end), answers
/// `early` (e.g. a 101) at once, then reads nothing until `drain()`; then it reads `expected`
/// bytes of the counter pattern (what came behind the head counts) and answers `last`.
class StoppedReaderOrigin {
public:
    // Binds a loopback listener (its port lands in port_) and starts one thread that serves a
    // single connection, so each case needs its own origin.
    StoppedReaderOrigin(bool readsHead, size_t expected, std::string early, std::string last = {}) {
        listener_ = listenLoopback(false, port_);
        thread_ = std::thread([this, readsHead, expected, early = std::move(early), last = std::move(last)] {
            int fd = acceptWithin(listener_, "origin");
            // When nobody connects in time the thread just ends, and result() reports 0 bytes
            // received and 0 matching.
            if (fd < 0) return;
            timeval limit{30, 0};  // every read below fails the case rather than hang it
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string received;
            if (readsHead) {
                received = receiveHead(fd, std::chrono::seconds(30));
                // Drops the request head so that only body bytes that arrived with it count toward
                // `expected` and get checked against the pattern.
                received.erase(0, std::min(received.size(), received.find("\r\n\r\n") + 4));
            }
            // Sent before the origin stops reading, so a 101 reaches the client and the WebSocket
            // relay opens while nothing is taken upstream.
            if (!early.empty()) ::send(fd, early.data(), early.size(), MSG_NOSIGNAL);
            // Bounded at 60 seconds, and the destructor fulfils the promise when drain() was never
            // called, so the thread always gets past this wait.
            draining_.get_future().wait_for(std::chrono::seconds(60));
            char buffer[65536];
            ssize_t n;
            // Stops at `expected` bytes, or earlier on end of stream, an error or the 30-second
            // receive timeout, so a short delivery shows up as a smaller count.
            while (received.size() < expected && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                received.append(buffer, size_t(n));
            received_ = received.size();
            matching_ = firstPatternMismatch(received);
            if (!last.empty()) ::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {}
            ::close(fd);
        });
    }
    // A promise may be fulfilled only once, so drainCalled_ keeps this from setting it a second
    // time after drain().
    ~StoppedReaderOrigin() {
        if (!drainCalled_) draining_.set_value();
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    void drain() {
        drainCalled_ = true;
        draining_.set_value();
    }
    /// Waits for the origin to finish: bytes received, and how many of them matched the pattern.
    std::pair<size_t, size_t> result() {
        // Joining first means received_ and matching_ hold the thread's final values when they are
        // read.
        if (thread_.joinable()) thread_.join();
        return {received_, matching_};
    }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::promise<void> draining_;
    bool drainCalled_ = false;
    size_t received_ = 0, matching_ = 0;
    std::thread thread_;
};

// The origin's answer to the handshake below; the client only checks its 101 status.
const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

std::string webSocketHandshake(const std::string& host) {
    return "GET http://" + host + "/ws HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

enum class Relay { upload, tunnel, webSocket };

TEST(RelayStallTests, EveryRelayStopsItsWriterWhenTheReaderStopsThenDeliversEverything) {
    // The most the kernel buffers and the proxy's write queue can hold between writer and reader;
    // a writer that gets this far shows the proxy read without limit.
    const size_t bound = socketBuffersBound() + ProxyHTTPHandler::writeQueueLimit;
    // Exceeds the bound by 4 MiB, so a relay that never stops reading lets the writer finish and
    // writeUntilStalled returns false.
    const size_t total = bound + (4u << 20);
    struct Case {
        const char* name;
        Relay relay;
        bool towardsOrigin; ///< the client writes and the origin stops reading; else the reverse
    } cases[] = {
        {"upload to an origin that stops reading", Relay::upload, true},
        {"tunnel, towards the upstream", Relay::tunnel, true},
        {"tunnel, towards the client", Relay::tunnel, false},
        {"WebSocket, towards the origin", Relay::webSocket, true},
        {"WebSocket, towards the client", Relay::webSocket, false},
    };
    // One proxy serves every case; each case brings its own origin and client.
    RunningProxy proxy;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.towardsOrigin) {
            const bool upload = c.relay == Relay::upload;
            // A tunnel carries raw bytes with no head to read; only the WebSocket origin answers
            // early, and only the upload origin answers last with a 200 "ok".
            StoppedReaderOrigin origin(c.relay != Relay::tunnel, total, c.relay == Relay::webSocket ? switching : std::string(),
                                       upload ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" : std::string());
            const std::string host = "127.0.0.1:" + std::to_string(origin.port());
            RawClient client(proxy.port, std::chrono::seconds(30));
            if (upload) {
                // Sends only the head; the writer below supplies all `total` body bytes, which the
                // origin counts behind its own head.
                client.send("POST http://" + host + "/up HTTP/1.1\r\nHost: " + host +
                            "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
            } else if (c.relay == Relay::tunnel) {
                client.send("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
                ASSERT_EQ(parseResponse(client.readUntil("\r\n\r\n")).status, 200);
            } else {
                client.send(webSocketHandshake(host));
                ASSERT_EQ(parseResponse(client.readUntil("\r\n\r\n")).status, 101);
            }
            // Writes on the client socket, so the pattern has to pass through the proxy before it
            // reaches the stopped origin.
            PatternWriter writer(client.fd(), total);
            const bool stalled = writer.writeUntilStalled();
            const size_t sentWhenStalled = writer.sent();
            // Drained right after measuring, so the origin starts reading before the expectations
            // below are checked.
            origin.drain();
            EXPECT_TRUE(stalled) << "the proxy took all " << total << " bytes while nobody read them";
            EXPECT_LT(sentWhenStalled, bound) << "the proxy kept reading what nobody takes";
            EXPECT_TRUE(writer.writeRest()) << "the relay never resumed after the origin started reading";
            auto [received, matching] = origin.result();
            // A full count with every byte matching shows that nothing was lost, doubled or moved
            // across the stall.
            EXPECT_EQ(received, total);
            EXPECT_EQ(matching, received);
            if (upload) {
                EXPECT_EQ(parseResponse(client.readAll()).body, "ok");
            }
        } else {
            // Reverse direction: the upstream writes while the client reads nothing after the
            // response head until readExactly below.
            StallingUpstream origin(total, "origin", c.relay == Relay::webSocket ? switching : std::string());
            const std::string host = "127.0.0.1:" + std::to_string(origin.port());
            RawClient client(proxy.port, std::chrono::seconds(30));
            client.send(c.relay == Relay::tunnel ? "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"
                                                 : webSocketHandshake(host));
            const int status = parseResponse(client.readUntil("\r\n\r\n")).status;
            EXPECT_EQ(status, c.relay == Relay::tunnel ? 200 : 101);
            // Blocks until the upstream stops, or until it has sent everything or nobody
            // connected, in which case this is 0.
            const size_t sentWhenStalled = origin.sentWhenStalled();
            origin.drain();
            const std::string received = client.readExactly(total);
            EXPECT_GT(sentWhenStalled, 0u) << "the proxy took all " << total << " bytes while nobody read them";
            EXPECT_LT(sentWhenStalled, bound) << "the proxy kept reading what nobody takes";
            EXPECT_TRUE(origin.finished()) << "the relay never resumed after the client started reading";
            EXPECT_EQ(received.size(), total);
            EXPECT_EQ(firstPatternMismatch(received), received.size());
        }
    }
}

// An empty subclass so these cases are grouped under their own fixture name.
class InterceptedStallTest : public InterceptingProxyTest {};

TEST_F(InterceptedStallTest, AnInterceptedResponseStopsItsOriginWhenTheClientStopsThenDeliversEverything) {
    const size_t bound = socketBuffersBound() + ProxyHTTPHandler::writeQueueLimit;
    const size_t total = bound + (4u << 20);
    // The head announces the whole length, so the proxy relays a body of `total` bytes.
    StallingUpstream origin(total, "origin", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {ForwardRuleGroup(
        Uuid::random(), "g", "https://stall.test/ http://127.0.0.1:" + std::to_string(origin.port()) + "/", std::nullopt, true)};
    startProxy(std::move(configuration));
    InterceptedClient client(port, "stall.test", root());
    ASSERT_TRUE(client.accepted && client.secured);
    client.send("GET /big HTTP/1.1\r\nHost: stall.test\r\n\r\n");
    // The client has read nothing since the TLS handshake, so the decrypted response piles up in
    // the proxy until the origin stops.
    const size_t sentWhenStalled = origin.sentWhenStalled();
    origin.drain();
    // Read only after the drain; the body then has to come through the TLS session in order.
    const std::string head = client.readHead();
    const std::string body = client.read(total);
    EXPECT_EQ(parseResponse(head).status, 200);
    EXPECT_GT(sentWhenStalled, 0u) << "the proxy took all " << total << " bytes while nobody read them";
    EXPECT_LT(sentWhenStalled, bound) << "the proxy kept reading what nobody takes";
    EXPECT_TRUE(origin.finished()) << "the relay never resumed after the client started reading";
    EXPECT_EQ(body.size(), total);
    EXPECT_EQ(firstPatternMismatch(body), body.size());
}

} // namespace
} // namespace quorvel::test
