// What clients, upstreams and stops can do to the engine: loops back into the proxy, oversized
// and malformed heads, silent peers, huge bodies, descriptor storms.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ProxyTestSupport.hpp"
#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/ProxyServer/ProxyTimeouts.hpp"
#include "support/ServeProcess.hpp"
#include "support/TestPaths.hpp"

namespace quorvel::test {
namespace {

const std::string loopMessage = "请求指向代理自身，已拒绝以免形成循环：";

// MARK: Self-loops

TEST(HardeningTests, RequestsAddressedToTheProxyItselfAreRefusedWith508) {
    RunningProxy proxy;
    const std::string self = "127.0.0.1:" + std::to_string(proxy.port);
    struct Case {
        const char* name;
        std::string request;
        std::string target;
    };
    const Case cases[] = {
        {"absolute form", "GET http://" + self + "/ HTTP/1.1\r\nHost: " + self + "\r\n\r\n", self},
        {"origin form with Host", "GET / HTTP/1.1\r\nHost: " + self + "\r\n\r\n", self},
        // A name that resolves to the proxy: the address the connection reached is what counts.
        {"a name", "GET http://localhost:" + std::to_string(proxy.port) + "/x HTTP/1.1\r\nHost: localhost\r\n\r\n",
         self},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = parseResponse(proxy.get(c.request));
        EXPECT_EQ(response.status, 508);
        EXPECT_EQ(response.body, "" + loopMessage + c.target + "\n");
    }
    // One request per case reached the proxy: nothing was forwarded back into it.
    EXPECT_EQ(proxy.recorder.count(ProxyEvent::Kind::request), std::size(cases));
}

TEST(HardeningTests, ATunnelToTheProxyItselfIsClosedWithAFailure) {
    RunningProxy proxy;
    const std::string self = "127.0.0.1:" + std::to_string(proxy.port);
    RawClient client(proxy.port);
    client.send("CONNECT " + self + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n");
    EXPECT_EQ(client.readAll(), "");  // no 200, the connection closes
    auto failure = proxy.recorder.waitFor(ProxyEvent::Kind::failure);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, loopMessage + self);
    EXPECT_EQ(proxy.recorder.count(ProxyEvent::Kind::tunnel), 1u);
}

// MARK: Heads

TEST(HardeningTests, HeadsPastTheWireLimitsAreAnswered431) {
    TestOrigin origin(TestOrigin::fixed("fine"));
    RunningProxy proxy;
    const std::string start = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nHost: h\r\n";
    std::string manyLines, padded, underLimit;
    for (int i = 0; i < 300; ++i) manyLines += "a:\r\n";
    // Little name and value, much white space: the wire bytes count.
    for (int i = 0; i < 100; ++i) padded += "b:" + std::string(700, ' ') + "v\r\n";
    for (int i = 0; i < 200; ++i) underLimit += "c: " + std::string(200, 'v') + "\r\n";
    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    const Case cases[] = {{"300 header lines", manyLines, 431}, {"70 KB of padding", padded, 431},
                          {"200 lines in 40 KB", underLimit, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = parseResponse(proxy.get(start + c.headers + "\r\n"));
        EXPECT_EQ(response.status, c.status);
        if (c.status == 431) {
            EXPECT_EQ(response.body, "请求头过大。\n");
        }
    }
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST(HardeningTests, AnUpstreamHeadWithTooManyLinesIs502) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 0; i < 300; ++i) head += "x:\r\n";
    TestOrigin origin([head](const std::string&) { return head + "\r\nok"; });
    RunningProxy proxy;
    auto response = parseResponse(
        proxy.get("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(response.status, 502);
    EXPECT_NE(response.body.find("Bad Gateway: "), std::string::npos);
}

/// Requests a lenient parser or a rewrite would let through with white space in the request
/// line: each is refused, or reaches the origin with a clean request line.
TEST(HardeningTests, TheUpstreamRequestLineNeverCarriesWhiteSpaceInItsTarget) {
    TestOrigin origin(TestOrigin::fixed("fine"));
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {ForwardRuleGroup(
        Uuid::random(), "g", "rewrite.test http://127.0.0.1:" + std::to_string(origin.port()) + "/r", std::nullopt,
        true)};
    RunningProxy proxy(configuration);
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    struct Case {
        const char* name;
        std::string request;
        int status;  // 0: closed without an answer (malformed)
    };
    const Case cases[] = {
        {"tab in the target", "GET http://" + host + "/a\tb HTTP/1.1\r\nHost: h\r\n\r\n", 0},
        {"space in a header name", "GET http://" + host + "/ HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", 0},
        {"bare LF line ends", "GET http://" + host + "/ HTTP/1.1\nHost: h\n\n", 0},
        {"space in Host", "GET / HTTP/1.1\r\nHost: rewrite.test /x HTTP/1.1\r\n\r\n", 400},
        {"tab in Host", "GET / HTTP/1.1\r\nHost: rewrite.test\t/x\r\n\r\n", 400},
        {"clean rewrite", "GET /p?q=1 HTTP/1.1\r\nHost: rewrite.test\r\n\r\n", 200},
        {"clean absolute form", "GET http://" + host + "/%20x HTTP/1.1\r\nHost: h\r\n\r\n", 200},
        {"non-ASCII Host moved into the target", "GET /p HTTP/1.1\r\nHost: rewrite.test\xc3\xa9\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto raw = proxy.get(c.request);
        if (c.status == 0) {
            EXPECT_EQ(raw, "");
            continue;
        }
        auto response = parseResponse(raw);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(response.body.rfind("目标地址无效：", 0), 0u) << response.body;
        }
    }
    // Method, one space, an ASCII target without white space or control bytes, one space, version.
    auto clean = [](const std::string& line) {
        size_t first = line.find(' '), last = line.rfind(' ');
        if (first == std::string::npos || first == last || line.substr(last + 1).rfind("HTTP/1.", 0) != 0) return false;
        for (size_t i = first + 1; i < last; ++i)
            if (static_cast<unsigned char>(line[i]) <= 0x20 || static_cast<unsigned char>(line[i]) >= 0x7f) return false;
        return true;
    };
    ASSERT_TRUE(origin.waitForRequests(3));
    for (const auto& request : origin.requests()) EXPECT_TRUE(clean(requestLine(request))) << requestLine(request);
    EXPECT_EQ(origin.requests().size(), 3u);
    EXPECT_NE(requestLine(origin.requests().back()).find("%C3%A9"), std::string::npos);
}

// MARK: Timeouts

/// Shortened time limits for one test.
class ShortTimeouts {
public:
    ShortTimeouts() : saved_(ProxyTimeouts::current()) {
        auto& t = ProxyTimeouts::current();
        t.clientHead = std::chrono::milliseconds(400);
        t.requestBodyIdle = std::chrono::milliseconds(400);
        t.clientTLSHandshake = std::chrono::milliseconds(400);
        t.upstreamResponseHead = std::chrono::milliseconds(400);
    }
    ~ShortTimeouts() { ProxyTimeouts::current() = saved_; }

private:
    ProxyTimeouts saved_;
};

TEST(HardeningTests, SilentClientsAreClosedWhenTheirStageTimesOut) {
    ShortTimeouts timeouts;
    TestOrigin origin(TestOrigin::fixed("fine"));
    RunningProxy proxy;
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    struct Case {
        const char* name;
        std::string sent;
        std::string failure;
    };
    const Case cases[] = {
        {"nothing sent", "", "等待客户端请求头超时"},
        {"half a head", "GET " + target + " HTTP/1.1\r\nHost: h\r\n", "等待客户端请求头超时"},
        {"a stalled body", "POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
         "等待客户端请求体超时"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(proxy.port, std::chrono::seconds(10));
        client.send(c.sent);
        EXPECT_TRUE(client.waitForClose());
        EXPECT_TRUE(proxy.recorder.waitFor([&](const ProxyEvent& e) { return e.message == c.failure; }));
    }
}

TEST(HardeningTests, AnUpstreamThatNeverAnswersGets504) {
    ShortTimeouts timeouts;
    uint16_t silentPort = 0;
    const int silent = listenLoopback(false, silentPort);  // the kernel accepts, nobody answers
    RunningProxy proxy;
    auto response = parseResponse(proxy.get("POST http://127.0.0.1:" + std::to_string(silentPort) +
                                            "/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_EQ(response.status, 504);
    EXPECT_EQ(response.body, "Gateway Timeout: 上游响应超时：127.0.0.1:" + std::to_string(silentPort) + "\n");
    ::close(silent);
}

TEST(HardeningTests, AnInterimAnswerDoesNotStopTheWaitForTheResponse) {
    // 103 Early Hints, then nothing: the 504 comes after the same limit as without the 103.
    ShortTimeouts timeouts;
    ThreadPerConnectionServer origin([](int fd) {
        receiveHead(fd);
        const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </app.js>; rel=preload\r\n\r\n";
        ::send(fd, hints.data(), hints.size(), MSG_NOSIGNAL);
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {}  // silent until the proxy gives up (receiveHead's timeout bounds it)
    });
    RunningProxy proxy;
    RawClient client(proxy.port);
    client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string raw = client.readAll();
    EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
    EXPECT_EQ(raw.rfind("HTTP/1.1 103 Early Hints\r\n", 0), 0u) << raw;
    const size_t final = raw.find("\r\n\r\n") + 4;
    EXPECT_EQ(parseResponse(raw.substr(final)).status, 504) << raw;
}

TEST(HardeningTests, ATrickledHeadTimesOutWhileATrickledBodyWithinTheIdleLimitGoesThrough) {
    ShortTimeouts timeouts;
    TestOrigin origin(TestOrigin::fixed("done"));
    RunningProxy proxy;
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    auto trickle = [](RawClient& client, const std::string& bytes) {
        for (char byte : bytes) {
            client.send(std::string(1, byte));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    {
        // The head limit counts from the first byte: a byte now and then does not extend it.
        RawClient client(proxy.port);
        trickle(client, "GET " + target + " HTTP/1.1\r\nHost: h\r\n");
        client.readAll();
        EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
        EXPECT_TRUE(proxy.recorder.waitFor([](const ProxyEvent& e) { return e.message == "等待客户端请求头超时"; }));
        EXPECT_EQ(origin.connectionCount(), 0u);
    }
    {
        // Inside a body only silence counts: 100 ms gaps under a 400 ms limit, 2 s in all.
        RawClient client(proxy.port);
        client.send("POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n");
        trickle(client, "0123456789abcdefghij");
        auto response = parseResponse(client.readAll());
        EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream);
        EXPECT_EQ(response.status, 200);
        ASSERT_TRUE(origin.waitForRequests(1));
        EXPECT_EQ(requestBody(origin.requests()[0]), "0123456789abcdefghij");
    }
}

// MARK: Request bodies

/// An origin for one upload: reads the head, answers "100 Continue" when asked, then reads the
/// body, checking it against the counter pattern as it goes, pausing now and then like a busy
/// server; answers 200 with the count and whether every byte matched.
class CountingOrigin {
public:
    explicit CountingOrigin(bool slow) : slow_(slow) {}
    uint16_t port() const { return server_.port(); }
    std::string head() const {
        std::lock_guard lock(lock_);
        return head_;
    }

private:
    void serve(int fd) {
        std::string received = receiveHead(fd, std::chrono::seconds(30));
        const size_t headEnd = received.find("\r\n\r\n");
        if (headEnd == std::string::npos) return;
        std::string head = received.substr(0, headEnd + 4);
        {
            std::lock_guard lock(lock_);
            head_ = head;
        }
        auto length = std::stoull(rawHeader(head, "Content-Length").value_or("0"));
        if (rawHeader(head, "Expect")) ::send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
        uint64_t count = 0;
        bool exact = true;
        auto check = [&](const char* data, size_t size) {
            for (size_t i = 0; i < size; ++i, ++count)
                if (static_cast<unsigned char>(data[i]) != static_cast<unsigned char>(count % 251)) exact = false;
        };
        check(received.data() + headEnd + 4, received.size() - headEnd - 4);
        char buffer[65536];
        uint64_t nextPause = 4u << 20;
        while (count < length) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            check(buffer, size_t(n));
            if (slow_ && count >= nextPause) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                nextPause += 4u << 20;
            }
        }
        std::string body = std::to_string(count) + (exact ? " exact" : " corrupted");
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }

    bool slow_;
    mutable std::mutex lock_;
    std::string head_;
    ThreadPerConnectionServer server_{[this](int fd) { serve(fd); }};
};

/// `quorvelctl serve` on an ephemeral port, optionally with a descriptor limit, and what /proc
/// tells of it.
class ServeProcess {
public:
    /// `descriptorLimit`: soft and hard RLIMIT_NOFILE for the child.
    explicit ServeProcess(std::optional<std::pair<rlim_t, rlim_t>> descriptorLimit = std::nullopt)
        : process_({"--port", "0"}, {}, descriptorLimit), pid_(process_.pid()) {
        port = process_.awaitListening().value_or(0);
    }
    /// Peak resident memory so far, in bytes.
    size_t peakRSS() const { return statusField("VmHWM:") * 1024; }
    /// Descriptors open right now.
    size_t openDescriptors() const {
        auto folder = "/proc/" + std::to_string(pid_) + "/fd";
        return size_t(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
    }
    /// The soft descriptor limit in force.
    size_t softDescriptorLimit() const {
        std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
        std::string line;
        while (std::getline(limits, line))
            if (line.rfind("Max open files", 0) == 0) return std::stoul(line.substr(26));
        return 0;
    }
    /// CPU time used so far, in clock ticks.
    long cpuTicks() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string field;
        std::string line;
        std::getline(stat, line);
        // Fields after the command name (which ends with ')'): state is field 3, utime 14, stime 15.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
    }

    uint16_t port = 0;

private:
    size_t statusField(const std::string& name) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        size_t value = 0;
        while (status >> key) {
            if (key == name) {
                status >> value;
                return value;
            }
            status.ignore(1 << 12, '\n');
        }
        return 0;
    }

    test::ServeProcess process_;
    pid_t pid_ = -1;
};

/// Sends `size` bytes of the counter pattern the CountingOrigin checks.
void sendPattern(RawClient& client, uint64_t size) {
    std::string chunk(1 << 20, '\0');
    uint64_t sent = 0;
    while (sent < size) {
        size_t n = size_t(std::min<uint64_t>(chunk.size(), size - sent));
        for (size_t i = 0; i < n; ++i) chunk[i] = char((sent + i) % 251);
        client.send(chunk.substr(0, n));
        sent += n;
    }
}

TEST(HardeningTests, ALargeUploadStreamsThroughWithBoundedMemory) {
    IsolatedHome home;
    CountingOrigin origin(true);
    ServeProcess serve;
    ASSERT_NE(serve.port, 0);
    const uint64_t size = 256ull << 20;
    // Growth over the idle footprint, which alone is near 100 MB in a sanitizer build.
    const size_t idle = serve.peakRSS();
    RawClient client(serve.port, std::chrono::seconds(60));
    client.send("PUT http://127.0.0.1:" + std::to_string(origin.port()) + "/upload HTTP/1.1\r\nHost: h\r\n" +
                "Content-Length: " + std::to_string(size) + "\r\n\r\n");
    sendPattern(client, size);
    auto response = parseResponse(client.readAll());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, std::to_string(size) + " exact");
    EXPECT_NE(origin.head().find("Content-Length: " + std::to_string(size)), std::string::npos);
    // The body was never held whole: a generous bound, far under its size.
    EXPECT_LT(serve.peakRSS() - idle, 64u << 20);
}

TEST(HardeningTests, AChunkedBodyStaysChunkedAndByteExact) {
    TestOrigin origin([](const std::string& raw) {
        auto body = requestBody(raw);
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    });
    RunningProxy proxy;
    std::string chunked, expected;
    for (int i = 0; i < 40; ++i) {
        std::string part(size_t(1000 + i * 997), char('a' + i % 26));
        expected += part;
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        chunked += std::string(size) + "\r\n" + part + "\r\n";
    }
    chunked += "0\r\nX-Trailer: t\r\n\r\n";
    proxy.get("POST http://127.0.0.1:" + std::to_string(origin.port()) +
              "/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
    ASSERT_TRUE(origin.waitForRequests(1));
    const auto raw = origin.requests().at(0);
    EXPECT_EQ(rawHeader(raw, "Transfer-Encoding"), "chunked");
    // Re-framed chunks carry the same bytes in the same order, and the trailer.
    std::string body = requestBody(raw), decoded;
    size_t at = 0;
    while (at < body.size()) {
        size_t lineEnd = body.find("\r\n", at);
        size_t length = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        if (length == 0) break;
        decoded += body.substr(lineEnd + 2, length);
        at = lineEnd + 2 + length + 2;
    }
    EXPECT_EQ(decoded, expected);
    EXPECT_NE(body.find("X-Trailer: t"), std::string::npos);
}

TEST(HardeningTests, LocalAnswersDropTheBodyFirstOrAnswerAtOnceWhenItIsHuge) {
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    configuration.mockRules = {MockRule{Uuid::random(), "mock.test", "", "201", R"({"m":1})", true}};
    RunningProxy proxy(configuration);
    {
        // A small body is read and dropped, then the mock answers.
        RawClient client(proxy.port);
        client.send("POST http://mock.test/ HTTP/1.1\r\nHost: mock.test\r\nContent-Length: 200000\r\n\r\n");
        client.send(std::string(200000, 'x'));
        EXPECT_EQ(parseResponse(client.readAll()).status, 201);
    }
    {
        // A body that would take forever: answered at once, and closed.
        RawClient client(proxy.port);
        client.send("POST http://mock.test/ HTTP/1.1\r\nHost: mock.test\r\nContent-Length: 99999999999\r\n\r\nabc");
        EXPECT_EQ(parseResponse(client.readUntil(R"({"m":1})")).status, 201);
        EXPECT_TRUE(client.waitForClose());
    }
}

TEST(HardeningTests, CurlGetsTheUpstreams100ContinueAndUploads) {
    IsolatedHome home;
    CountingOrigin origin(false);
    RunningProxy proxy;
    TempDir folder;
    const auto file = folder.path() / "upload.bin";
    {
        std::ofstream out(file, std::ios::binary);
        for (uint64_t i = 0; i < (3u << 20); ++i) out.put(char(i % 251));
    }
    // A long expect timeout: only a relayed "100 Continue" lets curl send in time.
    auto curl = ProcessRunner::run("/usr/bin/curl",
        {"-s", "--max-time", "20", "--expect100-timeout", "60", "-H", "Expect: 100-continue", "-x",
         "http://127.0.0.1:" + std::to_string(proxy.port), "--data-binary", "@" + file.string(),
         "http://127.0.0.1:" + std::to_string(origin.port()) + "/"});
    EXPECT_EQ(curl.exitStatus, 0);
    EXPECT_EQ(curl.standardOutput, std::to_string(3u << 20) + " exact");
    EXPECT_NE(origin.head().find("Expect: 100-continue"), std::string::npos);
}

// MARK: Descriptors

TEST(HardeningTests, AConnectionStormAgainstALowDescriptorLimitNeitherSpinsNorLeaks) {
    IsolatedHome home;
    TestOrigin origin(TestOrigin::fixed("after the storm"));
    ServeProcess serve(std::pair<rlim_t, rlim_t>{64, 256});
    ASSERT_NE(serve.port, 0);
    EXPECT_EQ(serve.softDescriptorLimit(), 256u);  // raised to the hard limit
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(parseResponse(roundTrip(serve.port, request)).status, 200);
    // The upstream side of that request may close a moment after the client's: the baseline is
    // the count once it has held still for a few readings.
    size_t baseline = serve.openDescriptors();
    for (int steady = 0, i = 0; steady < 3 && i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t now = serve.openDescriptors();
        steady = now == baseline ? steady + 1 : 0;
        baseline = now;
    }

    // More clients than descriptors, each holding a half-sent head: as many as the descriptor
    // budget holds are served, the rest waits in the backlog.
    std::vector<std::unique_ptr<RawClient>> storm;
    for (int i = 0; i < 300; ++i) {
        storm.push_back(std::make_unique<RawClient>(serve.port, std::chrono::seconds(2)));
        storm.back()->send("GET / HTTP/1.1\r\n");
    }
    const long before = serve.cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Saturated, the proxy rests: far less than a core's second of CPU.
    EXPECT_LT(serve.cpuTicks() - before, sysconf(_SC_CLK_TCK) / 4);
    EXPECT_LE(serve.openDescriptors(), baseline + 256 / 2);
    storm.clear();

    ASSERT_EQ(parseResponse(roundTrip(serve.port, request)).body, "after the storm");
    // Back to the baseline (a descriptor the baseline caught in passing may be gone too).
    for (int i = 0; i < 200 && serve.openDescriptors() > baseline; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(serve.openDescriptors(), baseline);
}

TEST(HardeningTests, TunnelsAgainstALowDescriptorLimitWaitForRoomInsteadOfFailing) {
    IsolatedHome home;
    TCPEchoServer echo;
    ServeProcess serve(std::pair<rlim_t, rlim_t>{64, 256});
    ASSERT_NE(serve.port, 0);
    const std::string authority = "127.0.0.1:" + std::to_string(echo.port());
    const std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";

    // A tunnel holds six descriptors (two sockets, two pipes): tunnels are opened until the
    // proxy holds one back. Every one it took must work; none may fail for want of descriptors.
    std::vector<std::unique_ptr<RawClient>> tunnels;
    std::unique_ptr<RawClient> waiting;
    for (int i = 0; i < 80 && !waiting; ++i) {
        auto client = std::make_unique<RawClient>(serve.port, std::chrono::seconds(5));
        client->send(connect);
        const std::string head = client->readUntil("\r\n\r\n");
        if (head.empty() && client->lastEnd() == ReadEnd::timeout) {
            waiting = std::move(client);
            break;
        }
        ASSERT_NE(head.find(" 200 "), std::string::npos) << "tunnel " << i << ": " << client->lastEnd();
        const std::string probe = "probe " + std::to_string(i);
        client->send(probe);
        ASSERT_EQ(client->readExactly(probe.size()), probe) << "tunnel " << i << ": " << client->lastEnd();
        tunnels.push_back(std::move(client));
    }
    ASSERT_TRUE(waiting) << "no tunnel was held back";
    EXPECT_GE(tunnels.size(), 16u);
    EXPECT_LT(serve.openDescriptors(), 256u);

    // Half the tunnels leave (room for an accept under way on every loop): the one held back is
    // served.
    for (size_t i = 0; i < tunnels.size() / 2; ++i) tunnels[i]->close();
    const std::string head = waiting->readUntil("\r\n\r\n");
    ASSERT_NE(head.find(" 200 "), std::string::npos) << waiting->lastEnd();
    waiting->send("late");
    EXPECT_EQ(waiting->readExactly(4), "late");
}

} // namespace
} // namespace quorvel::test
