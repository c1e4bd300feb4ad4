// The traffic log's bus service under load it must survive: exports of repeated ids and of bodies
// that grow sixfold as JSON, file descriptors it must not block on, callers of another user, and
// a stop while traffic flows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "CliHarness.hpp"
#include "Varnock/ProxyServer/ExchangeLogBus.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/ServeProcess.hpp"
#include "support/TestOrigins.hpp"

namespace quorvel::test {
namespace {

using nlohmann::json;

/// `size` bytes of control characters (each one six bytes as a JSON escape), in a pattern.
std::string controlBytes(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = char(1 + i % 31);
    return body;
}

std::string fileTail(const std::string& path, size_t size) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const auto end = size_t(file.tellg());
    file.seekg(std::streamoff(end - std::min(end, size)));
    std::string tail(std::min(end, size), '\0');
    file.read(tail.data(), std::streamsize(tail.size()));
    return tail;
}

TEST(LogBusTests, ExportsOfRepeatedIdsAndSixfoldBodiesNeitherBlowUpNorEndTheService) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    TestOrigin origin(TestOrigin::fixed(controlBytes(1u << 20)));
    ServeProcess serve;
    auto port = serve.awaitListening();
    ASSERT_TRUE(port);
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/c HTTP/1.1\r\nHost: h\r\n\r\n";
    for (int i = 0; i < 70; ++i) ASSERT_EQ(parseResponse(roundTrip(*port, request)).status, 200) << i;

    ExchangeLogBusClient client;
    const auto status = client.status();
    const uint64_t held = status["exchanges"];
    const uint64_t lastId = status["lastId"];
    EXPECT_GE(lastId, 70u);
    // 70 MiB of bodies against a 64 MB cap: the oldest went.
    EXPECT_LT(held, 70u);

    // One id forty times: one entry.
    auto har = json::parse(client.exportHAR(std::vector<uint64_t>(40, lastId)));
    ASSERT_EQ(har["log"]["entries"].size(), 1u);
    EXPECT_EQ(har["log"]["entries"][0]["_id"], lastId);
    EXPECT_EQ(har["log"]["entries"][0]["response"]["content"]["text"].get<std::string>().size(), 1u << 20);

    // Everything (some 380 MB of JSON) goes into a file of ours, never into one message.
    TempDir temp;
    const std::string path = (temp.path() / "all.har").string();
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(client.exportHAR({}, fd), held);
    ::close(fd);
    // Five of the 31 control bytes have two-character escapes, the rest six.
    EXPECT_GT(std::filesystem::file_size(path), held * 5 * (1u << 20));
    EXPECT_TRUE(fileTail(path, 64).ends_with(R"(}],"pages":[],"version":"1.2"}})")) << fileTail(path, 64);

    // Descriptors it cannot write into without blocking, or not at all, are refused.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    EXPECT_THROW(client.exportHAR({lastId}, pipeFds[1]), ExchangeLogBusError);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_THROW(client.exportHAR({lastId}, readOnly), ExchangeLogBusError);
    ::close(readOnly);

    // The service goes on: the log still lists, in pages, through the command line.
    auto list = expectOk(runCli({"log", "list"}));
    EXPECT_EQ(list.size(), held);
    EXPECT_EQ(list.back()["id"], lastId);
    auto exported = expectOk(runCli({"log", "export", "--har", (temp.path() / "one.har").string(), "--filter",
                                     "/nothing-matches"}));
    EXPECT_EQ(exported["entries"], 0);
}

TEST(LogBusTests, ListingsComeInPagesThatAddUpToTheWholeLog) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    auto log = std::make_shared<ExchangeLog>();
    // Long URLs: 300 summaries of about 30 KB each, more than one page.
    for (int i = 0; i < 300; ++i) {
        auto record = log->begin(ExchangeKind::http);
        record->method = "GET";
        record->url = "http://long.test/" + std::to_string(i) + "?" + std::string(30000, 'q');
        log->finish(record, ExchangeOutcome::completed);
    }
    std::string problem;
    auto service = ExchangeLogBusService::start(log, 9, "test", problem);
    ASSERT_TRUE(service) << problem;
    ExchangeLogBusClient client;
    auto all = client.list(0, 0);
    ASSERT_EQ(all.size(), 300u);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i]["id"], i + 1);
    auto newest = client.list(0, 250);
    ASSERT_EQ(newest.size(), 250u);
    EXPECT_EQ(newest.front()["id"], 51);
    EXPECT_EQ(client.list(290, 0).size(), 10u);
}

/// A bus that lets every user connect, on an abstract socket (no file permissions in the way).
class OpenBus {
public:
    OpenBus() {
        const std::string config = (dir_.path() / "bus.conf").string();
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:abstract=quorvel-test-)" + std::to_string(::getpid()) + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const std::string option = "--config-file=" + config;
            ::execl("/usr/bin/dbus-daemon", "dbus-daemon", option.c_str(), "--nofork", "--print-address",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            if (::read(out[0], &c, 1) != 1 || c == '\n') break;
            address_ += c;
        }
        ::close(out[0]);
    }
    ~OpenBus() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

/// `quorvelctl args…` as user and group `id`, its standard output (bounded by a deadline).
std::string runAsUser(uid_t id, const std::vector<std::string>& arguments, const std::string& busAddress) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    std::vector<std::string> all{(binDir() / "quorvelctl").string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const std::string busVariable = "DBUS_SESSION_BUS_ADDRESS=" + busAddress;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(126);
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        char home[] = "HOME=/tmp";
        char* environment[] = {const_cast<char*>(busVariable.c_str()), home, nullptr};
        ::execve(argv[0], argv.data(), environment);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        output.append(chunk, size_t(n));
    }
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return output;
}

TEST(LogBusTests, OnlyTheProxysOwnUserIsAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    IsolatedHome home;
    OpenBus bus;
    ASSERT_FALSE(bus.address().empty());
    ScopedSessionBusAddress address(bus.address());
    auto log = std::make_shared<ExchangeLog>();
    auto record = log->begin(ExchangeKind::http);
    record->url = "http://secret.test/";
    log->finish(record, ExchangeOutcome::completed);
    std::string problem;
    auto service = ExchangeLogBusService::start(log, 9, "test", problem);
    ASSERT_TRUE(service) << problem;

    // The same user reads the log.
    auto own = json::parse(runAsUser(0, {"log", "list"}, bus.address()), nullptr, false);
    ASSERT_TRUE(own.is_object());
    EXPECT_EQ(own["ok"], true) << own.dump();
    EXPECT_EQ(own["data"].size(), 1u);

    // Another user reaches the bus and the name, but no method answers it.
    for (const auto& command : std::vector<std::vector<std::string>>{{"log", "list"}, {"log", "clear"}}) {
        auto other = json::parse(runAsUser(65534, command, bus.address()), nullptr, false);
        ASSERT_TRUE(other.is_object()) << command[1];
        EXPECT_EQ(other["ok"], false) << other.dump();
        EXPECT_EQ(other["error"]["code"], "bus_error") << other.dump();
    }
    EXPECT_EQ(log->count(), 1u);
}

TEST(LogBusTests, ServeStopsCleanlyOnSIGINTWhileTrafficFlows) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    TestOrigin origin(TestOrigin::fixed("flowing"));
    ServeProcess serve({"--port", "0", "--exchanges"});
    auto port = serve.awaitListening();
    ASSERT_TRUE(port);
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/f HTTP/1.1\r\nHost: h\r\n\r\n";
    // Clients keep the loops finishing exchanges (and the bus observer waking) until the end.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            while (!done) {
                try {
                    RawClient client(*port, std::chrono::seconds(2));
                    client.send(request);
                    if (client.readAll().find("flowing") != std::string::npos) ++answered;
                } catch (const std::exception&) {
                    // Refused once serve has stopped listening.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    for (int i = 0; i < 500 && answered < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(answered.load(), 50);
    serve.signal(SIGINT);
    // A crash (a sanitizer's report ends the process with a non-zero status) fails here.
    EXPECT_EQ(serve.wait(std::chrono::seconds(20)), 0);
    done = true;
    for (auto& client : clients) client.join();
    EXPECT_TRUE(serve.awaitEvent({{"event", "stopped"}}, std::chrono::seconds(5)));
}

} // namespace
} // namespace quorvel::test
