#pragma once

// A D-Bus session bus of this test process's own, with HOME and the XDG folders in a
// temporary folder, so that dconf (activated on it) writes there and never into the real
// user's settings. Started on first use and kept until the process exits, because GLib
// remembers the bus connection and the folders for the life of the process.

#include <csignal>
#include <fcntl.h>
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

class DconfSessionBus {
public:
    static DconfSessionBus& instance() {
        static DconfSessionBus* bus = new DconfSessionBus;  // lives until the process ends
        return *bus;
    }
    const std::string& address() const { return address_; }
    std::filesystem::path configHome() const { return root_ / "config"; }

    DconfSessionBus(const DconfSessionBus&) = delete;
    DconfSessionBus& operator=(const DconfSessionBus&) = delete;

private:
    // dconf raises SIGTERM in a process whose bus closes under it, so the bus must outlive this
    // process: a watchdog shell stops it (and removes the folder) once our end of its standard
    // input closes, which happens when the process exits.
    DconfSessionBus() {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "quorvel-bus-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        fs::create_directories(configHome());
        fs::create_directories(root_ / "runtime");
        ::chmod((root_ / "runtime").c_str(), 0700);
        setenv("HOME", root_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        unsetenv("GSETTINGS_BACKEND");

        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {
            "/bin/sh", "-c",
            "/usr/bin/dbus-daemon --session --nofork --nopidfile --print-address=1 & bus=$!; "
            "cat >/dev/null; kill $bus; wait $bus; rm -rf \"$0\"",
            root_.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        if (rc != 0) throw std::runtime_error("cannot start dbus-daemon");
        // in[1] stays open (close-on-exec) for the life of the process.
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    std::filesystem::path root_;
    std::string address_;
};

} // namespace quorvel::test
