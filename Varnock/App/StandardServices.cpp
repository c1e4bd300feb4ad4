// The real implementations behind the controller's services.
#include "Varnock/App/ControllerServices.hpp"

#include <mutex>
#include <stdexcept>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Certificates/RootCertificateCheck.hpp"
#include "Varnock/Host/CLIInstaller.hpp"
#include "Varnock/Host/SystemProxyController.hpp"
#include "Varnock/ProxyServer/ExchangeLogBus.hpp"
#include "Varnock/ProxyServer/ProxyServer.hpp"
#include "VarnockCore/QuorvelAIManifest.hpp"
#include "VarnockCore/QuorvelConfigurationMerge.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/QuorvelNotifications.hpp"

namespace quorvel {

namespace {

// Maps the engine's event kinds onto the controller's. WebSocket events reach the controller as
// request events. The final return yields failure for any value outside the listed enumerators.
ServerEvent::Kind eventKind(ProxyEvent::Kind kind) {
    switch (kind) {
    case ProxyEvent::Kind::listening: return ServerEvent::Kind::listening;
    case ProxyEvent::Kind::request: return ServerEvent::Kind::request;
    case ProxyEvent::Kind::tunnel: return ServerEvent::Kind::tunnel;
    case ProxyEvent::Kind::interceptedHTTPS: return ServerEvent::Kind::interceptedHTTPS;
    case ProxyEvent::Kind::websocket: return ServerEvent::Kind::request;
    case ProxyEvent::Kind::failure: return ServerEvent::Kind::failure;
    case ProxyEvent::Kind::stopped: return ServerEvent::Kind::stopped;
    }
    return ServerEvent::Kind::failure;
}

// Wraps one ProxyServer. Each engine event is reduced to its kind and port and passed to the
// controller's callback. The exchange log is passed in rather than created here, so it can outlive
// this server.
class EngineServer : public ProxyServerHandle {
public:
    EngineServer(ProxyConfiguration configuration, ServerEventCallback onEvent, std::shared_ptr<ExchangeLog> log)
        : server_(std::move(configuration), [onEvent = std::move(onEvent)](const ProxyEvent& event) {
              onEvent(ServerEvent{eventKind(event.kind), event.port});
          }) {
        // With a null log, setExchangeLog is not called.
        if (log) server_.setExchangeLog(std::move(log));
    }
    void start() override {
        server_.start();
        // `quorvelctl log` reads the log over the session bus; the proxy serves without it.
        std::string problem;
        // Started after the server so that listenPort can be read, with 0 passed when no port is
        // reported. The problem text filled in by start is not read here.
        logService_ = ExchangeLogBusService::start(server_.exchangeLog(), server_.listenPort().value_or(0),
                                                   QuorvelAIManifest::toolVersion(), problem, server_.sharedBreakpoints());
    }
    void verifyLocalServiceReachable() override { server_.verifyLocalServiceReachable(); }
    std::optional<uint16_t> listenPort() const override { return server_.listenPort(); }
    void stop() override {
        // The server first: no loop thread may still be in the log's observers when the bus
        // service goes.
        server_.stop();
        // Resetting the pointer also works when start never ran or produced no service.
        logService_.reset();
    }
    void updateConfiguration(const ProxyConfiguration& configuration) override {
        // The store takes the new configuration before the device setting is reapplied from it.
        // Any std::exception from applyDeviceSetting is swallowed, so this call does not throw
        // from that step.
        server_.configurationStore().update(configuration);
        try {
            server_.applyDeviceSetting();
        } catch (const std::exception&) {
            // Reported by the server's failure event; the loopback proxy serves on.
        }
    }
    ProxyConfiguration liveConfiguration() const override {
        // configurationStore() is reached through a const_cast because this override is const.
        return const_cast<ProxyServer&>(server_).configurationStore().snapshot();
    }
    DeviceListenerReport deviceStatus() const override {
        // Each device's lastSeen is subtracted from a single steady_clock reading, so all devices
        // share the same "now". For example, a device last seen 90.7 s ago reports 90, since
        // duration_cast truncates. The report's first field is always true here.
        const auto status = server_.deviceStatus();
        DeviceListenerReport report{true, status.port, status.refusedConnections, {}};
        const auto now = std::chrono::steady_clock::now();
        for (const auto& device : status.devicesLastHour)
            report.devicesLastHour.push_back(
                {device.address,
                 std::chrono::duration_cast<std::chrono::seconds>(now - device.lastSeen).count(),
                 device.connections});
        return report;
    }
    std::shared_ptr<BreakpointRegistry> breakpoints() const override { return server_.sharedBreakpoints(); }

private:
    // Destroyed after the server, which stops first.
    std::unique_ptr<ExchangeLogBusService> logService_;
    ProxyServer server_;
};

class DesktopSystemProxy : public SystemProxyHandle {
public:
    // The defaults are shared between this object and the controller. apply, restore and the stale
    // check go straight to SystemProxyController.
    explicit DesktopSystemProxy(std::shared_ptr<QuorvelDefaults> defaults) : defaults_(defaults), controller_(defaults) {}
    void apply(uint16_t port) override { controller_.apply(port); }
    void restore() override { controller_.restore(); }
    bool restoreStaleVarnockIfNeeded(uint16_t port) override { return controller_.restoreStaleVarnockIfNeeded(port); }
    // A snapshot counts as present when the controller's snapshot is non-empty.
    bool hasSnapshot() const override { return !controller_.snapshot().empty(); }
    // Read from the stored record, not the controller, which the start job may be changing.
    std::optional<UpstreamProxyAddress> previousManualProxy() const override {
        return quorvel::previousManualProxy(*defaults_);
    }

private:
    std::shared_ptr<QuorvelDefaults> defaults_;
    SystemProxyController controller_;
};

// Every repository call is made while holding lock_, so load, save and saveLocked from different
// threads run one at a time.
class StoredConfiguration : public ConfigurationHandle {
public:
    explicit StoredConfiguration(std::shared_ptr<QuorvelDefaults> defaults)
        : repository_(std::move(defaults), QuorvelNotificationCenter::distributedCenter()) {}
    ProxyConfiguration load() override {
        std::lock_guard guard(lock_);
        return repository_.loadConfiguration();
    }
    void save(const ProxyConfiguration& configuration) override {
        std::lock_guard guard(lock_);
        repository_.saveConfiguration(configuration, false);
    }
    // On top of the in-process mutex, saveLocked holds a QuorvelConfigurationEditLock on the
    // defaults file for the whole read-change-write.
    ProxyConfiguration saveLocked(
        const std::function<std::optional<ProxyConfiguration>(const ProxyConfiguration&)>& change) override {
        std::lock_guard guard(lock_);  // the repository is used from one thread at a time
        QuorvelConfigurationEditLock editLock(repository_.defaults()->file());
        // change receives the currently stored configuration. Returning nullopt skips the save.
        // Either way the configuration is loaded again and returned, so the caller gets what is
        // stored afterwards.
        if (std::optional<ProxyConfiguration> next = change(repository_.loadConfiguration()))
            repository_.saveConfiguration(*next, false);
        return repository_.loadConfiguration();
    }
    ProxyConfiguration normalized(const ProxyConfiguration& configuration) override {
        // Stateless and independent of the repository, so no lock is taken.
        return QuorvelConfigurationValidator::normalizedConfiguration(configuration);
    }
    const ProxyConfiguration& defaultConfiguration() override { return ProxyConfiguration::defaultConfiguration(); }

private:
    std::mutex lock_;
    QuorvelConfigurationRepository repository_;
};

// Each call forwards to the process-wide CertificateAuthority::shared(); this object holds no
// state of its own.
class SharedCertificateAuthority : public CertificateHandle {
public:
    void ensureRootCA() override { CertificateAuthority::shared().ensureRootCA(); }
    void installLoginKeychainTrust() override { CertificateAuthority::shared().installLoginKeychainTrust(); }
    void installSystemKeychainTrust() override { CertificateAuthority::shared().installSystemKeychainTrust(); }
    void clearGeneratedCertificates() override { CertificateAuthority::shared().clearGeneratedCertificates(); }
    void deleteRootCA() override { CertificateAuthority::shared().deleteRootCA(); }
    bool isRootCATrustedForSSL() override { return CertificateAuthority::shared().isRootCATrustedForSSL(); }
    std::string rootCertificateProblem() override {
        const CertificateAuthority& authority = CertificateAuthority::shared();
        // An absent problem becomes an empty string, so an empty result means the check reported
        // nothing.
        return quorvel::rootCertificateProblem(authority.caCertificatePath(), authority.caKeyPath()).value_or("");
    }
};

// Each call forwards to CLIInstaller::shared(); this object holds no state.
class SharedCLIInstaller : public CLIHandle {
public:
    void install() override { CLIInstaller::shared().install(); }
    void uninstall() override { CLIInstaller::shared().uninstall(); }
    std::string statusText() override { return CLIInstaller::shared().statusText(); }
};

} // namespace

// Builds the production set of services. The defaults from appDefaults() are shared by the system
// proxy and the configuration service.
ControllerServices ControllerServices::standard() {
    ControllerServices services;
    // One log for the whole run, so a restart keeps what was seen.
    services.exchangeLog = std::make_shared<ExchangeLog>();
    // The log's shared_ptr is captured by copy, so every server this factory makes writes into the
    // same log, and that log lives as long as the factory does.
    services.makeServer = [log = services.exchangeLog](ProxyConfiguration configuration,
                                                        ServerEventCallback onEvent) -> ProxyServerHandlePtr {
        return std::make_shared<EngineServer>(std::move(configuration), std::move(onEvent), log);
    };
    const std::shared_ptr<QuorvelDefaults> defaults = QuorvelDefaults::appDefaults();
    services.systemProxy = std::make_shared<DesktopSystemProxy>(defaults);
    services.configuration = std::make_shared<StoredConfiguration>(defaults);
    services.certificates = std::make_shared<SharedCertificateAuthority>();
    services.cli = std::make_shared<SharedCLIInstaller>();
    return services;
}

} // namespace quorvel
