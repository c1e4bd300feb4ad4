// A small, fast HTTP origin for the proxy load script (not a Google Benchmark): one epoll
// loop per thread on a shared SO_REUSEPORT port. "GET /" answers 13 bytes; "GET /bytes/N"
// streams N bytes; a request with a Content-Length body (an upload) is read and dropped, then
// answered like "GET /". "Connection: close" closes after the answer, otherwise the connection is
// kept. Usage: ProxyLoadOrigin [port] [threads]; prints the bound port on the first line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// The 13-byte body "hello, world\n" matches its Content-Length of 13; the variant below differs
// only by the added "Connection: close" header.
constexpr char smallAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nhello, world\n";
constexpr char smallAnswerClose[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\nhello, world\n";
// Streamed bodies are sent from this read-only 256 KiB block of 'x'; one send takes at most its
// size, so "/bytes/1048576" needs at least four sends.
std::string fillBuffer(256 * 1024, 'x');

// Per-client state in one thread's map; at most one answer is in flight, because new input is
// parsed only once pendingHead and remaining are both empty.
struct Connection {
    std::string input;
    // Head bytes (or the whole small answer) not yet sent; pump sends them before any body bytes.
    std::string pendingHead;
    unsigned long long remaining = 0; // body bytes still to stream
    unsigned long long discard = 0;   // request body bytes still to drop
    // Taken from the most recently parsed request head.
    bool closeAfter = false;
};

// Binds to loopback only; SO_REUSEPORT lets each worker bind its own listener to the same port so
// the kernel spreads connections across threads, and port 0 picks a free port. A failed bind exits
// the process.
int listenOn(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    ::listen(fd, 4096);
    return fd;
}

// Reads back the port the kernel chose, which matters when 0 was requested.
uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Writes what it can; returns false when the connection is finished or broken.
bool pump(int fd, Connection& c) {
    // A partial send erases only the sent prefix; EAGAIN returns true and leaves the rest for the
    // next EPOLLOUT, while any other send error returns false.
    while (!c.pendingHead.empty()) {
        ssize_t n = ::send(fd, c.pendingHead.data(), c.pendingHead.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN;
        c.pendingHead.erase(0, size_t(n));
    }
    while (c.remaining > 0) {
        // Each chunk starts at the buffer's start, which is fine because every byte is 'x'.
        size_t chunk = size_t(std::min<unsigned long long>(c.remaining, fillBuffer.size()));
        ssize_t n = ::send(fd, fillBuffer.data(), chunk, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN;
        c.remaining -= size_t(n);
    }
    // An answer still waiting for its request body keeps the connection.
    return !c.closeAfter || c.discard > 0;
}

// Never returns. Client sockets are edge-triggered, so every readiness must be drained until
// EAGAIN, which is why accept, recv and send all run in loops.
void serve(int listener) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, Connection> connections;
    std::vector<epoll_event> events(256);
    // Shared by all connections of this thread; it holds data only during one recv loop.
    char buffer[16384];
    // Erasing before close means a descriptor number the kernel reuses on a later accept gets a
    // fresh Connection.
    auto finish = [&](int fd) {
        connections.erase(fd);
        ::close(fd);
    };
    for (;;) {
        int ready = epoll_wait(epoll, events.data(), int(events.size()), -1);
        for (int i = 0; i < ready; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                // Accepts until accept4 fails (EAGAIN once the queue is empty), taking every
                // queued connection on one wakeup.
                for (;;) {
                    int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    int one = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    connections[client];
                    epoll_event clientEvent{};
                    // EPOLLOUT is registered from the start; being edge-triggered, it reports only
                    // when the socket becomes writable again after a blocked send.
                    clientEvent.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
                    clientEvent.data.fd = client;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &clientEvent);
                }
                continue;
            }
            auto found = connections.find(fd);
            // Skips events for descriptors that have no entry in the map.
            if (found == connections.end()) continue;
            Connection& c = found->second;
            bool alive = true;
            if (events[i].events & EPOLLIN) {
                for (;;) {
                    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        c.input.append(buffer, size_t(n));
                        continue;
                    }
                    // The peer has finished sending: the connection stays only while an answer is
                    // still going out.
                    if (n == 0) alive = c.remaining > 0 || !c.pendingHead.empty();
                    else if (errno != EAGAIN) alive = false;
                    break;
                }
                size_t end;
                // Parsing waits while an answer is unfinished, so pipelined requests stay in input
                // until the earlier answer is fully sent.
                while (alive && c.pendingHead.empty() && c.remaining == 0) {
                    // Body bytes are dropped as they arrive. With Content-Length: 1000 and 600
                    // bytes read, discard becomes 400 and the loop breaks to wait; when discard
                    // reaches 0, the small answer is queued.
                    if (c.discard > 0) {
                        size_t take = size_t(std::min<unsigned long long>(c.discard, c.input.size()));
                        c.input.erase(0, take);
                        c.discard -= take;
                        if (c.discard > 0) break;
                        c.pendingHead = c.closeAfter ? smallAnswerClose : smallAnswer;
                        alive = pump(fd, c);
                        continue;
                    }
                    if ((end = c.input.find("\r\n\r\n")) == std::string::npos) break;
                    std::string head = c.input.substr(0, end);
                    c.input.erase(0, end + 4);
                    // The first letter is left out so both "Connection" and "connection" match.
                    c.closeAfter = head.find("onnection: close") != std::string::npos ||
                                   head.find("onnection: Close") != std::string::npos;
                    // "ontent-Length: " is 15 characters, hence the +15; strtoull stops at the
                    // "\r" that ends the value.
                    size_t length = head.find("ontent-Length: ");
                    if (length == std::string::npos) length = head.find("ontent-length: ");
                    if (length != std::string::npos) {
                        c.discard = std::strtoull(head.c_str() + length + 15, nullptr, 10);
                        // A request with a body is always answered with the small answer, whatever
                        // its path; a Content-Length of 0 falls through to path handling.
                        if (c.discard > 0) continue;
                    }
                    // The path lies between the first two spaces: "GET /bytes/1048576 HTTP/1.1"
                    // gives "/bytes/1048576", so remaining becomes 1048576.
                    size_t pathStart = head.find(' ') + 1;
                    std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
                    if (size_t at = path.find("/bytes/"); at != std::string::npos) {
                        // "/bytes/" is 7 characters; a non-numeric count gives 0, which produces
                        // Content-Length: 0 and an empty body.
                        c.remaining = std::strtoull(path.c_str() + at + 7, nullptr, 10);
                        c.pendingHead = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                        std::to_string(c.remaining) + "\r\n\r\n";
                    } else {
                        c.pendingHead = c.closeAfter ? smallAnswerClose : smallAnswer;
                    }
                    // Returns false once a "Connection: close" answer is fully sent, which ends
                    // the connection.
                    alive = pump(fd, c);
                }
            }
            // Continues an answer that an earlier send left unfinished.
            if (alive && (events[i].events & EPOLLOUT)) alive = pump(fd, c);
            // An error or hangup ends the connection even in the middle of an answer.
            if (alive && (events[i].events & (EPOLLERR | EPOLLHUP))) alive = false;
            if (!alive) finish(fd);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // With no arguments, the port is 0 (free port) and one thread serves; a thread count of 0 also
    // leaves only the main thread.
    uint16_t port = argc > 1 ? uint16_t(std::atoi(argv[1])) : 0;
    unsigned threads = argc > 2 ? unsigned(std::atoi(argv[2])) : 1;
    int first = listenOn(port);
    port = boundPort(first);
    // Printed once the first listener is already listening, so connections made right away are
    // queued.
    std::printf("%u\n", port);
    std::fflush(stdout);
    std::vector<std::thread> workers;
    // Each extra thread owns its own listener on the real port; the main thread serves the first,
    // and serve never returns, so the workers are never joined.
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([port] { serve(listenOn(port)); });
    serve(first);
}
