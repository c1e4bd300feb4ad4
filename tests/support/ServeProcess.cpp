#include "support/ServeProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/TestPaths.hpp"

extern char** environ;

namespace quorvel::test {

ServeProcess::ServeProcess() : ServeProcess({"--port", "0"}) {}

ServeProcess::ServeProcess(std::vector<std::string> arguments, std::map<std::string, std::string> environment,
                           std::optional<std::pair<rlim_t, rlim_t>> descriptorLimit) {
    // The environment is built here, before spawning: nothing may allocate or call setenv in a
    // child of a threaded process.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string variable = *entry;
        if (environment.count(variable.substr(0, variable.find('=')))) continue;
        variables.push_back(std::move(variable));
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::string program = (binDir() / "quorvelctl").string();
    arguments.insert(arguments.begin(), {program, "serve"});
    if (descriptorLimit) {
        // A shell sets the limits and becomes serve (same process id): the soft one first, as
        // the hard one may not go below it.
        program = "/bin/sh";
        arguments.insert(arguments.begin(), {program, "-c",
                                             "ulimit -S -n " + std::to_string(descriptorLimit->first) + " && ulimit -H -n " +
                                                 std::to_string(descriptorLimit->second) + " && exec \"$0\" \"$@\""});
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    output_ = pipe[0];
    if (spawned != 0) {
        pid_ = -1;
        ::close(output_);
        throw std::runtime_error("cannot start quorvelctl serve: " + std::string(std::strerror(spawned)));
    }
}

ServeProcess::~ServeProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        wait();
    }
    if (output_ >= 0) ::close(output_);
}

void ServeProcess::signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

std::optional<int> ServeProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pid_t reaped;
    while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (reaped < 0) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ServeProcess::readLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            lines_.push_back(pending_.substr(0, end));
            events_.push_back(nlohmann::json::parse(lines_.back(), nullptr, false));
            pending_.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{output_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
        char buffer[4096];
        ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got <= 0) return false;  // serve ended
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> ServeProcess::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (nextUnread_ == lines_.size() && !readLine(deadline)) return std::nullopt;
    return lines_[nextUnread_++];
}

nlohmann::json ServeProcess::nextEvent(std::chrono::milliseconds timeout) {
    auto line = nextLine(timeout);
    if (!line) return nullptr;
    auto event = nlohmann::json::parse(*line, nullptr, false);
    return event.is_discarded() ? nlohmann::json(nullptr) : event;
}

std::optional<uint16_t> ServeProcess::awaitListening(std::chrono::milliseconds timeout) {
    if (!awaitEvent({{"event", "listening"}}, timeout)) return std::nullopt;
    for (const auto& event : events_) {
        if (event.is_object() && event.value("event", "") == "listening" && event.contains("port"))
            return event["port"].get<uint16_t>();
    }
    return std::nullopt;
}

bool ServeProcess::awaitEvent(const nlohmann::json& fields, std::chrono::milliseconds timeout) {
    auto matches = [&](const nlohmann::json& event) {
        if (!event.is_object()) return false;
        for (const auto& [key, value] : fields.items()) {
            if (!event.contains(key) || event[key] != value) return false;
        }
        return true;
    };
    for (const auto& event : events_) {
        if (matches(event)) return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readLine(deadline)) {
        if (matches(events_.back())) return true;
    }
    return false;
}

} // namespace quorvel::test
