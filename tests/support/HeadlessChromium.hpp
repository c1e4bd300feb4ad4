#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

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

} // namespace quorvel::test
