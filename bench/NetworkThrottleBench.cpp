// Network conditions: the rate a download and an upload achieve through the proxy under each
// preset and a custom 100 kbit/s, against the profile's figure, and the latency added to a
// request and its response.
//
// Everything runs in this process: an origin (one thread per connection) that sends a body of
// the asked size or reads an upload, and the proxy (two loops). Each transfer moves
// min(10 MiB, 8 s at the profile's rate) unless QUORVEL_THROTTLE_BENCH_FULL=1 asks for 10 MiB
// always (2G's 50 kbit/s upload then takes 28 minutes). Counters: the achieved rate in kbit/s,
// its deviation from the profile in percent, and the bytes moved; for latency, the added delay
// per direction in ms measured against the same request with throttling off.
// Run from the build tree: bin/NetworkThrottleBench.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Varnock/ProxyServer/ProxyServer.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

std::string readHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head;
}

size_t contentLength(const std::string& head) {
    const auto at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : size_t(std::stoull(head.substr(at + 16)));
}

/// GET /N answers N bytes; POST reads its body and answers "ok".
class Origin {
public:
    Origin() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(listener_, 16);
        socklen_t length = sizeof where;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread([fd] {
                    serve(fd);
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~Origin() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    static void serve(int fd) {
        const std::string head = readHead(fd);
        std::vector<char> buffer(64 * 1024, 'd');
        if (head.rfind("POST", 0) == 0) {
            for (size_t left = contentLength(head); left > 0;) {
                ssize_t n = ::recv(fd, buffer.data(), std::min(left, buffer.size()), 0);
                if (n <= 0) return;
                left -= size_t(n);
            }
            static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            sendAll(fd, ok.data(), ok.size());
            return;
        }
        const size_t size = size_t(std::stoull(head.substr(head.find('/', head.find(' ')) + 1)));
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
        sendAll(fd, answer.data(), answer.size());
        for (size_t left = size; left > 0;) {
            const size_t take = std::min(left, buffer.size());
            if (!sendAll(fd, buffer.data(), take)) return;
            left -= take;
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

struct Proxy {
    explicit Proxy(const NetworkConditions& conditions) {
        ProxyConfiguration configuration;
        configuration.listenPort = 0;
        configuration.additionalHeaders.clear();
        configuration.sourceApps.clear();
        configuration.interceptHTTPS = false;
        configuration.networkConditions = conditions;
        server = std::make_unique<ProxyServer>(configuration, [](const ProxyEvent&) {}, 2);
        server->start();
        port = *server->listenPort();
    }
    ~Proxy() { server->stop(); }
    std::unique_ptr<ProxyServer> server;
    uint16_t port = 0;
};

std::string target(uint16_t originPort, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(originPort) + path;
}

/// Seconds from the first body byte to the last of a GET of `size` bytes through the proxy;
/// `firstByte` gets the time from sending the request to the first byte of the answer.
double download(uint16_t proxyPort, uint16_t originPort, size_t size, double* firstByte = nullptr) {
    int fd = connectTo(proxyPort);
    const std::string request = "GET " + target(originPort, "/" + std::to_string(size)) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto sent = Clock::now();
    sendAll(fd, request.data(), request.size());
    std::vector<char> buffer(64 * 1024);
    std::string head;
    size_t body = 0;
    Clock::time_point bodyStart{};
    bool first = true;
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (first && firstByte) *firstByte = std::chrono::duration<double>(Clock::now() - sent).count();
        first = false;
        if (head.find("\r\n\r\n") == std::string::npos) {
            head.append(buffer.data(), size_t(n));
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            bodyStart = Clock::now();
            body = head.size() - end - 4;
            continue;
        }
        body += size_t(n);
    }
    ::close(fd);
    if (body < size) return -1;
    return std::chrono::duration<double>(Clock::now() - bodyStart).count();
}

/// Seconds from the start of the body's send to the answer.
double upload(uint16_t proxyPort, uint16_t originPort, size_t size) {
    int fd = connectTo(proxyPort);
    const std::string head = "POST " + target(originPort, "/up") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    const auto start = Clock::now();
    sendAll(fd, head.data(), head.size());
    std::string chunk(64 * 1024, 'u');
    for (size_t left = size; left > 0;) {
        const size_t take = std::min(left, chunk.size());
        if (!sendAll(fd, chunk.data(), take)) break;
        left -= take;
    }
    const std::string answer = readHead(fd);
    ::close(fd);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t transferSize(uint32_t kbps) {
    constexpr size_t full = 10u << 20;
    if (std::getenv("QUORVEL_THROTTLE_BENCH_FULL")) return full;
    return std::min(full, size_t(double(kbps) * 1000 / 8 * 8)); // 8 s at the rate
}

NetworkConditions conditionsFor(const std::string& profile) {
    NetworkConditions conditions;
    conditions.enabled = true;
    conditions.profile = profile;
    if (profile == "custom") conditions.downloadKbps = conditions.uploadKbps = 100;
    return conditions;
}

void BM_ThrottledRate(benchmark::State& state, std::string profileName) {
    const NetworkConditions conditions = conditionsFor(profileName);
    const NetworkProfile profile = conditions.effectiveProfile();
    Origin origin;
    Proxy proxy(conditions);
    for (auto _ : state) {
        const size_t down = transferSize(profile.downloadKbps), up = transferSize(profile.uploadKbps);
        const double downSeconds = download(proxy.port, origin.port(), down);
        // The body is read while the request's head waits for its latency; the answer's comes after.
        const double upSeconds = upload(proxy.port, origin.port(), up) - profile.latencyMilliseconds / 1000.0;
        if (downSeconds <= 0 || upSeconds <= 0) return state.SkipWithError("transfer failed");
        const double downKbps = double(down) * 8 / 1000 / downSeconds, upKbps = double(up) * 8 / 1000 / upSeconds;
        state.counters["down_kbps"] = downKbps;
        state.counters["down_dev_pct"] = 100.0 * (downKbps / profile.downloadKbps - 1);
        state.counters["down_MiB"] = double(down) / (1 << 20);
        state.counters["up_kbps"] = upKbps;
        state.counters["up_dev_pct"] = 100.0 * (upKbps / profile.uploadKbps - 1);
        state.counters["up_MiB"] = double(up) / (1 << 20);
    }
}

/// The time to the first byte of a small answer with and without the profile's latency (rates
/// unlimited), as the median of 9; half the difference is the latency added per direction.
void BM_AddedLatency(benchmark::State& state) {
    const uint32_t latency = uint32_t(state.range(0));
    Origin origin;
    NetworkConditions conditions{.enabled = true, .profile = "custom", .latencyMilliseconds = latency, .hosts = {}};
    Proxy throttled(conditions);
    Proxy plain(NetworkConditions{});
    auto median = [&](uint16_t port) {
        std::vector<double> times;
        for (int i = 0; i < 9; ++i) {
            double firstByte = 0;
            download(port, origin.port(), 16, &firstByte);
            times.push_back(firstByte);
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    for (auto _ : state) {
        const double added = (median(throttled.port) - median(plain.port)) * 1000 / 2;
        state.counters["added_ms_per_direction"] = added;
        state.counters["error_ms"] = added - latency;
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_ThrottledRate, 2G, std::string("2G"))->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ThrottledRate, 3G, std::string("3G"))->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ThrottledRate, 4G, std::string("4G"))->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ThrottledRate, DSL, std::string("DSL"))->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ThrottledRate, custom100, std::string("custom"))->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AddedLatency)->Arg(5)->Arg(60)->Arg(150)->Arg(300)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
