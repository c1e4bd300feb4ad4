#include "support/HeadlessChromium.hpp"

#include <stdexcept>
#include <unistd.h>

#include "support/TestPaths.hpp"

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

} // namespace quorvel::test
