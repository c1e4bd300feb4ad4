// The real implementations behind the controller's services.
#include "Varnock/App/ControllerServices.hpp"

#include <stdexcept>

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

class NoSystemProxy : public SystemProxyHandle {
public:
    void apply(uint16_t) override { throw std::runtime_error("system proxy unavailable"); }
    void restore() override {}
    bool restoreStaleVarnockIfNeeded(uint16_t) override { return false; }
    bool hasSnapshot() const override { return false; }
};

class MemoryConfiguration : public ConfigurationHandle {
public:
    ProxyConfiguration load() override { return stored_; }
    void save(const ProxyConfiguration& configuration) override { stored_ = configuration; }
    ProxyConfiguration normalized(const ProxyConfiguration& configuration) override { return configuration; }
    const ProxyConfiguration& defaultConfiguration() override { return default_; }

private:
    ProxyConfiguration stored_, default_;
};

class NoCertificates : public CertificateHandle {
public:
    void ensureRootCA() override { throw std::runtime_error("certificate authority unavailable"); }
    void installLoginKeychainTrust() override { ensureRootCA(); }
    void installSystemKeychainTrust() override { ensureRootCA(); }
    void clearGeneratedCertificates() override {}
    void deleteRootCA() override {}
    bool isRootCATrustedForSSL() override { return false; }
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
    services.systemProxy = std::make_shared<NoSystemProxy>();
    services.configuration = std::make_shared<MemoryConfiguration>();
    services.certificates = std::make_shared<NoCertificates>();
    services.cli = std::make_shared<NoCLI>();
    return services;
}

} // namespace quorvel
