#pragma once

// The macOS network services, read and changed through /usr/sbin/networksetup.

#include <string>
#include <vector>

#include "Varnock/Host/SystemProxyController.hpp"

namespace quorvel {

/// Runs networksetup with "-listallnetworkservices", "-get…", "-set…" and "-set…state"
/// arguments and parses its output lines.
class NetworkSetupProxyBackend : public SystemProxyBackend {
public:
    explicit NetworkSetupProxyBackend(std::string toolPath = "/usr/sbin/networksetup");

    std::vector<std::string> networkServices() override;
    ProxyState proxyState(ProxyKind kind, const std::string& service) override;
    void setProxy(ProxyKind kind, const std::string& service, const std::string& server,
                  const std::string& port) override;
    void setProxyState(ProxyKind kind, const std::string& service, bool enabled,
                       const std::optional<std::string>& offMode) override;

    /// Runs the tool; returns standard output and standard error (the non-empty ones, joined
    /// by a line feed). Throws networkSetupFailed on a non-zero exit status and
    /// std::runtime_error when the tool cannot be started.
    std::string runNetworkSetup(const std::vector<std::string>& arguments);

    /// The services of "-listallnetworkservices" output: header dropped, disabled ("*") skipped.
    static std::vector<std::string> parseNetworkServices(const std::string& output);
    /// The Enabled/Server/Port lines of "-getwebproxy" output.
    static ProxyState parseProxyState(const std::string& output);

private:
    std::string toolPath_;
};

} // namespace quorvel
