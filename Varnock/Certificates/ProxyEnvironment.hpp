#pragma once

// What a client outside the desktop proxy setting needs to go through the proxy and trust its
// leaves: the variables for terminal programs (`quorvelctl env`, `run`, the panel's lines) and
// the browsers a throwaway profile can be made for (`quorvelctl browser`, the panel's button).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

/// The proxy variables and the trust variables, in the order they are printed.
struct ProxyEnvironment {
    uint16_t port = 0;
    std::filesystem::path rootCertificate;  ///< our root alone (Node's extra CA file)
    std::filesystem::path bundle;           ///< the system's roots plus ours
    std::vector<std::pair<std::string, std::string>> variables;
};

/// The root certificate could not be made ready or read; `path` names the file when known.
class ProxyEnvironmentError : public std::runtime_error {
public:
    ProxyEnvironmentError(const std::string& message, std::string path)
        : std::runtime_error(message), path(std::move(path)) {}
    std::string path;
};

/// The port the proxy listens on by default (the app's and `serve`'s).
inline constexpr uint16_t defaultProxyPort = 9090;

/// Makes sure the root and the tool bundle exist, then builds the variables for a proxy on
/// 127.0.0.1:`port`. Loopback goes through the proxy too unless `excludeLoopback`, since
/// forwarding rules often send other hosts to a local dev server. Throws ProxyEnvironmentError
/// when the root cannot be read, and the certificate authority's errors when it cannot be made.
ProxyEnvironment makeProxyEnvironment(uint16_t port, bool excludeLoopback);

/// Whether something accepts connections on 127.0.0.1:`port` (a short connect attempt).
bool isListening(uint16_t port);

/// `value` quoted for a POSIX shell (single quotes) or for fish.
std::string shellQuoted(const std::string& value, bool fish);

/// The lines that set the variables: `export NAME='value'` or fish's `set -gx NAME 'value'`.
std::string shellLines(const ProxyEnvironment& environment, bool fish);

/// The first of `names` installed as an executable in the usual program folders.
std::optional<std::string> findProgram(const std::vector<std::string>& names);

/// The browsers a throwaway profile can be made for, in order of preference.
inline const std::vector<std::string> throwawayBrowsers = {"chromium", "firefox"};

/// The program that starts `browser` ("chromium" or "firefox"), when one is installed.
std::optional<std::string> browserProgram(const std::string& browser);

} // namespace quorvel
