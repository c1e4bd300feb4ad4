/*
 * Drives networksetup for the SystemProxyBackend calls. Each call builds an argument list,
 * runNetworkSetup runs the tool and returns its checked output, and the static parsers turn that
 * text into service names or a ProxyState. The setters only run the tool and rely on its exit
 * status.
 */
#include "Varnock/Host/NetworkSetupProxyBackend.hpp"

#include <stdexcept>

#include "Varnock/Host/ProcessRunner.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {

// Output that is not UTF-8 counts as empty.
std::string utf8OrEmpty(const std::string& bytes) {
    // Bytes are kept when they are ASCII or come back unchanged after decoding and encoding;
    // otherwise the whole stream is dropped.
    if (text::isASCII(bytes) || text::encodeUTF8(text::decodeUTF8(bytes)) == bytes) return bytes;
    return {};
}

} // namespace

NetworkSetupProxyBackend::NetworkSetupProxyBackend(std::string toolPath) : toolPath_(std::move(toolPath)) {}

std::string NetworkSetupProxyBackend::runNetworkSetup(const std::vector<std::string>& arguments) {
    auto result = ProcessRunner::run(toolPath_, arguments);
    if (!result.launchError.empty()) throw std::runtime_error(result.launchError);
    std::vector<std::string> parts;
    for (const auto& stream : {utf8OrEmpty(result.standardOutput), utf8OrEmpty(result.standardError)}) {
        if (!stream.empty()) parts.push_back(stream);
    }
    std::string output = text::join(parts, "\n");
    // The joined text goes into the error, so a failure message carries what the tool printed.
    if (result.exitStatus != 0) throw SystemProxyError::networkSetupFailed(arguments, output);
    return output;
}

std::vector<std::string> NetworkSetupProxyBackend::parseNetworkServices(const std::string& output) {
    auto lines = text::splitLines(output);
    std::vector<std::string> services;
    // The first line is the tool's header, so output of fewer than two lines yields no services.
    if (lines.size() < 2) return services;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string line = text::trimmed(lines[i]);
        if (line.empty() || line.front() == '*') continue;
        services.push_back(std::move(line));
    }
    return services;
}

ProxyState NetworkSetupProxyBackend::parseProxyState(const std::string& output) {
    ProxyState state;
    for (const auto& line : text::splitLines(output)) {
        auto colon = line.find(':');
        // Lines with no colon, with a leading colon or ending right after one are skipped, so
        // "Server:" leaves the default. Only the first colon splits, so "Server: ::1" gives the
        // value "::1".
        if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) continue;
        std::string key = text::trimmed(std::string_view(line).substr(0, colon));
        std::string value = text::trimmed(std::string_view(line).substr(colon + 1));
        // Only the exact value Yes turns enabled on.
        if (key == "Enabled") state.enabled = value == "Yes";
        else if (key == "Server") state.server = value;
        else if (key == "Port") state.port = value;
    }
    return state;
}

std::vector<std::string> NetworkSetupProxyBackend::networkServices() {
    return parseNetworkServices(runNetworkSetup({"-listallnetworkservices"}));
}

ProxyState NetworkSetupProxyBackend::proxyState(ProxyKind kind, const std::string& service) {
    return parseProxyState(runNetworkSetup({std::string("-get") + proxyKindName(kind), service}));
}

void NetworkSetupProxyBackend::setProxy(ProxyKind kind, const std::string& service, const std::string& server,
                                        const std::string& port) {
    runNetworkSetup({std::string("-set") + proxyKindName(kind), service, server, port});
}

void NetworkSetupProxyBackend::setProxyState(ProxyKind kind, const std::string& service, bool enabled,
                                             const std::optional<std::string>&) {
    // The off mode is not passed to the tool; the state argument is only on or off.
    runNetworkSetup({std::string("-set") + proxyKindName(kind) + "state", service, enabled ? "on" : "off"});
}

} // namespace quorvel
