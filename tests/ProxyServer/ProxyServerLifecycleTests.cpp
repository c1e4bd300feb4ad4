#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProxyTestSupport.hpp"

namespace quorvel::test {
namespace {

TEST(ProxyServerTests, EphemeralPortIsReportedEverywhere) {
    RunningProxy proxy;
    EXPECT_NE(proxy.port, 0);
    EXPECT_EQ(proxy.server->configurationStore().snapshot().listenPort, proxy.port);
    auto listening = proxy.recorder.waitFor(ProxyEvent::Kind::listening);
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->port, proxy.port);
    EXPECT_NO_THROW(proxy.server->verifyLocalServiceReachable());
}

TEST(ProxyServerTests, StopClosesEverythingAndReportsStoppedOnce) {
    RunningProxy proxy;
    // One idle connection, one half-sent request: both are closed by stop.
    RawClient idle(proxy.port);
    RawClient partial(proxy.port);
    partial.send("GET http://127.0.0.1:1/ HTTP/1.1\r\n");
    proxy.server->stop();
    EXPECT_TRUE(idle.waitForClose());
    EXPECT_TRUE(partial.waitForClose());
    EXPECT_EQ(proxy.recorder.count(ProxyEvent::Kind::stopped), 1u);
    EXPECT_EQ(proxy.recorder.events().back().kind, ProxyEvent::Kind::stopped);
    EXPECT_FALSE(proxy.server->listenPort());

    try {
        proxy.server->verifyLocalServiceReachable();
        ADD_FAILURE() << "still reachable";
    } catch (const ProxyServerError& error) {
        EXPECT_EQ(error.kind(), ProxyServerError::Kind::localServiceNotReachable);
        EXPECT_EQ(std::string(error.what()),
                  "本地代理服务未能在 127.0.0.1:" + std::to_string(proxy.port) + " 正常运行：Connection refused");
    }
    proxy.server.reset();
}

TEST(ProxyServerTests, ListensOnlyOnLoopbackAndReportsBindErrors) {
    RunningProxy proxy;
    // Another server asking for the same port fails with the network layer's error.
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    configuration.listenPort = proxy.port;
    EventRecorder recorder;
    ProxyServer second(configuration, recorder.handler(), 1);
    EXPECT_THROW(second.start(), std::system_error);
    EXPECT_FALSE(second.listenPort());
    EXPECT_EQ(recorder.count(ProxyEvent::Kind::listening), 0u);

    // Nothing listens on the machine's other addresses.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proxy.port);
    inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(ProxyServerTests, ConnectionsArrivingDuringStopNeverSurviveIt) {
    RunningProxy proxy;
    std::atomic<bool> running{true};
    std::atomic<int> opened{0};
    std::vector<std::unique_ptr<RawClient>> clients;
    std::thread connector([&] {
        while (running) {
            try {
                clients.push_back(std::make_unique<RawClient>(proxy.port, std::chrono::seconds(5)));
                ++opened;
            } catch (...) {
                return; // refused: the listener is gone
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (opened < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const bool connected = opened >= 3;
    proxy.server->stop();
    running = false;
    connector.join();
    ASSERT_TRUE(connected) << "fewer than three clients got through to the running proxy";
    // Each client speaks once: a connection the proxy still held would stay silent, one that
    // is gone answers with its close or a reset. (A handshake cut short by the closing listener
    // can leave a client that believes it is connected to nothing; only speaking shows it.)
    for (auto& client : clients) {
        client->send("x");
        EXPECT_TRUE(client->waitForClose());
    }
    EXPECT_EQ(proxy.recorder.count(ProxyEvent::Kind::stopped), 1u);
}

} // namespace
} // namespace quorvel::test
