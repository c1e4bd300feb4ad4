#include "support/PrivateSessionBus.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::test {

PrivateSessionBus::PrivateSessionBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string listen = "--address=unix:path=" + (dir_.path() / "bus").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", listen.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The daemon prints its address once it listens.
    char c;
    while (true) {
        ssize_t n = ::read(out[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        address_ += c;
    }
    ::close(out[0]);
    if (address_.empty()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("dbus-daemon did not start");
    }
}

PrivateSessionBus::~PrivateSessionBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

ScopedSessionBusAddress::ScopedSessionBusAddress(const std::string& address) {
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) { old_ = v; had_ = true; }
    if (address.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

ScopedSessionBusAddress::~ScopedSessionBusAddress() {
    if (had_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace quorvel::test
