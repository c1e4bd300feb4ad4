#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::ctl {

/// What a terminal program needs to go through the proxy and trust its leaves: the proxy
/// variables and the trust variables, in the order they are printed.
struct ProxyEnvironment {
    uint16_t port = 0;
    std::filesystem::path rootCertificate;  ///< our root alone (Node's extra CA file)
    std::filesystem::path bundle;           ///< the system's roots plus ours
    std::vector<std::pair<std::string, std::string>> variables;
};

/// The port the proxy listens on by default (the app's and `serve`'s).
inline constexpr uint16_t defaultProxyPort = 9090;

/// Makes sure the root and the tool bundle exist, then builds the variables for a proxy on
/// 127.0.0.1:`port`. Loopback goes through the proxy too unless `excludeLoopback`, since
/// forwarding rules often send other hosts to a local dev server.
ProxyEnvironment makeProxyEnvironment(uint16_t port, bool excludeLoopback);

/// Whether something accepts connections on 127.0.0.1:`port` (a short connect attempt).
bool isListening(uint16_t port);

/// `value` quoted for a POSIX shell (single quotes) or for fish.
std::string shellQuoted(const std::string& value, bool fish);

/// The lines that set the variables: `export NAME='value'` or fish's `set -gx NAME 'value'`.
std::string shellLines(const ProxyEnvironment& environment, bool fish);

/// The name the proxy will know a command by: the file name of the executable it runs (for a
/// script, its interpreter's), found through PATH with links followed; nothing when not found.
std::optional<std::string> executableNameOf(const std::string& command);

/// One line saying that the rules will not apply to `name` under the stored application
/// selection, with the command that adds it; nothing when they apply.
std::optional<std::string> selectionNotice(const std::string& name);

} // namespace quorvel::ctl
