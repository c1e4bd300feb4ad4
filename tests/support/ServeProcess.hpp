#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::test {

/// `quorvelctl serve` as a child process, its standard output read line by line with a
/// deadline on every wait, so a fault fails the test instead of hanging it. Stopped (SIGTERM,
/// then SIGKILL) and reaped on destruction, whatever the test asserted before.
class ServeProcess {
public:
    /// `serve --port 0` on this process's environment.
    ServeProcess();
    /// `serve` with `arguments`, on this process's environment with `environment` laid over it
    /// (the child gets its own copy: nothing is changed in this process), and with
    /// `descriptorLimit` (soft, hard) as its RLIMIT_NOFILE when given.
    explicit ServeProcess(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {},
                          std::optional<std::pair<rlim_t, rlim_t>> descriptorLimit = std::nullopt);
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    /// The next line not yet returned (without its line feed); absent when serve ended or said
    /// nothing in time.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    /// The next line parsed as JSON; a `null` value when there was none (or it was not JSON).
    nlohmann::json nextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    /// The port of the "listening" event; absent when serve stopped or said nothing in time.
    std::optional<uint16_t> awaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    /// Waits for an event with these fields (all of them equal), among every line read so far
    /// and those still to come; false on timeout.
    bool awaitEvent(const nlohmann::json& fields, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Every line read so far, parsed (`discarded` values for lines that are not JSON).
    const std::vector<nlohmann::json>& events() const { return events_; }

    void signal(int number);
    /// The child's process id; -1 once it was reaped.
    pid_t pid() const { return pid_; }
    /// The exit status (128 + the signal when one ended it); absent when the child did not end
    /// within `timeout`, in which case it is killed.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    /// Reads at most one more line before `deadline`; false when none came.
    bool readLine(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::vector<nlohmann::json> events_;
    size_t nextUnread_ = 0;
};

} // namespace quorvel::test
