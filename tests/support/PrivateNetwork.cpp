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
