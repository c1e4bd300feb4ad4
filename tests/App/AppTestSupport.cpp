/*
 * Test doubles wrap the real controller services: they forward to them while counting saves,
 * recording created servers and throwing injected failures on demand. TestServices starts from the
 * standard services and swaps each decorator in, keeping typed pointers so tests can flip switches
 * and read counters. Certificates live in a temporary folder, and their trust store only toggles a
 * flag owned by ScratchCertificates. The probes shell out to gsettings, or open plain TCP
 * connections to the proxy on 127.0.0.1.
 */
#include "AppTestSupport.hpp"

#include <QDir>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Certificates/RootCertificateCheck.hpp"
#include "Varnock/Certificates/TrustStore.hpp"

namespace quorvel::test {

void FlakySystemProxy::apply(uint16_t port) {
    real_->apply(port);
    if (failApply) throw std::runtime_error("injected apply failure");
}

void FlakySystemProxy::restore() {
    // The switch is checked before the real restore runs, so an injected failure leaves the
    // applied settings in place.
    if (failRestore) throw std::runtime_error("injected restore failure");
    real_->restore();
}

void CountingConfiguration::save(const ProxyConfiguration& configuration) {
    // Every attempt is counted, including failed ones. A failure is also tallied in failedSaves
    // and then rethrown so the caller still sees it.
    ++saves;
    try {
        real_->save(configuration);
    } catch (...) {
        ++failedSaves;
        throw;
    }
}

ProxyConfiguration CountingConfiguration::saveLocked(
    const std::function<std::optional<ProxyConfiguration>(const ProxyConfiguration&)>& change) {
    return real_->saveLocked([&](const ProxyConfiguration& stored) {
        std::optional<ProxyConfiguration> next = change(stored);
        // Counted only when the change asks for a write by returning a value; a failure inside the
        // real saveLocked is not tallied in failedSaves.
        if (next) ++saves;
        return next;
    });
}

// MARK: - Certificates

namespace {

// Holds references to the trusted flag and failUserTrust fields of ScratchCertificates, so it must
// not outlive them. The failure text is read at call time, so tests can set it after construction.
// The system trust steps do nothing.
class RecordingTrustStore : public TrustStore {
public:
    RecordingTrustStore(std::atomic<bool>& trusted, const std::string& failUserTrust)
        : trusted_(trusted), failUserTrust_(failUserTrust) {}
    void installUserTrust(const std::filesystem::path&) override {
        if (!failUserTrust_.empty()) throw std::runtime_error(failUserTrust_);
        trusted_ = true;
    }
    void installSystemTrust(const std::filesystem::path&) override {}
    void deleteUserTrust() override { trusted_ = false; }
    void deleteSystemTrust() override {}
    bool isTrustedForSSL(const std::filesystem::path& root) override {
        // Trust also requires the root file to exist, so deleting the root certificate makes the
        // check false even while the flag is set.
        return trusted_ && std::filesystem::exists(root);
    }

private:
    std::atomic<bool>& trusted_;
    const std::string& failUserTrust_;
};

} // namespace

// Members are destroyed in reverse order: the authority goes first, then the temporary folder
// removes its directory.
struct ScratchCertificates::State {
    QTemporaryDir folder;
    std::unique_ptr<CertificateAuthority> authority;
};

ScratchCertificates::ScratchCertificates() : state_(std::make_unique<State>()) {
    state_->authority = std::make_unique<CertificateAuthority>(
        std::filesystem::path(state_->folder.path().toStdString()) / "Certificates",
        std::make_shared<RecordingTrustStore>(trusted, failUserTrust));
}

ScratchCertificates::~ScratchCertificates() = default;
void ScratchCertificates::ensureRootCA() { state_->authority->ensureRootCA(); }
void ScratchCertificates::installLoginKeychainTrust() { state_->authority->installLoginKeychainTrust(); }
void ScratchCertificates::installSystemKeychainTrust() { state_->authority->installSystemKeychainTrust(); }
void ScratchCertificates::clearGeneratedCertificates() { state_->authority->clearGeneratedCertificates(); }
void ScratchCertificates::deleteRootCA() { state_->authority->deleteRootCA(); }
bool ScratchCertificates::isRootCATrustedForSSL() { return state_->authority->isRootCATrustedForSSL(); }
std::string ScratchCertificates::rootCertificateProblem() {
    // An empty string means no problem was found.
    return quorvel::rootCertificateProblem(rootCertificatePath(), rootKeyPath()).value_or("");
}
std::filesystem::path ScratchCertificates::rootCertificatePath() const { return state_->authority->caCertificatePath(); }
std::filesystem::path ScratchCertificates::rootKeyPath() const { return state_->authority->caKeyPath(); }

void writeSelfSignedRoot(const std::filesystem::path& certificate, const std::filesystem::path& key, int validYears) {
    // Builds a 2048-bit RSA key and a certificate. Version value 2 means X.509 v3, the serial is
    // fixed at 7, and issuer equals subject, so it is self-signed with SHA-256.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 7);
    constexpr long year = 365L * 24 * 3600;
    // Years are counted as 365 days. notBefore is two years back, and notAfter is validYears from
    // now, so -1 gives a certificate that expired a year ago.
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), -2 * year);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), validYears * year);
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quorvel Local Root CA"),
                               -1, -1, 0);
    X509_set_issuer_name(x509.get(), name);
    X509_set_pubkey(x509.get(), pkey.get());
    X509_sign(x509.get(), pkey.get(), EVP_sha256());
    // Each file is written only if it could be opened; otherwise it is skipped without an error.
    if (FILE* file = std::fopen(certificate.c_str(), "wb")) {
        PEM_write_X509(file, x509.get());
        std::fclose(file);
    }
    if (FILE* file = std::fopen(key.c_str(), "wb")) {
        PEM_write_PrivateKey(file, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(file);
    }
}

// MARK: - Servers

ProxyServerFactory ServerLog::wrap(ProxyServerFactory real) {
    // The returned factory captures this, so the ServerLog must outlive it; TestServices keeps it
    // in a shared_ptr. Servers are recorded under the lock in creation order.
    return [this, real](ProxyConfiguration configuration, ServerEventCallback callback) {
        ProxyServerHandlePtr server = real(std::move(configuration), std::move(callback));
        std::lock_guard lock(lock_);
        servers_.push_back(server);
        return server;
    };
}

std::vector<ProxyServerHandlePtr> ServerLog::servers() const {
    std::lock_guard lock(lock_);
    // A copy is returned under the lock, so callers can iterate without holding it.
    return servers_;
}

// Each decorator is built over the standard member before it replaces that member; makeServer is
// wrapped around the standard factory.
TestServices::TestServices() {
    services = ControllerServices::standard();
    systemProxy = std::make_shared<FlakySystemProxy>(services.systemProxy);
    configuration = std::make_shared<CountingConfiguration>(services.configuration);
    certificates = std::make_shared<ScratchCertificates>();
    serverLog = std::make_shared<ServerLog>();
    services.systemProxy = systemProxy;
    services.configuration = configuration;
    services.certificates = certificates;
    services.makeServer = serverLog->wrap(services.makeServer);
}

// MARK: - Probes

QString gsetting(const QString& schema, const QString& key) {
    QProcess process;
    process.start(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key});
    // Waits at most 10 s. String values keep the quotes gsettings prints, such as 'manual'.
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void resetGnomeProxySettings() {
    for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https"})
        QProcess::execute(QStringLiteral("gsettings"), {QStringLiteral("reset-recursively"), QString::fromLatin1(schema)});
}

bool acceptsConnections(uint16_t port) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    const bool connected = socket.waitForConnected(2000);
    // Aborting drops the connection at once instead of waiting for a graceful close.
    socket.abort();
    return connected;
}

std::pair<int, QByteArray> requestThroughProxy(uint16_t proxyPort, const QByteArray& url) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), proxyPort);
    if (!socket.waitForConnected(3000)) return {0, {}};
    const QByteArray host = QUrl(QString::fromUtf8(url)).host().toUtf8();
    // The request line carries the full URL, as a proxy expects, and the Host header comes from
    // that URL. Connection: close lets the read loop run until the proxy closes the connection.
    socket.write("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    QByteArray response;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        response += socket.readAll();
    // Collects whatever arrived between the last wait and the disconnect.
    response += socket.readAll();
    const int headEnd = response.indexOf("\r\n\r\n");
    const QList<QByteArray> statusLine = response.left(response.indexOf("\r\n")).split(' ');
    if (statusLine.size() < 2 || headEnd < 0) return {0, response};
    // The status is the second space-separated token of the first line, so "HTTP/1.1 200 OK" gives
    // 200. The body is everything after the blank line; without a head, the result is 0 with the
    // raw bytes.
    return {statusLine[1].toInt(), response.mid(headEnd + 4)};
}

std::map<std::string, std::function<QObject*()>> suites() {
    // Maps each suite name to the factory that creates it.
    return {{"AutostartTests", &makeAutostartTests},
            {"BreakpointsViewModelTests", &makeBreakpointsViewModelTests},
            {"ControllerTests", &makeControllerTests},
            {"DevicesTests", &makeDevicesTests},
            {"RuleEditingTests", &makeRuleEditingTests},
            {"ShellTests", &makeShellTests},
            {"TrayTests", &makeTrayTests},
            {"TrafficLogTests", &makeTrafficLogTests}};
}

} // namespace quorvel::test
