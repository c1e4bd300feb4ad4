#pragma once

// Shared pieces of the app tests: decorators over the real services that record what happens
// and inject failures, and small probes of the GNOME settings and the proxy listener.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Varnock/App/ControllerServices.hpp"

namespace quorvel::test {

/// The real system proxy controller with switches that make apply or restore fail.
class FlakySystemProxy : public SystemProxyHandle {
public:
    explicit FlakySystemProxy(std::shared_ptr<SystemProxyHandle> real) : real_(std::move(real)) {}
    void apply(uint16_t port) override;
    void restore() override;
    bool restoreStaleVarnockIfNeeded(uint16_t port) override { return real_->restoreStaleVarnockIfNeeded(port); }
    bool hasSnapshot() const override { return real_->hasSnapshot(); }
    std::optional<UpstreamProxyAddress> previousManualProxy() const override { return real_->previousManualProxy(); }

    /// Apply changes the settings and then fails, as a failure half-way through would: only a
    /// rollback puts them back.
    std::atomic<bool> failApply{false};
    std::atomic<bool> failRestore{false};

private:
    std::shared_ptr<SystemProxyHandle> real_;
};

/// The real repository, counting saves.
class CountingConfiguration : public ConfigurationHandle {
public:
    explicit CountingConfiguration(std::shared_ptr<ConfigurationHandle> real) : real_(std::move(real)) {}
    ProxyConfiguration load() override { return real_->load(); }
    void save(const ProxyConfiguration& configuration) override;
    ProxyConfiguration saveLocked(
        const std::function<std::optional<ProxyConfiguration>(const ProxyConfiguration&)>& change) override;
    ProxyConfiguration normalized(const ProxyConfiguration& c) override { return real_->normalized(c); }
    const ProxyConfiguration& defaultConfiguration() override { return real_->defaultConfiguration(); }

    std::atomic<int> saves{0};
    std::atomic<int> failedSaves{0};

private:
    std::shared_ptr<ConfigurationHandle> real_;
};

/// A certificate authority in a scratch folder whose trust steps only record that they ran.
class ScratchCertificates : public CertificateHandle {
public:
    ScratchCertificates();
    ~ScratchCertificates() override;
    void ensureRootCA() override;
    void installLoginKeychainTrust() override;
    void installSystemKeychainTrust() override;
    void clearGeneratedCertificates() override;
    void deleteRootCA() override;
    bool isRootCATrustedForSSL() override;
    std::string rootCertificateProblem() override;
    /// The root files, for tests that break them.
    std::filesystem::path rootCertificatePath() const;
    std::filesystem::path rootKeyPath() const;

    std::atomic<bool> trusted{false};
    /// When set, the user trust step throws this text (as a missing certutil would).
    std::string failUserTrust;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Every server the controller created, in order.
class ServerLog {
public:
    ProxyServerFactory wrap(ProxyServerFactory real);
    std::vector<ProxyServerHandlePtr> servers() const;
    size_t count() const { return servers().size(); }

private:
    mutable std::mutex lock_;
    std::vector<ProxyServerHandlePtr> servers_;
};

/// The standard services with the decorators above; the fields keep the decorators reachable.
struct TestServices {
    TestServices();
    ControllerServices services;
    std::shared_ptr<FlakySystemProxy> systemProxy;
    std::shared_ptr<CountingConfiguration> configuration;
    std::shared_ptr<ScratchCertificates> certificates;
    std::shared_ptr<ServerLog> serverLog;
};

/// Writes a self-signed certificate and its key, valid from a year ago for `validYears` years
/// from now (negative: expired).
void writeSelfSignedRoot(const std::filesystem::path& certificate, const std::filesystem::path& key, int validYears);

/// `gsettings get <schema> <key>`, trimmed.
QString gsetting(const QString& schema, const QString& key);
/// Sets the proxy settings to a known state (mode none, default host and port).
void resetGnomeProxySettings();
/// Whether something accepts a TCP connection on 127.0.0.1:port.
bool acceptsConnections(uint16_t port);

/// Sends one GET through the proxy; the status code (0 on failure) and the body.
std::pair<int, QByteArray> requestThroughProxy(uint16_t proxyPort, const QByteArray& url);

QObject* makeAutostartTests();
QObject* makeBreakpointsViewModelTests();
QObject* makeControllerTests();
QObject* makeDevicesTests();
QObject* makeRuleEditingTests();
QObject* makeShellTests();
QObject* makeTrayTests();
QObject* makeTrafficLogTests();
std::map<std::string, std::function<QObject*()>> suites();
int runShellChild(int argc, char* argv[]);

} // namespace quorvel::test
