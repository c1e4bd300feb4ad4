/*
 * Tests the source-app resolver and the lookups it is built on, mostly against real loopback TCP
 * connections whose client end is held by a child process. Listener owns the server side and
 * reports each accepted client's port. ClientProcess spawns a bash that connects, then execs a
 * long-running program in place of itself, so the connection's owner keeps the child's pid but
 * takes the new executable's name. Each live test must accept the connection and wait for that
 * exec before resolving. quietOptions turns off lsof and system desktop entries, and writeScript
 * builds fake lsof programs, so the results depend only on what each test sets up.
 */
#include "Varnock/Host/SourceAppResolver.hpp"
#include "Varnock/Host/DesktopAppIndex.hpp"
#include "Varnock/Host/SocketOwnerLookup.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "support/TestOrigins.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared here because no standard header is included for it; passing it to posix_spawn gives
// each child the test's own environment.
extern char** environ;

using namespace quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

/// A listening socket this test owns, on 127.0.0.1 or ::1, port chosen by the system.
class Listener {
public:
    // port() returns port_ unchanged, so the tests depend on listenLoopback leaving the
    // system-chosen port there.
    explicit Listener(bool ipv6 = false) : ipv6_(ipv6) { fd_ = quorvel::test::listenLoopback(ipv6, port_); }
    // Accepted server ends are closed together with the listener, which tears down every
    // connection this object accepted.
    ~Listener() {
        for (int fd : accepted_) ::close(fd);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    const char* host() const { return ipv6_ ? "::1" : "127.0.0.1"; }

    /// Accepts one connection (waiting at most five seconds) and returns the client's port.
    std::optional<uint16_t> acceptClientPort() {
        pollfd ready{fd_, POLLIN, 0};
        // Any result but exactly one ready descriptor counts as failure: a timeout (0) or an error
        // (-1) both give nullopt.
        if (::poll(&ready, 1, 5000) != 1) return std::nullopt;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // SOCK_CLOEXEC keeps this server end out of children spawned later, so only the test
        // process holds it; the own-end and process-index tests rely on that.
        int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) return std::nullopt;
        // Kept open until destruction so the connection stays established while the resolver looks
        // for it.
        accepted_.push_back(fd);
        return portOf(peer);
    }

private:
    // The port sits at the same offset in both address families, but each must be read through its
    // own struct; ntohs turns the network-order bytes 0x1F 0x90 into 8080.
    static uint16_t portOf(const sockaddr_storage& address) {
        if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    bool ipv6_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

/// A child process that connects to the listener and then becomes `sleep`, holding the socket.
class ClientProcess {
public:
    // bash opens descriptor 3 on its /dev/tcp path, which makes the connection, and then execs
    // sleep in its own place. Descriptor 3 and the pid carry over, so the socket's owner is named
    // sleep from then on.
    ClientProcess(const Listener& listener) {
        std::string script = std::string("exec 3<>/dev/tcp/") + listener.host() + "/" +
                             std::to_string(listener.port()) + "; exec /bin/sleep 30";
        std::vector<std::string> args = {"/bin/bash", "-c", script};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The return value is not checked; if the spawn fails, pid_ stays -1 and stop() does
        // nothing.
        posix_spawn(&pid_, "/bin/bash", nullptr, nullptr, argv.data(), environ);
    }
    ~ClientProcess() { stop(); }
    // stop() can be called more than once: pid_ is reset after the kill and the reap, so the
    // destructor is a no-op after an explicit stop.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    /// Waits until the shell has become `sleep` (at most five seconds).
    bool awaitSleeping() const {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The script runs /bin/sleep, yet the check expects /usr/bin/sleep, so it depends on
            // processIdentity reporting the resolved executable path.
            if (processIdentity(pid_).executablePath == "/usr/bin/sleep") return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

// With lsof off and no desktop entries, a result can come only from the resolver's own
// kernel-table and /proc lookups.
SourceAppResolver::Options quietOptions() {
    SourceAppResolver::Options options;
    options.useLsof = false;
    options.desktopEntries = [] { return std::vector<DesktopEntry>{}; };
    return options;
}

// The temporary ofstream is closed at the end of its statement, before the permissions change.
// owner_all sets read, write and execute for the owner, so the file can be run as the fake lsof.
std::string writeScript(const test::TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

} // namespace

TEST(SourceAppResolver, FindsTheProcessBehindRealLoopbackConnections) {
    struct Case {
        const char* name;
        bool ipv6;
        bool netlink;
        const char* path;
    };
    // Each address family is tried with netlink on and off. The diagnostics name the lookup that
    // matched, so the procnet cases show that the /proc/net table lookup works by itself.
    for (const Case& c : {Case{"ipv4 netlink", false, true, "netlink"}, Case{"ipv6 netlink", true, true, "netlink"},
                          Case{"ipv4 proc", false, false, "procnet"}, Case{"ipv6 proc", true, false, "procnet"}}) {
        SCOPED_TRACE(c.name);
        Listener listener(c.ipv6);
        ClientProcess client(listener);
        // Accepting first gives the client's port and confirms the connect; awaitSleeping then
        // makes sure the owner's name is already sleep and not bash.
        auto clientPort = listener.acceptClientPort();
        ASSERT_TRUE(clientPort);
        ASSERT_TRUE(client.awaitSleeping());

        auto options = quietOptions();
        options.useNetlink = c.netlink;
        SourceAppResolver resolver(options);
        auto result = resolver.resolveNow(*clientPort, listener.port());
        EXPECT_EQ(result.appName, "sleep");
        // For example, with pid 4321, client port 50000 and proxy port 8080, the expected text is
        // "netlink=matched,pid=4321,clientPort=50000,proxyPort=8080".
        EXPECT_EQ(result.diagnostics, std::string(c.path) + "=matched,pid=" + std::to_string(client.pid()) +
                                          ",clientPort=" + std::to_string(*clientPort) +
                                          ",proxyPort=" + std::to_string(listener.port()));
    }
}

TEST(SourceAppResolver, AnswersFromTheCacheForTwoSecondsMissesToo) {
    Listener listener;
    ClientProcess client(listener);
    auto clientPort = listener.acceptClientPort();
    ASSERT_TRUE(clientPort);
    ASSERT_TRUE(client.awaitSleeping());

    auto now = std::chrono::steady_clock::now();
    auto options = quietOptions();
    // The lambda reads `now` by reference, so moving `now` forward moves the resolver's clock
    // without the test having to sleep.
    options.now = [&] { return now; };
    SourceAppResolver resolver(options);
    auto first = resolver.resolveNow(*clientPort, listener.port());
    ASSERT_EQ(first.appName, "sleep");

    // The client is gone, yet within two seconds the same pair answers from the cache.
    client.stop();
    // 1.9 s after the store is inside the two-second lifetime, so the pair still answers even
    // though its process is gone.
    now += 1900ms;
    // The thread id is carried with the result so the test can check which thread ran the
    // callback.
    std::promise<std::pair<SourceAppResolution, std::thread::id>> answered;
    resolver.resolve(*clientPort, listener.port(), [&](SourceAppResolution r) {
        answered.set_value({std::move(r), std::this_thread::get_id()});
    });
    auto [cached, thread] = answered.get_future().get();
    EXPECT_EQ(cached, first);
    EXPECT_EQ(thread, std::this_thread::get_id()) << "a cache hit completes on the caller's thread";

    // 2.1 s after the first store, the entry has expired, and a fresh lookup misses because the
    // client was stopped.
    now += 200ms;
    EXPECT_FALSE(resolver.cachedResolution(*clientPort, listener.port()));
    auto expired = resolver.resolveNow(*clientPort, listener.port());
    EXPECT_FALSE(expired.appName);
    // The miss is kept for two seconds as well: no second scan for the same pair meanwhile.
    EXPECT_EQ(resolver.cachedResolution(*clientPort, listener.port()), expired);
    // The miss was stored at 2.1 s and is checked at 4.1 s, exactly two seconds later; the test
    // expects it to be gone at that point.
    now += 2000ms;
    EXPECT_FALSE(resolver.cachedResolution(*clientPort, listener.port()));
}

TEST(SourceAppResolver, HandlesConnectionsBeyondTheQueueAsUnresolvedAndKillsASlowLsof) {
    test::TempDir dir;
    const fs::path gate = dir.path() / "gate";
    const fs::path inLsof = dir.path() / "started";
    auto options = quietOptions();
    options.useLsof = true;
    // The fake lsof creates the "started" file, then polls every 20 ms until "gate" exists, then
    // fails. While it waits it holds the single worker for as long as the test wants.
    options.lsofPath = writeScript(dir, "lsof", ": > '" + inLsof.string() + "'\nwhile [ ! -e '" + gate.string() +
                                                    "' ]; do sleep 0.02; done\nexit 1\n");
    std::atomic<int> answered{0};
    std::promise<SourceAppResolution> busy;
    {
        SourceAppResolver resolver(options);
        // The first one holds the worker in lsof (waited for, so that the queue's room is known);
        // the next ones fill the queue.
        resolver.resolve(20000, 9, [&](SourceAppResolution) { ++answered; });
        // Polls for at most ten seconds; until the worker is inside lsof, the queue could still be
        // emptying and the busy answer could not be predicted.
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             !fs::exists(inLsof) && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(inLsof)) << "the worker never ran lsof";
        // Each port is different, so every request is a separate pair and takes its own place in
        // the queue.
        for (std::size_t i = 1; i <= SourceAppResolver::maxQueuedResolutions; ++i)
            resolver.resolve(static_cast<uint16_t>(20000 + i), 9, [&](SourceAppResolution) { ++answered; });
        // One request beyond the queue's room: the test expects it to be answered before resolve()
        // returns, with no app name and "resolver=busy".
        resolver.resolve(30000, 9, [&](SourceAppResolution result) { busy.set_value(std::move(result)); });
        auto future = busy.get_future();
        ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "answered at once";
        EXPECT_EQ(future.get(), (SourceAppResolution{std::nullopt, "resolver=busy"}));
        // Creating the gate lets the fake lsof exit, so the worker can finish the held request and
        // the queued ones before the resolver is destroyed at the end of the block.
        std::ofstream(gate).put('\n');
    }
    // The held request plus every queued one: the test expects all of them to have been answered
    // once the resolver is gone, and the busy one is not counted here.
    EXPECT_EQ(answered.load(), static_cast<int>(SourceAppResolver::maxQueuedResolutions) + 1);

    // Without the gate the script would loop forever, so only the 200 ms lsofTimeout can end it;
    // finishing well under 5 s with ",lsof=timeout" shows the run was cut off.
    fs::remove(gate);
    options.lsofTimeout = 200ms;
    SourceAppResolver slow(options);
    const auto started = std::chrono::steady_clock::now();
    auto result = slow.resolveNow(20000, 9);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(result.diagnostics);
    EXPECT_TRUE(result.diagnostics->ends_with(",lsof=timeout")) << *result.diagnostics;
}

TEST(SocketOwnerLookup, ReadsAFlatpakIdOnlyFromASmallPlainFile) {
    test::TempDir proc;
    // Builds <pid>/root/.flatpak-info under the fake proc root and returns its path for the case
    // to fill.
    auto sandbox = [&](pid_t pid) {
        fs::create_directories(proc.path() / std::to_string(pid) / "root");
        return proc.path() / std::to_string(pid) / "root" / ".flatpak-info";
    };
    std::ofstream(sandbox(10)) << "[Application]\nname=org.example.Browser\nruntime=x\n";
    // The name line comes after 70 KiB of filler, beyond the 64 KiB the reader takes.
    std::ofstream(sandbox(11)) << "[Application]\n" << std::string(70 * 1024, '#') << "\nname=org.example.Late\n";
    // Opening a FIFO for reading blocks until a writer appears, so this case fails only if the
    // reader opens it in blocking mode.
    ASSERT_EQ(::mkfifo(sandbox(12).c_str(), 0600), 0);
    // pid 13's file is a symlink to pid 10's valid file, and it must yield nothing: only the
    // process's own regular file counts.
    fs::create_symlink(proc.path() / "10" / "root" / ".flatpak-info", sandbox(13));

    EXPECT_EQ(processIdentity(10, proc.path().string()).flatpakId, "org.example.Browser");
    EXPECT_EQ(processIdentity(11, proc.path().string()).flatpakId, "") << "read only up to 64 KiB";
    EXPECT_EQ(processIdentity(13, proc.path().string()).flatpakId, "");
    // Run on its own thread so a blocking read shows up as a timeout and does not hang the test.
    auto fifo = std::async(std::launch::async, [&] { return processIdentity(12, proc.path().string()).flatpakId; });
    if (fifo.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "a FIFO blocked the read";
        ::close(::open(sandbox(12).c_str(), O_WRONLY | O_NONBLOCK));  // let it go
    }
    EXPECT_EQ(fifo.get(), "");
}

TEST(SourceAppResolver, ResolvesMissesOnTheWorkerAndReportsMissingPorts) {
    SourceAppResolver resolver(quietOptions());
    // Without a client port there is nothing to look up, and the diagnostics say only that.
    EXPECT_EQ(resolver.resolveNow(std::nullopt, 9090), (SourceAppResolution{std::nullopt, "clientPort=missing"}));

    // The listener's port is bound, but no socket connects from it, so every lookup for it misses.
    Listener unused;  // a port nobody connects from
    std::promise<std::pair<SourceAppResolution, std::thread::id>> answered;
    resolver.resolve(unused.port(), 1, [&](SourceAppResolution r) {
        answered.set_value({std::move(r), std::this_thread::get_id()});
    });
    auto [miss, thread] = answered.get_future().get();
    // A miss is not answered from the cache, so its callback runs on the worker and not on the
    // caller's thread.
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_FALSE(miss.appName);
    EXPECT_EQ(miss.diagnostics, "netlink=miss,pids=0,fds=0,sockets=0,tcp=0,loose=,clientPort=" +
                                    std::to_string(unused.port()) + ",proxyPort=1");
}

TEST(SourceAppResolver, NeverMatchesTheProxysOwnEndOfTheConnection) {
    Listener listener;
    ClientProcess client(listener);
    auto clientPort = listener.acceptClientPort();
    ASSERT_TRUE(clientPort);
    ASSERT_TRUE(client.awaitSleeping());

    SourceAppResolver resolver(quietOptions());
    // Reversed pair: the socket with local port = proxy port is the one this process accepted.
    auto own = resolver.resolveNow(listener.port(), *clientPort);
    EXPECT_FALSE(own.appName);
    ASSERT_TRUE(own.diagnostics);
    EXPECT_NE(own.diagnostics->find(",tcp=1,loose=" + std::to_string(::getpid()) + ":self,"), std::string::npos)
        << *own.diagnostics;

    // lsof could only find this process again: it is not run for a connection of our own.
    test::TempDir dir;
    auto options = quietOptions();
    options.useLsof = true;
    // This fake lsof leaves a "ran" file when it is started, so the check below shows whether it
    // was run at all.
    options.lsofPath = writeScript(dir, "lsof", ": > '" + (dir.path() / "ran").string() + "'\nexit 1\n");
    SourceAppResolver withLsof(options);
    auto again = withLsof.resolveNow(listener.port(), *clientPort);
    EXPECT_FALSE(again.appName);
    EXPECT_FALSE(fs::exists(dir.path() / "ran")) << again.diagnostics.value_or("");
}

TEST(SourceAppResolver, FallsBackToLsofAndJoinsBothDiagnostics) {
    test::TempDir dir;
    Listener unused;
    const std::string port = std::to_string(unused.port());
    const std::string self = std::to_string(::getpid());
    // Our own record comes first and must be skipped; the strict pass wants local=client port.
    auto lsof = writeScript(dir, "lsof",
                            "echo \"$@\" > \"" + (dir.path() / "args").string() + "\"\n"
                            "printf 'p" + self + "\\ncquorvelctl\\nn127.0.0.1:" + port + "->127.0.0.1:9\\n"
                            "p1\\ncinit\\nn127.0.0.1:" + port + "->127.0.0.1:9\\n'\n");
    auto options = quietOptions();
    options.useLsof = true;
    options.lsofPath = lsof;
    SourceAppResolver resolver(options);
    auto result = resolver.resolveNow(unused.port(), 9);
    std::ifstream args(dir.path() / "args");
    std::string recorded;
    std::getline(args, recorded);
    // The fallback asks lsof for established TCP connections on the client port only.
    EXPECT_EQ(recorded, "-nP +c 0 -iTCP:" + port + " -sTCP:ESTABLISHED -Fpcn");
    EXPECT_TRUE(result.appName);  // pid 1 always exists; its name depends on the machine
    // The lsof part is appended to the kernel lookups' own diagnostics; the pid-1 record matched
    // because this process's record was skipped.
    EXPECT_EQ(result.diagnostics, "netlink=miss,pids=0,fds=0,sockets=0,tcp=0,loose=,clientPort=" + port +
                                      ",proxyPort=9,lsof=matched,pid=1,command=init");

    struct Case {
        const char* script;
        const char* diagnostics;
    };
    // A non-zero exit is reported with its code. Output with no usable p/n pair gives zero
    // records: the bare "p" sets no process, so the n line after it is dropped.
    for (const Case& c : {Case{"exit 1\n", "lsof=exit1"}, Case{"printf 'garbage\\n\\np\\nnx->y\\n'\n", "lsof=miss,records=0"}}) {
        options.lsofPath = writeScript(dir, "lsof2", c.script);
        SourceAppResolver failing(options);
        auto failed = failing.resolveNow(unused.port(), 9);
        EXPECT_FALSE(failed.appName);
        ASSERT_TRUE(failed.diagnostics);
        EXPECT_TRUE(failed.diagnostics->ends_with(std::string(",") + c.diagnostics)) << *failed.diagnostics;
    }
    options.lsofPath = (dir.path() / "missing").string();
    SourceAppResolver missing(options);
    // A lsof path that does not exist cannot be started, and that is reported apart from a
    // non-zero exit.
    EXPECT_TRUE(missing.resolveNow(unused.port(), 9).diagnostics->ends_with(",lsof=runFailed"));
}

TEST(SourceAppResolver, ParsesLsofRecordsOfAnyShape) {
    // Lines are tagged by their first character. A p line starts a process and resets its command,
    // a c line sets the command, and each n line adds a record under the current process; f,
    // blank, carriage-return and control lines are ignored. "pnope" does not parse, so "norphan"
    // after it has no owner and is dropped. "p+7" and "p-3" parse as 7 and -3.
    auto records = SourceAppResolver::connectionOwners(
        "p12\ncGoogle Chrome Helper\nn127.0.0.1:5000->127.0.0.1:9090\nf3\n"
        "nsecond\n\r\np+7\nn[::1]:1->[::1]:2\npnope\nnorphan\np-3\ncx\nny\n\x01\n");
    using Record = std::pair<ConnectionOwner, std::string>;
    std::vector<Record> expected = {{{12, "Google Chrome Helper"}, "127.0.0.1:5000->127.0.0.1:9090"},
                                    {{12, "Google Chrome Helper"}, "second"},
                                    {{7, ""}, "[::1]:1->[::1]:2"},
                                    {{-3, "x"}, "y"}};
    EXPECT_EQ(records, expected);
    EXPECT_TRUE(SourceAppResolver::connectionOwners("").empty());
}

TEST(SourceAppResolver, BoundsTheCacheByEarliestExpiry) {
    SourceAppResolver resolver(quietOptions());
    auto start = std::chrono::steady_clock::now();
    // Port n is stored with an expiry of start + n ms, giving 513 entries, one more than the bound
    // of 512.
    for (uint16_t port = 1; port <= 513; ++port) {
        resolver.storeForTesting(port, 9090, {"app", "d"}, start + std::chrono::milliseconds(port));
    }
    EXPECT_EQ(resolver.cachedNameCount(), 512u);
    // The entry stored first expires first, so it is the one dropped.
    EXPECT_FALSE(resolver.cachedResolution(1, 9090));
    EXPECT_TRUE(resolver.cachedResolution(2, 9090));
    // Stored again, an entry takes its new expiry: the next one over the bound drops port 3.
    resolver.storeForTesting(2, 9090, {"app", "again"}, start + std::chrono::milliseconds(600));
    resolver.storeForTesting(600, 9090, {"app", "d"}, start + std::chrono::milliseconds(601));
    EXPECT_EQ(resolver.cachedNameCount(), 512u);
    EXPECT_FALSE(resolver.cachedResolution(3, 9090));
    EXPECT_EQ(resolver.cachedResolution(2, 9090).value_or(SourceAppResolution{}).diagnostics, "again");
    // Expired entries leave at the next store.
    resolver.storeForTesting(700, 9090, {"app", "d"}, start + SourceAppResolver::cacheLifetime + std::chrono::milliseconds(550));
    EXPECT_EQ(resolver.cachedNameCount(), 3u);  // ports 2, 600 and 700
    // A missing proxy port is written as "*", so it gets its own key, apart from any numbered
    // port.
    EXPECT_EQ(SourceAppResolver::cacheKey(5, std::nullopt), "5->*");
    EXPECT_EQ(SourceAppResolver::cacheKey(5, 9090), "5->9090");
}

TEST(SourceAppResolver, MapsBrowserHelperProcessNames) {
    struct Case {
        const char* process;
        std::optional<std::string> name;
    };
    // Browser helper processes map to the browser's name, other names are returned unchanged
    // (chromium, curl), and an empty name gives no name at all.
    for (const Case& c : {Case{"com.apple.WebKit.Networking", "Safari"},
                          Case{"Google Chrome Helper (Renderer)", "Google Chrome"},
                          Case{"Microsoft Edge Helper", "Microsoft Edge"}, Case{"firefox-esr", "Firefox"},
                          Case{"chrome", "Google Chrome"}, Case{"msedge", "Microsoft Edge"},
                          Case{"Isolated Web Co", "Firefox"}, Case{"chromium", "chromium"},
                          Case{"curl", "curl"}, Case{"", std::nullopt}}) {
        EXPECT_EQ(SourceAppResolver::normalizedHelperName(c.process), c.name) << c.process;
    }
}

TEST(SocketOwnerLookup, ParsesProcNetTCPRowsAndSkipsBrokenOnes) {
    // The filter below is local port 0xC350 (50000) and remote port 0x1F90 (8080). Row 0 is a
    // listener on 8080, row 2 has inode 0, row 3 goes to 0x1F91, and row 4's port is not hex. Row
    // 6 has a 32-digit IPv6 address and short queue fields, but its uid 5 and inode 555 still sit
    // in the right columns when counted by whitespace.
    const char* table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
        "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
        "   2: 0100007F:C350 0100007F:1F90 06 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
        "   3: 0100007F:C350 0100007F:1F91 01 00000000:00000000 00:00000000 00000000     0        0 333 1\n"
        "   4: 0100007F:ZZZZ 0100007F:1F90 01 0 0 0 0 0 444\n"
        "garbage\n\n   5: short\n"
        "   6: 00000000000000000000000001000000:C350 00000000000000000000000001000000:1F90 08 0 0 0 5 0 555 1";
    std::size_t rows = 0;
    auto found = parseProcNetTCP(table, 0xC350, 0x1F90, &rows);
    EXPECT_EQ(found, (std::vector<TCPSocketRecord>{{222, 1000, 0xC350, 0x1F90, 1}, {555, 5, 0xC350, 0x1F90, 8}}));
    // Six rows are counted (0–4 and 6); the header, the "garbage" line, the empty line and the
    // two-field row are not.
    EXPECT_EQ(rows, 6u);
    // With no remote port, every row with local port 50000 and a usable inode matches: rows 1, 3
    // and 6.
    EXPECT_EQ(parseProcNetTCP(table, 0xC350, std::nullopt).size(), 3u);
}

TEST(DesktopAppIndex, NamesProcessesByTheirDesktopEntry) {
    test::TempDir dir;
    auto bin = dir.path() / "bin";
    auto opt = dir.path() / "opt/google/chrome";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(opt);
    // The launcher in opt execs chrome next to it, and bin/google-chrome-stable is a symlink to
    // the launcher, just as the entry's Exec line names it.
    auto chromeLauncher = writeScript(dir, "opt/google/chrome/google-chrome", "exec chrome\n");
    writeScript(dir, "opt/google/chrome/chrome", "");
    std::filesystem::create_symlink(chromeLauncher, bin / "google-chrome-stable");
    writeScript(dir, "bin/chromium", "");

    auto entry = [](std::string id, std::string exec, std::string executable) {
        DesktopEntry e;
        e.desktopId = std::move(id);
        e.exec = std::move(exec);
        e.executableName = std::move(executable);
        e.type = "Application";
        return e;
    };
    std::vector<DesktopEntry> entries = {
        entry("google-chrome", (bin / "google-chrome-stable").string() + " %U", "google-chrome-stable"),
        entry("chromium", "chromium %U", "chromium"),
        entry("org.mozilla.firefox", "/usr/bin/flatpak run --branch=stable org.mozilla.firefox", "firefox"),
        entry("shell-thing", "sh -c 'do something'", "sh"),
    };
    // bin is given as the directory where the index resolves bare Exec names such as "chromium".
    DesktopAppIndex index(entries, bin.string());

    struct Case {
        // The three fields are the executable path, a second name, and the Flatpak id. The "by
        // path" case gives "x" as the second name, so only its path can match it.
        ProcessIdentity process;
        const char* expected;  // desktop id, or null
    };
    const Case cases[] = {
        {{(opt / "chrome").string(), "chrome", ""}, "google-chrome"},          // beside the launcher
        {{"/usr/lib/chromium/chromium", "chromium", ""}, "chromium"},          // by file name
        {{(bin / "chromium").string(), "x", ""}, "chromium"},                  // by path
        {{"/app/lib/firefox/firefox", "firefox", "org.mozilla.firefox"}, "org.mozilla.firefox"},
        {{"/bin/sh", "sh", ""}, nullptr},
        {{"/usr/bin/curl", "curl", ""}, nullptr},
        {{"", "", ""}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.process.executablePath);
        const DesktopEntry* found = index.entryFor(c.process);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->desktopId, c.expected);
        }
    }
}

TEST(SourceAppResolver, ABrowserChosenInThePickerIsAllowedForItsOwnTraffic) {
    // The picker stores the desktop entry's executable name; the resolver must name the
    // connection's process so that the policy finds that name in it.
    Listener listener;
    ClientProcess client(listener);
    auto clientPort = listener.acceptClientPort();
    ASSERT_TRUE(clientPort);
    ASSERT_TRUE(client.awaitSleeping());

    DesktopEntry sleeper;
    sleeper.desktopId = "org.example.Sleeper";
    // The display name differs from the executable name; the result must still be "sleep", which
    // is the name the policy compares.
    sleeper.name = "Sleeper Browser";
    sleeper.exec = "/usr/bin/sleep %U";
    sleeper.executableName = "sleep";
    sleeper.type = "Application";
    auto options = quietOptions();
    options.desktopEntries = [&] { return std::vector<DesktopEntry>{sleeper}; };
    SourceAppResolver resolver(options);
    auto result = resolver.resolveNow(*clientPort, listener.port());
    ASSERT_EQ(result.appName, "sleep");
    EXPECT_TRUE(SourceAppPolicy::allows(result.appName, "sleep"));
    // The allowed list is newline-separated; one matching line is enough.
    EXPECT_TRUE(SourceAppPolicy::allows(result.appName, "chromium\nsleep"));
    EXPECT_FALSE(SourceAppPolicy::allows(result.appName, "chromium\nfirefox-esr"));
}

TEST(SourceAppResolver, TheProcessIndexTellsNewProcessesFromNetworkOnesAndResultsStayExact) {
    Listener listener;
    ClientProcess before(listener);
    auto beforePort = listener.acceptClientPort();
    ASSERT_TRUE(beforePort);
    ASSERT_TRUE(before.awaitSleeping());
    // Built while only `before` exists, so `after` will be absent from this index and counts as
    // new.
    const auto index = buildProcessSocketIndex();
    ASSERT_TRUE(index.processes.count(before.pid()));
    EXPECT_TRUE(index.processes.at(before.pid()).holdsTCPSocket);
    // This process holds the listener and the accepted sockets, so it is flagged as well.
    EXPECT_TRUE(index.processes.at(::getpid()).holdsTCPSocket) << "the listener";

    ClientProcess after(listener);
    auto afterPort = listener.acceptClientPort();
    ASSERT_TRUE(afterPort);
    ASSERT_TRUE(after.awaitSleeping());

    SourceAppResolver resolver(quietOptions());
    // The resolver builds its own index in the background; waiting for it means the resolutions
    // below run with an index in place.
    resolver.prewarm();
    ASSERT_TRUE(resolver.awaitProcessIndex(10s));
    struct Case {
        uint16_t port;
        pid_t pid;
        OwnerScanPass pass;  // with the index built before `after` started
    };
    for (const Case& c : {Case{*beforePort, before.pid(), OwnerScanPass::network},
                          Case{*afterPort, after.pid(), OwnerScanPass::fresh}}) {
        SCOPED_TRACE(c.pid);
        // Asked by the client's port, the kernel table returns only the client's end, whose inode
        // the scan must find.
        auto lookup = netlinkTCPSockets(c.port, listener.port());
        ASSERT_EQ(lookup.sockets.size(), 1u);
        pid_t accepted = 0;
        // No preferred pids, and this process is passed as the one to skip, so the server ends it
        // holds are never visited.
        auto scan = scanSocketOwners({lookup.sockets[0].inode}, {}, ::getpid(), [&](pid_t pid) {
            accepted = pid;
            return true;
        }, std::nullopt, "/proc", &index);
        EXPECT_EQ(accepted, c.pid);
        EXPECT_EQ(scan.foundIn, c.pass);

        // Whatever pass found it, the resolver's answer must name the exact process.
        auto result = resolver.resolveNow(c.port, listener.port());
        EXPECT_EQ(result.appName, "sleep");
        EXPECT_EQ(result.diagnostics, "netlink=matched,pid=" + std::to_string(c.pid) + ",clientPort=" +
                                          std::to_string(c.port) + ",proxyPort=" + std::to_string(listener.port()));
    }
}

TEST(ProcessSocketIndex, CountsRealTCPSocketsOnlyAsTheSocketsThemselvesAndTheKernelTableTellIt) {
    Listener listener;
    // Each socket is made here and handed to a `sleep` as its descriptor 3.
    auto tcpConnection = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    };
    auto tcp6Listener = [] {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        return fd;
    };
    auto unixPair = [] {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        ::close(pair[1]);
        return pair[0];
    };
    auto udp = [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); };
    auto file = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
    struct Case {
        const char* name;
        std::function<int()> make;
        bool holdsTCP;
    };
    const Case cases[] = {
        {"tcp connection", tcpConnection, true}, {"tcp6 listener", tcp6Listener, true},
        {"unix socket pair", unixPair, false},   {"udp socket", udp, false},
        {"plain file", file, false},
    };
    // The destructor kills and reaps every spawned sleep, even when an ASSERT ends the test early.
    struct Holders {
        std::vector<pid_t> pids;
        ~Holders() {
            for (pid_t pid : pids) ::kill(pid, SIGKILL);
            for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        }
    } holders;
    auto& pids = holders.pids;
    for (const Case& c : cases) {
        int fd = c.make();
        ASSERT_GE(fd, 0) << c.name;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on descriptor 3, so sleep keeps the socket while the CLOEXEC
        // original is not passed on.
        posix_spawn_file_actions_adddup2(&actions, fd, 3);
        std::vector<std::string> args = {"/usr/bin/sleep", "30"};
        std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
        pid_t pid = -1;
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fd);
        ASSERT_GT(pid, 0) << c.name;
        pids.push_back(pid);
    }
    auto tcp = tcpSocketInodes();
    ASSERT_TRUE(tcp);
    // One index is built with no socket set and one from the kernel's TCP inode list; both must
    // classify each descriptor type the same way.
    const auto asked = buildProcessSocketIndex();
    const auto dumped = buildProcessSocketIndex("/proc", &*tcp);
    // pids[i] lines up with cases[i] because the spawns were pushed in case order.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(asked.processes.count(pids[i]));
        EXPECT_EQ(asked.processes.at(pids[i]).holdsTCPSocket, cases[i].holdsTCP);
        EXPECT_EQ(dumped.processes.at(pids[i]).holdsTCPSocket, cases[i].holdsTCP);
        EXPECT_EQ(asked.processes.at(pids[i]).uid, ::getuid());
    }
}

TEST(SourceAppResolver, ABurstOfConnectionsIsNamedFromOneListingOfItsOwnerAndNeverLendsItsName) {
    // Two clients with six connections each: `sleep` and then `tail`. Their ports are told apart
    // by accepting all of the first client's connections before the second starts.
    Listener listener;
    auto spawnClient = [&](const std::string& program) {
        std::string script;
        // Opens descriptors 3 to 8, six separate connections, before execing the program in the
        // shell's place.
        for (int fd = 3; fd < 9; ++fd)
            script += "exec " + std::to_string(fd) + "<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "; ";
        script += "exec " + program;
        std::vector<std::string> args = {"/bin/bash", "-c", script};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv.data(), environ);
        return pid;
    };
    struct Client {
        pid_t pid;
        std::string name;
        std::vector<uint16_t> ports;
    };
    std::vector<Client> clients;
    // Holds a reference, so clients added after it was made are still killed and reaped when the
    // test ends.
    struct Reaper {
        std::vector<Client>& clients;
        ~Reaper() {
            for (const auto& client : clients) {
                ::kill(client.pid, SIGKILL);
                ::waitpid(client.pid, nullptr, 0);
            }
        }
    } reaper{clients};
    for (const auto& [program, name] : {std::pair{"/bin/sleep 30", "sleep"}, std::pair{"/usr/bin/tail -f /dev/null", "tail"}}) {
        clients.push_back({spawnClient(program), name, {}});
        Client& client = clients.back();
        // All six of this client's connections are accepted before the next client starts, so
        // these ports belong to this client.
        for (int i = 0; i < 6; ++i) {
            auto port = listener.acceptClientPort();
            ASSERT_TRUE(port);
            client.ports.push_back(*port);
        }
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // Waits up to five seconds for the exec, so the owner's name is sleep or tail and not
        // bash.
        while (fs::path(processIdentity(client.pid).executablePath).filename() != name && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
    }
    SourceAppResolver resolver(quietOptions());
    // Whether a resolution finds others waiting depends on scheduling: a few rounds at most.
    bool batched = false;
    for (int round = 0; round < 5 && !batched; ++round) {
        // The cache is cleared each round so every request is a miss and goes to the worker, where
        // requests can meet.
        resolver.clearCache();
        std::vector<std::pair<std::string, std::future<SourceAppResolution>>> results;
        // std::function needs a copyable callback, and promise cannot be copied, so each promise
        // is shared.
        std::vector<std::shared_ptr<std::promise<SourceAppResolution>>> promises;
        for (const auto& client : clients) {
            for (uint16_t port : client.ports) {
                auto promise = std::make_shared<std::promise<SourceAppResolution>>();
                results.emplace_back(client.name, promise->get_future());
                resolver.resolve(port, listener.port(), [promise](SourceAppResolution r) { promise->set_value(std::move(r)); });
            }
        }
        for (auto& [name, future] : results) {
            ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
            const auto result = future.get();
            // Each connection must be named after its own client, even when it was answered
            // together with the other client's connections.
            EXPECT_EQ(result.appName, name) << result.diagnostics.value_or("");
            // Stops after the first round in which some answer reports that it was answered with
            // other waiting requests.
            batched = batched || result.diagnostics.value_or("").find(",batched,") != std::string::npos;
        }
    }
    EXPECT_TRUE(batched);
}
