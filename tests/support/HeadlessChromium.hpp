#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "Varnock/Host/ProcessRunner.hpp"

namespace quorvel::test {

/// The Chromium binary, when installed.
std::optional<std::string> chromiumPath();

/// Loads `url` in headless Chromium through the proxy on 127.0.0.1:`proxyPort`, loopback
/// traffic included, with a fresh profile and HOME under `scratch` and every background
/// service off, so nothing leaves the machine. Standard output holds the page's DOM after
/// `virtualTime` of page time. Stopped after a minute at the latest.
ProcessResult runHeadlessChromium(const std::string& url, uint16_t proxyPort, const std::filesystem::path& scratch,
                                  std::chrono::milliseconds virtualTime = std::chrono::seconds(5));

/// `quorvelctl serve --port 0` on this process's environment, its event lines read as they
/// come; stopped (SIGTERM, then SIGKILL) on destruction.
class ServeProcess {
public:
    ServeProcess();
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    /// The port of the "listening" event; absent when serve stopped or said nothing in time.
    std::optional<uint16_t> awaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    /// Waits for an event with these fields (all of them equal); false on timeout.
    bool awaitEvent(const nlohmann::json& fields, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Every event line read so far.
    const std::vector<nlohmann::json>& events() const { return events_; }

private:
    /// Reads at most one more line before `deadline`; false when none came.
    bool readLine(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::vector<nlohmann::json> events_;
};

} // namespace quorvel::test
