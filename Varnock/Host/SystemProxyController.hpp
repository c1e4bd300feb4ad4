#pragma once

// Points the desktop's web and secure web proxy settings at the local proxy and puts the
// user's own settings back afterwards, even after a crash.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VarnockCore/UpstreamSettings.hpp"

namespace quorvel {

class QuorvelDefaults;

/// The two settings of a network service: "webproxy" and "securewebproxy".
enum class ProxyKind { webProxy, secureWebProxy };

/// "webproxy" or "securewebproxy", as the networksetup options spell them.
const char* proxyKindName(ProxyKind kind);

/// One proxy setting of one service.
struct ProxyState {
    bool enabled = false;
    std::string server;
    /// As the system prints it (decimal text; may be empty).
    std::string port;
    /// The desktop's own proxy mode when the setting is off ("none", "auto" on GNOME; KDE's
    /// ProxyType number), so that restoring puts exactly that mode back. Absent on macOS.
    std::optional<std::string> mode;

    friend bool operator==(const ProxyState&, const ProxyState&) = default;
};

/// Both settings of one service, as found before the first apply.
struct ServiceSnapshot {
    ProxyState webProxy;
    ProxyState secureWebProxy;
    friend bool operator==(const ServiceSnapshot&, const ServiceSnapshot&) = default;
};

using SystemProxySnapshot = std::map<std::string, ServiceSnapshot>;

/// {"service": {"webProxy": {"enabled","server","port"[,"mode"]}, "secureWebProxy": {…}}}
nlohmann::json snapshotToJSON(const SystemProxySnapshot& snapshot);
/// Decodes the stored form; nothing when any required key is missing or mistyped.
std::optional<SystemProxySnapshot> snapshotFromJSON(const nlohmann::json& value);

/// The manual proxy the user had before ours: the first service's web proxy when it was on
/// with a server and port, else its secure web proxy; nothing when neither was.
std::optional<UpstreamProxyAddress> previousManualProxy(const SystemProxySnapshot& snapshot);
/// The same from the snapshot stored in `defaults` (nothing while ours is not applied).
std::optional<UpstreamProxyAddress> previousManualProxy(const QuorvelDefaults& defaults);

/// A failure of the system proxy settings; `what()` is the user-facing description.
class SystemProxyError : public std::runtime_error {
public:
    enum class Kind {
        /// networksetup exited non-zero (macOS).
        networkSetupFailed,
        /// No enabled network service.
        noNetworkServices,
        /// A desktop setting could not be written, or did not read back as written (Linux).
        settingNotApplied,
    };

    static SystemProxyError networkSetupFailed(std::vector<std::string> arguments, std::string output);
    static SystemProxyError noNetworkServices();
    static SystemProxyError settingNotApplied(std::string setting, std::string reason);

    Kind kind() const { return kind_; }
    /// The tool's arguments, or the setting that failed as one element.
    const std::vector<std::string>& arguments() const { return arguments_; }
    const std::string& output() const { return output_; }

private:
    SystemProxyError(Kind kind, std::string description, std::vector<std::string> arguments, std::string output);
    Kind kind_;
    std::vector<std::string> arguments_;
    std::string output_;
};

/// Where the settings live: networksetup's network services on macOS, the desktop's proxy
/// settings (GNOME, KDE) on Linux. Each operation blocks until the change has taken.
class SystemProxyBackend {
public:
    virtual ~SystemProxyBackend() = default;
    /// The enabled network services, in a stable order.
    virtual std::vector<std::string> networkServices() = 0;
    virtual ProxyState proxyState(ProxyKind kind, const std::string& service) = 0;
    /// Sets server and port without switching the setting on or off.
    virtual void setProxy(ProxyKind kind, const std::string& service, const std::string& server,
                          const std::string& port) = 0;
    /// Switches the setting on, or off (back to `offMode` where the desktop has modes).
    virtual void setProxyState(ProxyKind kind, const std::string& service, bool enabled,
                               const std::optional<std::string>& offMode) = 0;
    /// Puts one recorded setting back: server and port when both are known, then on or off.
    virtual void restoreProxyState(ProxyKind kind, const std::string& service, const ProxyState& state);
    /// Points both settings of `service` at server:port and switches them on or off (back to
    /// the recorded modes). Backends keeping both in one file override it to write that once.
    virtual void applyService(const std::string& service, const std::string& server, const std::string& port,
                              bool enabled, const ServiceSnapshot& recorded);
    /// Puts both recorded settings of `service` back, web proxy first.
    virtual void restoreService(const std::string& service, const ServiceSnapshot& recorded);
};

/// The backend of this platform: the desktop's proxy settings on Linux.
std::unique_ptr<SystemProxyBackend> makeSystemProxyBackend();

/// Applies and restores the system proxy with a snapshot persisted under
/// "systemProxySnapshot" and "systemProxyAppliedPort", so that the next launch can undo what a
/// killed process left behind. Every operation starts from the stored snapshot, so several
/// controllers (the app's and quorvelctl's) share one record. Calls must not overlap; each blocks until the settings changed.
class SystemProxyController {
public:
    static constexpr const char* snapshotKey = "systemProxySnapshot";
    static constexpr const char* appliedPortKey = "systemProxyAppliedPort";

    /// Loads the stored snapshot and applied port from `defaults`.
    SystemProxyController(std::shared_ptr<QuorvelDefaults> defaults, std::unique_ptr<SystemProxyBackend> backend);
    explicit SystemProxyController(std::shared_ptr<QuorvelDefaults> defaults);
    SystemProxyController(const SystemProxyController&) = delete;
    SystemProxyController& operator=(const SystemProxyController&) = delete;

    /// Points every enabled service at 127.0.0.1:port. The first apply records the user's
    /// settings; later applies only change the port.
    void apply(uint16_t port);
    /// Puts the recorded settings back and forgets them; a failure keeps them for a retry.
    void restore();
    /// Launch-time clean-up: undoes settings that still point at the proxy (at the applied
    /// port or `port`); true when it found some.
    bool restoreStaleVarnockIfNeeded(uint16_t port);

    /// Re-reads the stored snapshot and applied port (apply, restore and the clean-up do it first).
    void reloadSnapshot();

    const SystemProxySnapshot& snapshot() const { return snapshot_; }
    std::optional<uint16_t> appliedPort() const { return appliedPort_; }
    SystemProxyBackend& backend() { return *backend_; }

    static SystemProxySnapshot loadSnapshot(const QuorvelDefaults& defaults);

private:
    void saveSnapshot();
    void setProxyEnabled(bool enabled, uint16_t port);
    std::vector<uint16_t> staleProxyPorts(uint16_t fallbackPort) const;

    std::shared_ptr<QuorvelDefaults> defaults_;
    std::unique_ptr<SystemProxyBackend> backend_;
    SystemProxySnapshot snapshot_;
    std::optional<uint16_t> appliedPort_;
};

} // namespace quorvel
