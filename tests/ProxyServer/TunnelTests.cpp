#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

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

TEST(TunnelTests, BytesSentWithTheConnectHeadGoUpstreamFirst) {
    TCPEchoServer echo;
    RunningProxy proxy;
    RawClient client(proxy.port);
    const std::string authority = "127.0.0.1:" + std::to_string(echo.port());
    // One write: the head and the tunnel's first bytes arrive in the same read.
    client.send(connectRequest(authority) + "first bytes|");
    EXPECT_EQ(client.readExactly(accepted.size()), accepted);
    client.send("then more");
    EXPECT_EQ(client.readExactly(21), "first bytes|then more");
    client.shutdownWrite();
    client.readAll();
    EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
}

TEST(TunnelTests, ParsesTargetsAndRejectsBadOnes) {
    RunningProxy proxy;
    {
        // No port means 443; brackets are dropped from IPv6 literals. Whether anything listens
        // on [::1]:443 here does not matter: the event comes first.
        RawClient client(proxy.port);
        client.send(connectRequest("[::1]"));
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
    ClosedPort closed;
    const uint16_t port = closed.port();

    RunningProxy proxy;
    EXPECT_EQ(roundTrip(proxy.port, connectRequest("127.0.0.1:" + std::to_string(port))), "");
    auto failure = proxy.recorder.waitFor(ProxyEvent::Kind::failure);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "Connection refused");
}

TEST(TunnelTests, UpstreamCloseEndsTheTunnelAfterItsBytes) {
    // The origin answers one request and closes: everything it sent reaches the client, then
    // the client connection closes too.
    const std::string big = pattern(0, 2 << 20);
    TestOrigin origin([&](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
    });
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send(connectRequest("127.0.0.1:" + std::to_string(origin.port())));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto body = parseResponse(client.readAll()).body;
    EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
    EXPECT_EQ(body.size(), big.size());
    EXPECT_EQ(firstPatternMismatch(body), big.size());
}

TEST(TunnelTests, ClientHalfCloseReachesTheUpstreamAndTheAnswerStillComesBack) {
    // The upstream reads the request to its end (the client's FIN, passed on) and only then
    // answers, as a server of one-shot requests does.
    std::atomic<bool> sawEnd{false};
    uint16_t upstreamPort = 0;
    int listener = listenLoopback(false, upstreamPort);
    std::thread upstream([&] {
        int fd = acceptWithin(listener, "tunnel upstream");
        if (fd < 0) return;
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string request;
        char buffer[64];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) request.append(buffer, size_t(n));
        sawEnd = n == 0 && request == "question";
        ::send(fd, "later", 5, MSG_NOSIGNAL);
        ::close(fd);
    });
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send(connectRequest("127.0.0.1:" + std::to_string(upstreamPort)));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
    client.send("question");
    client.shutdownWrite();
    EXPECT_EQ(client.readAll(), "later");
    upstream.join();
    EXPECT_TRUE(sawEnd) << "the upstream never saw the client's end of stream";
    EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
    ::close(listener);
}

/// Open descriptors of this process.
/// Descriptors this process holds for good: the fewest of a few readings, since the source app
/// resolver's process scan (the traffic log names every client) holds /proc folders open for a
/// moment on its own thread.
size_t openDescriptors() {
    size_t fewest = SIZE_MAX;
    for (int reading = 0; reading < 5; ++reading) {
        if (reading) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fewest = std::min(fewest, size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                         std::filesystem::directory_iterator())));
    }
    return fewest;
}

TEST(TunnelTests, ClientCloseClosesTheUpstreamAndFreesEveryDescriptor) {
    uint16_t upstreamPort = 0;
    int listener = listenLoopback(false, upstreamPort);
    RunningProxy proxy;
    const size_t baseline = openDescriptors();
    RawClient client(proxy.port);
    client.send(connectRequest("127.0.0.1:" + std::to_string(upstreamPort)));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
    int upstream = acceptWithin(listener, "tunnel upstream");
    ASSERT_GE(upstream, 0);
    client.send("ping");
    char buffer[16];
    timeval timeout{10, 0};
    ::setsockopt(upstream, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(::recv(upstream, buffer, 4, MSG_WAITALL), 4);

    // The client goes away. Its FIN alone reads like a half-close and is passed on; what the
    // upstream keeps sending meets a reset at the client, and then the proxy must close the
    // upstream side too.
    client.close();
    bool closed = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !closed && std::chrono::steady_clock::now() < deadline;) {
        if (::send(upstream, "pong", 4, MSG_NOSIGNAL) < 0) {
            closed = true;  // EPIPE or ECONNRESET: the proxy is gone
            break;
        }
        pollfd readable{upstream, POLLIN, 0};
        if (::poll(&readable, 1, 100) == 1) closed = ::recv(upstream, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
    }
    EXPECT_TRUE(closed) << "the upstream side stayed open after the client left";
    ::close(upstream);
    ::close(listener);
    // The proxy's two sockets of the tunnel go too, not only the client's.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t open = openDescriptors();
    while (open > baseline - 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open = openDescriptors();
    }
    EXPECT_EQ(open, baseline - 1) << "descriptors left open after the tunnel ended";
}

TEST(TunnelTests, SlowReaderHoldsBackTheFastSideThenGetsEverything) {
    // The upstream pushes the pattern as fast as it can while the client reads nothing. The
    // upstream must come to a stop once the tunnel's pipe and the sockets' buffers are full (the
    // kernel may grow the proxy's receiving buffer up to the tcp_rmem maximum and each sending
    // one up to the tcp_wmem maximum; the proxy itself adds its pipe). Then the client drains:
    // every byte arrives in order, and the tunnel closes after the last one.
    const size_t bound = socketBuffersBound() + TunnelForwarder::pipeCapacity;
    const size_t total = bound + (4u << 20);
    StallingUpstream upstream(total, "tunnel upstream");
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send(connectRequest("127.0.0.1:" + std::to_string(upstream.port())));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
    // Reads nothing more until the upstream has come to a stop.
    const size_t sentWhenStalled = upstream.sentWhenStalled();
    upstream.drain();
    auto received = client.readAll();
    EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
    const bool finished = upstream.finished();

    EXPECT_GT(sentWhenStalled, 0u) << "the proxy took all " << total << " bytes while nobody read them";
    EXPECT_LT(sentWhenStalled, bound) << "the proxy kept reading from the upstream while nobody read";
    EXPECT_TRUE(finished) << "the relay never resumed after the client started reading";
    EXPECT_EQ(received.size(), total);
    EXPECT_EQ(firstPatternMismatch(received), received.size());
}

} // namespace
} // namespace quorvel::test
