#pragma once

// The controller's view of the pieces it drives: one run's server, the system proxy, the stored
// configuration, the certificate authority and the command-line tool link. The standard set wraps
// the real implementations; tests wrap those again to inject failures.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {
class BreakpointRegistry;
class ExchangeLog;
}

namespace quorvel {

/// An engine report, reduced to what the controller reads from it.
struct ServerEvent {
    enum class Kind { listening, request, tunnel, interceptedHTTPS, failure, stopped };
    Kind kind = Kind::request;
    /// The bound port of a `listening` event.
    uint16_t port = 0;
};
using ServerEventCallback = std::function<void(ServerEvent)>;

/// The device listener as the panel shows it; empty while it is closed.
struct DeviceListenerReport {
    /// A server runs (with or without the device listener).
    bool serving = false;
    std::optional<uint16_t> port;
    uint64_t refusedConnections = 0;
    struct Device {
        std::string address;
        int64_t secondsAgo = 0;
        uint64_t connections = 0;
    };
    std::vector<Device> devicesLastHour; ///< most recent first
};

/// One run's proxy server. Blocking calls run on the controller's background job only.
class ProxyServerHandle {
public:
    virtual ~ProxyServerHandle() = default;
    /// Binds and starts serving; throws on failure.
    virtual void start() = 0;
    /// Connects to the listener once; throws when nobody answers.
    virtual void verifyLocalServiceReachable() = 0;
    /// The bound port, absent before a successful start.
    virtual std::optional<uint16_t> listenPort() const = 0;
    /// Closes everything; never throws; ends with a `stopped` event.
    virtual void stop() = 0;
    /// Replaces the live configuration (the next request uses it).
    virtual void updateConfiguration(const ProxyConfiguration& configuration) = 0;
    /// The live configuration, as requests read it.
    virtual ProxyConfiguration liveConfiguration() const = 0;
    /// The device listener's state (safe from the UI thread).
    virtual DeviceListenerReport deviceStatus() const { return {}; }
    /// The exchanges breakpoints hold on this server (null for a server without them).
    virtual std::shared_ptr<BreakpointRegistry> breakpoints() const { return nullptr; }
};
using ProxyServerHandlePtr = std::shared_ptr<ProxyServerHandle>;

/// Creates the server of a run; the callback may be called from any thread.
using ProxyServerFactory = std::function<ProxyServerHandlePtr(ProxyConfiguration, ServerEventCallback)>;

/// The desktop's proxy settings. Every call blocks; failures throw.
class SystemProxyHandle {
public:
    virtual ~SystemProxyHandle() = default;
    virtual void apply(uint16_t port) = 0;
    virtual void restore() = 0;
    /// Restores settings an earlier run left pointing at us; true when something was restored.
    virtual bool restoreStaleVarnockIfNeeded(uint16_t port) = 0;
    /// Whether a snapshot of earlier settings is still waiting to be restored.
    virtual bool hasSnapshot() const = 0;
    /// The user's manual proxy recorded when ours was applied (safe from any thread).
    virtual std::optional<UpstreamProxyAddress> previousManualProxy() const { return std::nullopt; }
};

/// The stored configuration shared with the command-line tool.
class ConfigurationHandle {
public:
    virtual ~ConfigurationHandle() = default;
    /// Never fails: missing or unreadable values fall back to defaults.
    virtual ProxyConfiguration load() = 0;
    /// Saves without announcing the change; throws on failure.
    virtual void save(const ProxyConfiguration& configuration) = 0;
    /// Under the edit lock quorvelctl holds for its changes: reads the stored configuration,
    /// passes it to `change` and saves (without announcing) what `change` returns, if anything.
    /// Returns what is stored afterwards. Throws on failure, also what `change` throws.
    virtual ProxyConfiguration saveLocked(
        const std::function<std::optional<ProxyConfiguration>(const ProxyConfiguration& stored)>& change) = 0;
    /// The validated, normalised form; throws with a user-facing message.
    virtual ProxyConfiguration normalized(const ProxyConfiguration& configuration) = 0;
    /// `ProxyConfiguration.default`.
    virtual const ProxyConfiguration& defaultConfiguration() = 0;
};

/// The local root certificate authority and its trust entries.
class CertificateHandle {
public:
    virtual ~CertificateHandle() = default;
    virtual void ensureRootCA() = 0;
    virtual void installLoginKeychainTrust() = 0;
    virtual void installSystemKeychainTrust() = 0;
    virtual void clearGeneratedCertificates() = 0;
    virtual void deleteRootCA() = 0;
    virtual bool isRootCATrustedForSSL() = 0;
    /// What is wrong with the root files (missing half, unreadable, expired, key mismatch);
    /// empty when there is no root or it is sound.
    virtual std::string rootCertificateProblem() = 0;
};

/// The command-line tool link on the user's path.
class CLIHandle {
public:
    virtual ~CLIHandle() = default;
    virtual void install() = 0;
    virtual void uninstall() = 0;
    virtual std::string statusText() = 0;
};

/// Everything the controller is built on.
struct ControllerServices {
    ProxyServerFactory makeServer;
    std::shared_ptr<SystemProxyHandle> systemProxy;
    std::shared_ptr<ConfigurationHandle> configuration;
    std::shared_ptr<CertificateHandle> certificates;
    std::shared_ptr<CLIHandle> cli;
    /// The traffic log every server of the run writes to (null: the panel shows no traffic).
    std::shared_ptr<ExchangeLog> exchangeLog;

    /// The real implementations on the application's defaults domain.
    static ControllerServices standard();
};

} // namespace quorvel
