// Headless Chromium sends its traffic to a proxy listener this test owns; the resolver names
// the browser behind the connection from the two ports, as the picker stores it, so that a
// selection of Chromium allows its traffic and a selection of another browser does not.

#include "Varnock/Host/SourceAppResolver.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "support/HeadlessChromium.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;

namespace {

/// A stand-in proxy on 127.0.0.1: answers the test page with 200 and everything else (the
/// browser's background requests) with 502, so nothing leaves the machine. For the test page
/// it resolves the client application while the connection is open.
class ResolvingProxy {
public:
    ResolvingProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ResolvingProxy() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    std::optional<SourceAppResolution> pageResolution() {
        std::lock_guard guard(lock_);
        return page_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, 5000) != 1) break;
                ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            if (head.starts_with("GET http://127.0.0.1:8001/quorvel-e2e ")) {
                auto resolution = resolver_.resolveNow(ntohs(peer.sin_port), port_);
                {
                    std::lock_guard guard(lock_);
                    page_ = resolution;
                }
                answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            }
            (void)!::write(fd, answer.data(), answer.size());
            ::close(fd);
        }
    }

    SourceAppResolver resolver_{[] {
        SourceAppResolver::Options options;
        options.useLsof = false;  // the in-process path must find it
        return options;
    }()};
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex lock_;
    std::optional<SourceAppResolution> page_;
};

} // namespace

TEST(ChromiumEndToEnd, ResolvesHeadlessChromiumSoThatItsSelectionAllowsItsTraffic) {
    if (!test::chromiumPath()) GTEST_SKIP() << "chromium is not installed";
    test::TempDir scratch;
    ResolvingProxy proxy;
    // The page's origin (port 8001) is never contacted: the proxy answers for it.
    auto run = test::runHeadlessChromium("http://127.0.0.1:8001/quorvel-e2e", proxy.port(), scratch.path());
    ASSERT_EQ(run.exitStatus, 0) << run.combinedOutput();

    auto resolution = proxy.pageResolution();
    ASSERT_TRUE(resolution) << "the page request never reached the proxy";
    EXPECT_EQ(resolution->appName, "chromium") << resolution->diagnostics.value_or("");
    EXPECT_TRUE(resolution->diagnostics.value_or("").starts_with("netlink=matched,pid="));
    EXPECT_TRUE(SourceAppPolicy::allows(resolution->appName, "chromium"));
    EXPECT_TRUE(SourceAppPolicy::allows(resolution->appName, "firefox-esr\nChromium"));
    EXPECT_FALSE(SourceAppPolicy::allows(resolution->appName, "firefox-esr\ngoogle-chrome"));
}
