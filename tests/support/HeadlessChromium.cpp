#include "support/HeadlessChromium.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/TestPaths.hpp"

extern char** environ;

namespace quorvel::test {

std::optional<std::string> chromiumPath() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return std::nullopt;
}

ProcessResult runHeadlessChromium(const std::string& url, uint16_t proxyPort, const std::filesystem::path& scratch,
                                  std::chrono::milliseconds virtualTime) {
    auto chromium = chromiumPath();
    if (!chromium) throw std::runtime_error("chromium is not installed");
    std::filesystem::create_directories(scratch / "home");
    // A profile of its own each run: nothing cached or remembered from an earlier load.
    std::string profile = (scratch / "profile-XXXXXX").string();
    if (!::mkdtemp(profile.data())) throw std::runtime_error("mkdtemp failed");
    return ProcessRunner::run(
        "/usr/bin/timeout",
        {"60", *chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile, "--proxy-server=127.0.0.1:" + std::to_string(proxyPort),
         // Loopback destinations bypass proxies unless this says otherwise.
         "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=" + std::to_string(virtualTime.count()),
         "--dump-dom", url},
        {}, {{"HOME", (scratch / "home").string()}});
}

ServeProcess::ServeProcess() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    std::string program = (binDir() / "quorvelctl").string();
    std::vector<std::string> arguments = {program, "serve", "--port", "0"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    output_ = pipe[0];
    if (spawned != 0) {
        pid_ = -1;
        ::close(output_);
        throw std::runtime_error("cannot start quorvelctl serve");
    }
}

ServeProcess::~ServeProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (output_ >= 0) ::close(output_);
}

bool ServeProcess::readLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            events_.push_back(nlohmann::json::parse(pending_.substr(0, end), nullptr, false));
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

std::optional<uint16_t> ServeProcess::awaitListening(std::chrono::milliseconds timeout) {
    const nlohmann::json listening = {{"event", "listening"}};
    if (!awaitEvent(listening, timeout)) return std::nullopt;
    for (const auto& event : events_) {
        if (event.is_object() && event.value("event", "") == "listening" && event.contains("port")) {
            return event["port"].get<uint16_t>();
        }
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
