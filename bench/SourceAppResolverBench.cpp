// Resolving the application behind a client connection: on the path of the first request
// of every connection when the rules select applications.
//
// The set-up owns a listener and starts a few hundred idle processes holding ten descriptors
// each, so that a /proc scan walks a desktop's worth of processes and descriptors; a
// long-running client (python3) that opens connections on demand; and one steady client.
// The cold cases time only the resolution (set-up and clean-up are paused), CPU and wall.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Varnock/Host/SocketOwnerLookup.hpp"
#include "Varnock/Host/SourceAppResolver.hpp"
#include "VarnockCore/DesktopEntries.hpp"

extern char** environ;

using namespace quorvel;

namespace {

pid_t spawnShell(const std::string& script) {
    std::vector<std::string> args = {"/bin/bash", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    return pid;
}

/// A listener with a few hundred idle processes around it, and clients connecting to it.
class Scene {
public:
    explicit Scene(int idleProcesses) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        proxyPort = ntohs(address.sin_port);

        for (int i = 0; i < idleProcesses; ++i) {
            idle_.push_back(spawnShell("exec 3</dev/null 4</dev/null 5</dev/null 6</dev/null 7</dev/null "
                                       "8</dev/null 9</dev/null; exec /bin/sleep 600"));
        }
        // A long-running network client: holds a few connections and opens one more per line
        // on its standard input, keeping the latest eight.
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        const std::string script = "import collections, socket, sys\n"
                                   "held = collections.deque(maxlen=8)\n"
                                   "for _ in range(4): held.append(socket.create_connection(('127.0.0.1', " +
                                   std::to_string(proxyPort) +
                                   ")))\n"
                                   "for line in sys.stdin: held.append(socket.create_connection(('127.0.0.1', " +
                                   std::to_string(proxyPort) + ")))\n";
        std::vector<std::string> args = {"/usr/bin/python3", "-u", "-c", script};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&networkClient_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("spawn python3");
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        networkInput_ = input[1];
        for (int i = 0; i < 4; ++i) acceptClient();

        steadyClient_ = spawnClient();
        steadyClientPort = acceptClient();
        awaitSleeping(steadyClient_);
    }
    ~Scene() {
        ::close(networkInput_);
        for (pid_t pid : idle_) ::kill(pid, SIGKILL);
        ::kill(networkClient_, SIGKILL);
        ::kill(steadyClient_, SIGKILL);
        for (pid_t pid : idle_) ::waitpid(pid, nullptr, 0);
        ::waitpid(networkClient_, nullptr, 0);
        ::waitpid(steadyClient_, nullptr, 0);
        for (int fd : accepted_) ::close(fd);
        ::close(listener_);
    }

    /// A new process that connects once and then sleeps holding the connection.
    pid_t spawnClient() {
        return spawnShell("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(proxyPort) + "; exec /bin/sleep 600");
    }
    /// The long-running client opens one more connection.
    void newNetworkConnection() {
        if (::write(networkInput_, "\n", 1) != 1) throw std::runtime_error("write");
    }
    /// Accepts the next connection; returns the client's port. Keeps the latest few open.
    uint16_t acceptClient() {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) throw std::runtime_error("no client");
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        accepted_.push_back(::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (accepted_.size() > 32) {
            ::close(accepted_.front());
            accepted_.erase(accepted_.begin());
        }
        return ntohs(peer.sin_port);
    }
    static void awaitSleeping(pid_t pid) {
        for (int i = 0; i < 5000; ++i) {
            auto path = processIdentity(pid).executablePath;
            if (path == "/bin/sleep" || path == "/usr/bin/sleep") return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    uint16_t proxyPort = 0;
    /// A client connected since the scene was set up.
    uint16_t steadyClientPort = 0;

private:
    int listener_ = -1;
    int networkInput_ = -1;
    pid_t networkClient_ = -1;
    pid_t steadyClient_ = -1;
    std::vector<pid_t> idle_;
    std::vector<int> accepted_;
};

Scene& scene() {
    static Scene instance(300);
    return instance;
}

SourceAppResolver::Options benchOptions() {
    static std::vector<DesktopEntry> entries = scanApplications(applicationFolders());
    SourceAppResolver::Options options;
    options.useLsof = false;
    options.desktopEntries = [] { return entries; };
    return options;
}

/// One resolver for the whole run, its process index built once the scene is up.
SourceAppResolver& resolver() {
    static SourceAppResolver instance(benchOptions());
    static bool warmed = [] {
        scene();
        instance.prewarm();
        return instance.awaitProcessIndex(std::chrono::seconds(30));
    }();
    (void)warmed;
    return instance;
}

void checkResolved(benchmark::State& state, const SourceAppResolution& result) {
    if (!result.appName) state.SkipWithError(("unresolved: " + result.diagnostics.value_or("")).c_str());
}

// (a) Cold, new process: the index is warm, nothing is cached or remembered, and a process
// started after the last index refresh makes its first connection. Only the resolution is timed.
void BM_ColdNewProcess(benchmark::State& state) {
    auto& s = scene();
    auto& r = resolver();
    for (auto _ : state) {
        state.PauseTiming();
        r.clearCache();
        r.forgetRecentOwners();
        pid_t client = s.spawnClient();
        uint16_t port = s.acceptClient();
        Scene::awaitSleeping(client);
        state.ResumeTiming();
        auto result = r.resolveNow(port, s.proxyPort);
        state.PauseTiming();
        checkResolved(state, result);
        ::kill(client, SIGKILL);
        ::waitpid(client, nullptr, 0);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ColdNewProcess)->Unit(benchmark::kMicrosecond)->Iterations(200);

// (b) Cold, long-running network process: a process that held TCP connections at the last
// index refresh opens a new one; nothing is cached or remembered.
void BM_ColdLongRunningNetworkProcess(benchmark::State& state) {
    auto& s = scene();
    auto& r = resolver();
    for (auto _ : state) {
        state.PauseTiming();
        r.clearCache();
        r.forgetRecentOwners();
        s.newNetworkConnection();
        uint16_t port = s.acceptClient();
        state.ResumeTiming();
        auto result = r.resolveNow(port, s.proxyPort);
        state.PauseTiming();
        checkResolved(state, result);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ColdLongRunningNetworkProcess)->Unit(benchmark::kMicrosecond)->Iterations(500);

// (c) The first resolution of a resolver just created: no index yet, so the full scan.
void BM_FirstResolutionAfterStart(benchmark::State& state) {
    auto& s = scene();
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = std::make_unique<SourceAppResolver>(benchOptions());
        state.ResumeTiming();
        auto result = fresh->resolveNow(s.steadyClientPort, s.proxyPort);
        state.PauseTiming();
        checkResolved(state, result);
        fresh.reset();  // waits for the index build the resolution asked for
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstResolutionAfterStart)->Unit(benchmark::kMicrosecond)->Iterations(50);

// For comparison, the cold resolution without the index (as before it existed): every
// process in /proc order, the owner's user first. A warm resolver, so naming costs as in (a).
void BM_ColdWithoutIndex(benchmark::State& state) {
    auto& s = scene();
    static SourceAppResolver unindexed([] {
        auto options = benchOptions();
        options.useProcessIndex = false;
        return options;
    }());
    checkResolved(state, unindexed.resolveNow(s.steadyClientPort, s.proxyPort));
    for (auto _ : state) {
        state.PauseTiming();
        unindexed.clearCache();
        unindexed.forgetRecentOwners();
        state.ResumeTiming();
        benchmark::DoNotOptimize(unindexed.resolveNow(s.steadyClientPort, s.proxyPort));
    }
}
BENCHMARK(BM_ColdWithoutIndex)->Unit(benchmark::kMicrosecond)->Iterations(100);

// (d) Cache empty, owner remembered: a new connection of an application seen before.
void BM_ColdResolutionKnownOwner(benchmark::State& state) {
    auto& s = scene();
    auto& r = resolver();
    checkResolved(state, r.resolveNow(s.steadyClientPort, s.proxyPort));
    for (auto _ : state) {
        r.clearCache();
        benchmark::DoNotOptimize(r.resolveNow(s.steadyClientPort, s.proxyPort));
    }
}
BENCHMARK(BM_ColdResolutionKnownOwner)->Unit(benchmark::kMicrosecond);

// (e) A later request on the same connection within two seconds.
void BM_CachedResolution(benchmark::State& state) {
    auto& s = scene();
    auto& r = resolver();
    checkResolved(state, r.resolveNow(s.steadyClientPort, s.proxyPort));
    for (auto _ : state) benchmark::DoNotOptimize(r.resolveNow(s.steadyClientPort, s.proxyPort));
}
BENCHMARK(BM_CachedResolution);

// The background work behind (a) and (b): one rebuild of the process index.
void BM_ProcessIndexBuild(benchmark::State& state) {
    scene();
    std::size_t processes = 0, fds = 0;
    for (auto _ : state) {
        auto index = buildProcessSocketIndex();
        processes = index.processes.size();
        fds = index.fds;
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["fds"] = static_cast<double>(fds);
}
BENCHMARK(BM_ProcessIndexBuild)->Unit(benchmark::kMicrosecond);

// What the index build avoids by asking each socket for its protocol: the inodes of every TCP
// socket from one netlink dump (the kernel walks its whole connection table, TIME_WAIT included).
void BM_TCPSocketInodes(benchmark::State& state) {
    std::size_t count = 0;
    for (auto _ : state) {
        auto tcp = tcpSocketInodes();
        count = tcp ? tcp->size() : 0;
    }
    state.counters["sockets"] = static_cast<double>(count);
}
BENCHMARK(BM_TCPSocketInodes)->Unit(benchmark::kMicrosecond);

// The pieces: the socket lookup alone, by netlink and from /proc/net/tcp.
void BM_NetlinkSocketLookup(benchmark::State& state) {
    auto& s = scene();
    for (auto _ : state) benchmark::DoNotOptimize(netlinkTCPSockets(s.steadyClientPort, s.proxyPort));
}
BENCHMARK(BM_NetlinkSocketLookup)->Unit(benchmark::kMicrosecond);

void BM_ProcNetSocketLookup(benchmark::State& state) {
    auto& s = scene();
    for (auto _ : state) benchmark::DoNotOptimize(procNetTCPSockets(s.steadyClientPort, s.proxyPort));
}
BENCHMARK(BM_ProcNetSocketLookup)->Unit(benchmark::kMicrosecond);

} // namespace
