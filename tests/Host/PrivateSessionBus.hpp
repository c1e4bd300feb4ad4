#pragma once

// A D-Bus session bus of this test process's own, with HOME and the XDG folders in a
// temporary folder, so that dconf (activated on it) writes there and never into the real
// user's settings. Started on first use and kept until the process exits, because GLib
// remembers the bus connection and the folders for the life of the process.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/TestPaths.hpp"

extern char** environ;

namespace quorvel::test {

class PrivateSessionBus {
public:
    static PrivateSessionBus& instance() {
        static PrivateSessionBus bus;
        return bus;
    }
    const std::string& address() const { return address_; }
    std::filesystem::path configHome() const { return root_.path() / "config"; }

    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    ~PrivateSessionBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    PrivateSessionBus() {
        namespace fs = std::filesystem;
        fs::create_directories(configHome());
        fs::create_directories(root_.path() / "runtime");
        ::chmod((root_.path() / "runtime").c_str(), 0700);
        setenv("HOME", root_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_.path() / "runtime").c_str(), 1);
        unsetenv("GSETTINGS_BACKEND");

        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                         "--print-address=1"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start dbus-daemon");
        }
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    TempDir root_;
    pid_t pid_ = -1;
    std::string address_;
};

} // namespace quorvel::test
