/*
 * Runs TestForwardProxy on a ThreadPerConnectionServer, which calls serve on its own thread for
 * each accepted connection. serve reads the request head, records its request line under lock_ and
 * wakes waitForRequests. It then either tunnels a CONNECT or rewrites an absolute-form request to
 * origin form and forwards it, relaying bytes both ways afterwards. refusal_ is copied once per
 * request under the same lock, so refuseConnectWith affects connections whose head arrives after
 * it.
 */
#include "support/TestForwardProxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>


namespace quorvel::test {

namespace {

// Used both as the receive timeout while the request head is read and as the idle limit of a
// relay.
constexpr int relayTimeoutMilliseconds = 10000;

// Every host is reached on 127.0.0.1, as if the proxy had a name resolution of its own: tests
// name hosts that do not resolve on this machine, so only the chained proxy can reach them.
int connectTo(const std::string&, const std::string& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(std::stoi(port)));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE; any failed or zero-length
// send returns false.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// Copies both ways until either side closes or nothing moves for the relay timeout.
void relay(int a, int b) {
    char buffer[65536];
    for (;;) {
        // POLLHUP and POLLERR are handled like readable data, so recv reports the close or error
        // (0 or -1) and the relay ends; both descriptors are left for the callers to close.
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, relayTimeoutMilliseconds) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(fds[1 - i].fd, std::string_view(buffer, size_t(n)))) return;
        }
    }
}

// "host:port" (or "[v6]:port") split in two.
std::pair<std::string, std::string> splitAuthority(const std::string& authority) {
    // rfind takes the last colon, so an IPv6 literal keeps its inner colons: "[::1]:443" gives
    // {"::1","443"}, and "example.test" with no colon gives {"example.test","80"}.
    const size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return {host, colon == std::string::npos ? "80" : authority.substr(colon + 1)};
}

} // namespace

TestForwardProxy::TestForwardProxy() : server_([this](int fd) { serve(fd); }) {}

std::string TestForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> TestForwardProxy::requestLines() const {
    std::lock_guard lock(lock_);
    return requestLines_;
}

bool TestForwardProxy::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return requestLines_.size() >= count; });
}

void TestForwardProxy::refuseConnectWith(std::string statusLine) {
    std::lock_guard lock(lock_);
    refusal_ = std::move(statusLine);
}

void TestForwardProxy::serve(int fd) {
    timeval tv{relayTimeoutMilliseconds / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Gives up on a peer that closes, times out, or sends more than 64 KiB without a blank
        // line.
        if (n <= 0 || head.size() > 65536) return;
        head.append(buffer, size_t(n));
    }
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    std::string refusal;
    {
        std::lock_guard lock(lock_);
        // Recorded before the line is checked, so malformed request lines are counted too.
        requestLines_.push_back(line);
        refusal = refusal_;
        changed_.notify_all();
    }
    const size_t firstSpace = line.find(' ');
    const size_t lastSpace = line.rfind(' ');
    // At least two spaces are needed to split the line into method, target and version.
    if (firstSpace == std::string::npos || lastSpace == firstSpace) return;
    const std::string method = line.substr(0, firstSpace);
    const std::string target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string version = line.substr(lastSpace + 1);

    if (method == "CONNECT") {
        if (!refusal.empty()) {
            // The status line is sent as given, e.g. "HTTP/1.1 407 Proxy Authentication Required",
            // with an empty body; an empty refusal means the tunnel opens as usual.
            sendAll(fd, refusal + "\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        auto [host, port] = splitAuthority(target);
        int upstream = connectTo(host, port);
        if (upstream < 0) {
            sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // Bytes the client sent after the head (a TLS ClientHello) go on first.
        const std::string early = head.substr(head.find("\r\n\r\n") + 4);
        // The early bytes were already taken from the client socket while the head was read, so
        // they must be passed upstream here, after the 200 reaches the client.
        if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") && sendAll(upstream, early)) relay(fd, upstream);
        ::close(upstream);
        return;
    }
    // Absolute form: "http://host[:port]/path".
    if (target.rfind("http://", 0) != 0) {
        sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    const size_t pathStart = target.find('/', 7);
    const std::string authority = target.substr(7, pathStart == std::string::npos ? std::string::npos : pathStart - 7);
    const std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
    // ":80" is appended when the authority names no port.
    auto [host, port] = splitAuthority(authority.find(':') == std::string::npos ? authority + ":80" : authority);
    int upstream = connectTo(host, port);
    if (upstream < 0) {
        sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    const std::string forwarded = method + " " + path + " " + version + head.substr(lineEnd);
    if (sendAll(upstream, forwarded)) relay(fd, upstream);
    ::close(upstream);
}

} // namespace quorvel::test
