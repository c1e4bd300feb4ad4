#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "ProxyTestSupport.hpp"
#include "Varnock/ProxyServer/TunnelForwarder.hpp"

namespace quorvel::test {
namespace {

const std::string accepted = "HTTP/1.1 200 OK\r\nProxy-Agent: quorvel\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";

std::string connectRequest(const std::string& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

TEST(TunnelTests, RelaysBytesBothWaysAfterTheFixedAnswer) {
    TCPEchoServer echo;
    RunningProxy proxy;
    RawClient client(proxy.port);
    const std::string authority = "127.0.0.1:" + std::to_string(echo.port());
    client.send(connectRequest(authority));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
    const std::string payload(300000, 'p');
    client.send(payload);
    EXPECT_EQ(client.readExactly(payload.size()), payload);
    auto tunnel = proxy.recorder.waitFor(ProxyEvent::Kind::tunnel);
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->host, "127.0.0.1");
    EXPECT_EQ(tunnel->port, echo.port());
}

TEST(TunnelTests, ParsesTargetsAndRejectsBadOnes) {
    RunningProxy proxy;
    {
        // No port means 443; brackets are dropped from IPv6 literals. Nothing listens on
        // [::1]:443 here, so the connection just closes after the event.
        RawClient client(proxy.port);
        client.send(connectRequest("[::1]"));
        EXPECT_TRUE(client.waitForClose());
        auto tunnel = proxy.recorder.waitFor(ProxyEvent::Kind::tunnel);
        ASSERT_TRUE(tunnel);
        EXPECT_EQ(tunnel->host, "::1");
        EXPECT_EQ(tunnel->port, 443);
    }
    {
        auto response = parseResponse(roundTrip(proxy.port, connectRequest("h:99999")));
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, "目标地址无效：h:99999\n");
    }
}

TEST(TunnelTests, ClosedPortClosesWithoutAnswerAndReportsTheError) {
    const uint16_t port = closedPort();

    RunningProxy proxy;
    EXPECT_EQ(roundTrip(proxy.port, connectRequest("127.0.0.1:" + std::to_string(port))), "");
    auto failure = proxy.recorder.waitFor(ProxyEvent::Kind::failure);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "Connection refused");
}

TEST(TunnelTests, BytesSentWithTheConnectAreDroppedLaterOnesRelayed) {
    TCPEchoServer echo;
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send(connectRequest("127.0.0.1:" + std::to_string(echo.port())) + "early");
    EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
    client.send("late");
    EXPECT_EQ(client.readExactly(4), "late");
}

TEST(TunnelTests, UpstreamCloseEndsTheTunnelAfterItsBytes) {
    // The origin answers one request and closes: everything it sent reaches the client, then
    // the client connection closes too.
    const std::string big(2 << 20, 'b');
    TestOrigin origin([&](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
    });
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send(connectRequest("127.0.0.1:" + std::to_string(origin.port())));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto raw = client.readAll();
    EXPECT_EQ(parseResponse(raw).body.size(), big.size());
}

TEST(TunnelTests, ClientHalfCloseKeepsTheTunnelOpen) {
    // The upstream speaks only after the client has shut down its sending side.
    std::promise<void> halfClosed;
    auto halfClosedFuture = halfClosed.get_future();
    uint16_t upstreamPort = 0;
    int listener = listenLoopback(false, upstreamPort);
    std::thread upstream([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        halfClosedFuture.wait_for(std::chrono::seconds(5));
        ::send(fd, "later", 5, MSG_NOSIGNAL);
        ::close(fd);
    });
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send(connectRequest("127.0.0.1:" + std::to_string(upstreamPort)));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
    client.shutdownWrite();
    halfClosed.set_value();
    EXPECT_EQ(client.readAll(), "later");
    upstream.join();
    ::close(listener);
}

TEST(TunnelTests, SlowReaderHoldsBackTheFastSide) {
    // The upstream pushes as fast as it can; the client reads nothing. The upstream must stall
    // once the tunnel's pipe and the sockets' buffers are full: the kernel may grow the
    // proxy's receiving buffer up to the tcp_rmem maximum and each sending one up to the
    // tcp_wmem maximum, the proxy itself adds its pipe. Without the bound it would take all.
    const size_t bound = socketBuffersBound() + TunnelForwarder::pipeCapacity;
    uint16_t upstreamPort = 0;
    int listener = listenLoopback(false, upstreamPort);
    size_t sent = 0;
    std::thread upstream([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        sent = writeUntilStalled(fd, 2 * bound);
        ::close(fd);
    });
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send(connectRequest("127.0.0.1:" + std::to_string(upstreamPort)));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
    upstream.join();
    EXPECT_LT(sent, bound);
    ::close(listener);
}

} // namespace
} // namespace quorvel::test
