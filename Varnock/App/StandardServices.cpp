// The real implementations behind the controller's services.
#include "Varnock/App/ControllerServices.hpp"

#include <stdexcept>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Host/SystemProxyController.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/QuorvelNotifications.hpp"

namespace quorvel {

namespace {

// Stand-ins while the engine, host and persistence pieces are being wired in.
class UnavailableServer : public ProxyServerHandle {
public:
    void start() override { throw std::runtime_error("proxy engine unavailable"); }
    void verifyLocalServiceReachable() override { throw std::runtime_error("proxy engine unavailable"); }
    std::optional<uint16_t> listenPort() const override { return std::nullopt; }
    void stop() override {}
    void updateConfiguration(const ProxyConfiguration&) override {}
};

class DesktopSystemProxy : public SystemProxyHandle {
public:
    explicit DesktopSystemProxy(std::shared_ptr<QuorvelDefaults> defaults) : controller_(std::move(defaults)) {}
    void apply(uint16_t port) override { controller_.apply(port); }
    void restore() override { controller_.restore(); }
    bool restoreStaleVarnockIfNeeded(uint16_t port) override { return controller_.restoreStaleVarnockIfNeeded(port); }
    bool hasSnapshot() const override { return !controller_.snapshot().empty(); }

private:
    SystemProxyController controller_;
};

class StoredConfiguration : public ConfigurationHandle {
public:
    explicit StoredConfiguration(std::shared_ptr<QuorvelDefaults> defaults)
        : repository_(std::move(defaults), QuorvelNotificationCenter::distributedCenter()) {}
    ProxyConfiguration load() override { return repository_.loadConfiguration(); }
    void save(const ProxyConfiguration& configuration) override { repository_.saveConfiguration(configuration, false); }
    ProxyConfiguration normalized(const ProxyConfiguration& configuration) override {
        return QuorvelConfigurationValidator::normalizedConfiguration(configuration);
    }
    const ProxyConfiguration& defaultConfiguration() override { return ProxyConfiguration::defaultConfiguration(); }

private:
    QuorvelConfigurationRepository repository_;
};

class SharedCertificateAuthority : public CertificateHandle {
public:
    void ensureRootCA() override { CertificateAuthority::shared().ensureRootCA(); }
    void installLoginKeychainTrust() override { CertificateAuthority::shared().installLoginKeychainTrust(); }
    void installSystemKeychainTrust() override { CertificateAuthority::shared().installSystemKeychainTrust(); }
    void clearGeneratedCertificates() override { CertificateAuthority::shared().clearGeneratedCertificates(); }
    void deleteRootCA() override { CertificateAuthority::shared().deleteRootCA(); }
    bool isRootCATrustedForSSL() override { return CertificateAuthority::shared().isRootCATrustedForSSL(); }
};

class NoCLI : public CLIHandle {
public:
    void install() override { throw std::runtime_error("CLI installer unavailable"); }
    void uninstall() override {}
    std::string statusText() override { return "CLI 未安装"; }
};

} // namespace

ControllerServices ControllerServices::standard() {
    ControllerServices services;
    services.makeServer = [](ProxyConfiguration, ServerEventCallback) -> ProxyServerHandlePtr {
        return std::make_shared<UnavailableServer>();
    };
    const std::shared_ptr<QuorvelDefaults> defaults = QuorvelDefaults::appDefaults();
    services.systemProxy = std::make_shared<DesktopSystemProxy>(defaults);
    services.configuration = std::make_shared<StoredConfiguration>(defaults);
    services.certificates = std::make_shared<SharedCertificateAuthority>();
    services.cli = std::make_shared<NoCLI>();
    return services;
}

} // namespace quorvel
