#include "support/PrivateNetwork.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quorvel::test {

namespace {

bool writeTo(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return bool(file);
}

} // namespace

std::string allowPrivilegedLoopbackPorts() {
    if (::geteuid() == 0) return {};
    static std::string outcome = [] {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("cannot enter a private network namespace: ") + std::strerror(errno);
        if (!writeTo("/proc/self/setgroups", "deny") || !writeTo("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeTo("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("cannot map this user into the namespace");
        // A new network namespace starts with its loopback interface down.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP;
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0) ::close(fd);
        return up ? std::string() : std::string("cannot bring the namespace's loopback up: ") + std::strerror(errno);
    }();
    return outcome;
}

RefusingAddress::RefusingAddress(const std::string& address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        error_ = "cannot bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
}

RefusingAddress::~RefusingAddress() {
    if (fd_ >= 0) ::close(fd_);
}

} // namespace quorvel::test

#include <sys/syscall.h>
#include <sys/time.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvel::test {

struct DeviceNetwork::Thread {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> work;
    std::thread thread;

    void loop() {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return !work.empty(); });
                next = std::move(work.front());
                work.pop_front();
            }
            next();
        }
    }
    void run(const std::function<void()>& task) {
        std::mutex doneLock;
        std::condition_variable doneChanged;
        bool done = false;
        {
            std::lock_guard guard(lock);
            work.push_back([&] {
                task();
                std::lock_guard doneGuard(doneLock);
                done = true;
                doneChanged.notify_all();
            });
        }
        changed.notify_all();
        std::unique_lock doneGuard(doneLock);
        doneChanged.wait(doneGuard, [&] { return done; });
    }
};

namespace {

std::string shell(const std::string& command) {
    const std::string quiet = "(" + command + ") >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0 ? std::string() : "failed: " + command;
}

} // namespace

DeviceNetwork* DeviceNetwork::shared(std::string& why) {
    static std::string failure;
    static DeviceNetwork* network = [] () -> DeviceNetwork* {
        if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) {
            failure = "the ip command (iproute2) is missing";
            return nullptr;
        }
        if (::geteuid() == 0) {
            // Root would otherwise change the machine's own network: this thread (and every
            // thread and command it starts from now on) moves to a namespace of its own.
            if (::unshare(CLONE_NEWNET) != 0) {
                failure = std::string("cannot make a private network namespace: ") + std::strerror(errno);
                return nullptr;
            }
            if (!(failure = shell("ip link set lo up")).empty()) return nullptr;
        } else if (auto problem = allowPrivilegedLoopbackPorts(); !problem.empty()) {
            failure = problem;
            return nullptr;
        }
        auto* made = new DeviceNetwork;
        made->thread_ = std::make_shared<Thread>();
        made->thread_->thread = std::thread([thread = made->thread_] { thread->loop(); });
        made->thread_->thread.detach();
        const pid_t host = ::getpid();
        made->run([&] {
            // This thread alone moves to a network namespace of its own; commands it starts inherit it.
            if (::unshare(CLONE_NEWNET) != 0) {
                failure = std::string("cannot make a second network namespace: ") + std::strerror(errno);
                return;
            }
            failure = shell("ip link set lo up && ip link add qv1 type veth peer name qv0 netns " + std::to_string(host) +
                            " && ip addr add 10.77.0.2/24 dev qv1 && ip addr add 10.88.0.2/24 dev qv1"
                            " && ip -6 addr add fd77::2/64 dev qv1 nodad && ip link set qv1 up");
        });
        if (failure.empty())
            failure = shell("ip addr add 10.77.0.1/24 dev qv0 && ip addr add 10.88.0.1/24 dev qv0"
                            " && ip -6 addr add fd77::1/64 dev qv0 nodad && ip link set qv0 up");
        if (!failure.empty()) return nullptr;
        // The link comes up a moment later; wait (bounded) until a connection can cross it.
        for (int attempt = 0; attempt < 100; ++attempt) {
            int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in where{};
            where.sin_family = AF_INET;
            ::inet_pton(AF_INET, "10.77.0.1", &where.sin_addr);
            ::bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof where);
            ::listen(probe, 1);
            socklen_t length = sizeof where;
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&where), &length);
            int client = made->connect("10.77.0.2", "10.77.0.1", ntohs(where.sin_port));
            ::close(probe);
            if (client >= 0) {
                ::close(client);
                return made;
            }
            ::usleep(50 * 1000);
        }
        failure = "the veth link did not come up";
        return nullptr;
    }();
    why = failure;
    return network;
}

void DeviceNetwork::run(const std::function<void()>& work) { thread_->run(work); }

int DeviceNetwork::connect(const std::string& source, const std::string& destination, uint16_t port) {
    const bool v6 = destination.find(':') != std::string::npos;
    int fd = -1;
    run([&] { fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) return -1;
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool ok = false;
    if (v6) {
        sockaddr_in6 from{}, to{};
        from.sin6_family = to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        ok = ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) == 1 &&
             ::inet_pton(AF_INET6, destination.c_str(), &to.sin6_addr) == 1 &&
             ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
             ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    } else {
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ok = ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
             ::inet_pton(AF_INET, destination.c_str(), &to.sin_addr) == 1 &&
             ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
             ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace quorvel::test
