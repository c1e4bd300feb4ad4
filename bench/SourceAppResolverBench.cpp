// Resolving the application behind a client connection: on the path of the first request
// of every connection when the rules select applications.
//
// The set-up owns a listener, starts a client process that connects to it, and starts a few
// hundred idle processes holding ten descriptors each, so that the /proc scan walks a desktop's
// worth of processes and descriptors.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

/// One loopback connection from a child process, plus idle processes around it.
class Scene {
public:
    explicit Scene(int idleProcesses) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        proxyPort = ntohs(address.sin_port);

        for (int i = 0; i < idleProcesses; ++i) {
            children_.push_back(spawnShell("exec 3</dev/null 4</dev/null 5</dev/null 6</dev/null 7</dev/null "
                                           "8</dev/null 9</dev/null; exec /bin/sleep 600"));
        }
        children_.push_back(spawnShell("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(proxyPort) +
                                       "; exec /bin/sleep 600"));
        client_ = children_.back();
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) throw std::runtime_error("no client");
        sockaddr_in peer{};
        length = sizeof peer;
        accepted_ = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        clientPort = ntohs(peer.sin_port);
        for (int i = 0; i < 5000 && processIdentity(client_).executablePath != "/bin/sleep" &&
                        processIdentity(client_).executablePath != "/usr/bin/sleep";
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Scene() {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
        ::close(accepted_);
        ::close(listener_);
    }

    uint16_t clientPort = 0;
    uint16_t proxyPort = 0;

private:
    int listener_ = -1;
    int accepted_ = -1;
    pid_t client_ = -1;
    std::vector<pid_t> children_;
};

Scene& scene() {
    static Scene instance(300);
    return instance;
}

SourceAppResolver& resolver() {
    static std::vector<DesktopEntry> entries = scanApplications(applicationFolders());
    static SourceAppResolver instance([] {
        SourceAppResolver::Options options;
        options.useLsof = false;
        options.desktopEntries = [] { return entries; };
        return options;
    }());
    return instance;
}

void checkResolved(benchmark::State& state, const SourceAppResolution& result) {
    if (!result.appName) state.SkipWithError(("unresolved: " + result.diagnostics.value_or("")).c_str());
}

// Cache empty and no owner remembered: the first connection of an application.
void BM_ColdResolution(benchmark::State& state) {
    auto& s = scene();
    auto& r = resolver();
    checkResolved(state, r.resolveNow(s.clientPort, s.proxyPort));
    for (auto _ : state) {
        r.clearCache();
        r.forgetRecentOwners();
        benchmark::DoNotOptimize(r.resolveNow(s.clientPort, s.proxyPort));
    }
}
BENCHMARK(BM_ColdResolution)->Unit(benchmark::kMicrosecond);

// Cache empty, owner remembered: a new connection of an application seen before.
void BM_ColdResolutionKnownOwner(benchmark::State& state) {
    auto& s = scene();
    auto& r = resolver();
    checkResolved(state, r.resolveNow(s.clientPort, s.proxyPort));
    for (auto _ : state) {
        r.clearCache();
        benchmark::DoNotOptimize(r.resolveNow(s.clientPort, s.proxyPort));
    }
}
BENCHMARK(BM_ColdResolutionKnownOwner)->Unit(benchmark::kMicrosecond);

// A later request on the same connection within two seconds.
void BM_CachedResolution(benchmark::State& state) {
    auto& s = scene();
    auto& r = resolver();
    checkResolved(state, r.resolveNow(s.clientPort, s.proxyPort));
    for (auto _ : state) benchmark::DoNotOptimize(r.resolveNow(s.clientPort, s.proxyPort));
}
BENCHMARK(BM_CachedResolution);

// The pieces: the socket lookup alone, by netlink and from /proc/net/tcp.
void BM_NetlinkSocketLookup(benchmark::State& state) {
    auto& s = scene();
    for (auto _ : state) benchmark::DoNotOptimize(netlinkTCPSockets(s.clientPort, s.proxyPort));
}
BENCHMARK(BM_NetlinkSocketLookup)->Unit(benchmark::kMicrosecond);

void BM_ProcNetSocketLookup(benchmark::State& state) {
    auto& s = scene();
    for (auto _ : state) benchmark::DoNotOptimize(procNetTCPSockets(s.clientPort, s.proxyPort));
}
BENCHMARK(BM_ProcNetSocketLookup)->Unit(benchmark::kMicrosecond);

} // namespace
