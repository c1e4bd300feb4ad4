#include "AppTestSupport.hpp"

#include <QDir>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <stdexcept>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Certificates/TrustStore.hpp"

namespace quorvel::test {

void FlakySystemProxy::apply(uint16_t port) {
    if (failApply) throw std::runtime_error("injected apply failure");
    real_->apply(port);
}

void FlakySystemProxy::restore() {
    if (failRestore) throw std::runtime_error("injected restore failure");
    real_->restore();
}

void CountingConfiguration::save(const ProxyConfiguration& configuration) {
    ++saves;
    try {
        real_->save(configuration);
    } catch (...) {
        ++failedSaves;
        throw;
    }
}

// MARK: - Certificates

namespace {

class RecordingTrustStore : public TrustStore {
public:
    explicit RecordingTrustStore(std::atomic<bool>& trusted) : trusted_(trusted) {}
    void installUserTrust(const std::filesystem::path&) override { trusted_ = true; }
    void installSystemTrust(const std::filesystem::path&) override {}
    void deleteUserTrust() override { trusted_ = false; }
    void deleteSystemTrust() override {}
    bool isTrustedForSSL(const std::filesystem::path& root) override {
        return trusted_ && std::filesystem::exists(root);
    }

private:
    std::atomic<bool>& trusted_;
};

} // namespace

struct ScratchCertificates::State {
    QTemporaryDir folder;
    std::unique_ptr<CertificateAuthority> authority;
};

ScratchCertificates::ScratchCertificates() : state_(std::make_unique<State>()) {
    state_->authority = std::make_unique<CertificateAuthority>(
        std::filesystem::path(state_->folder.path().toStdString()) / "Certificates",
        std::make_shared<RecordingTrustStore>(trusted));
}

ScratchCertificates::~ScratchCertificates() = default;
void ScratchCertificates::ensureRootCA() { state_->authority->ensureRootCA(); }
void ScratchCertificates::installLoginKeychainTrust() { state_->authority->installLoginKeychainTrust(); }
void ScratchCertificates::installSystemKeychainTrust() { state_->authority->installSystemKeychainTrust(); }
void ScratchCertificates::clearGeneratedCertificates() { state_->authority->clearGeneratedCertificates(); }
void ScratchCertificates::deleteRootCA() { state_->authority->deleteRootCA(); }
bool ScratchCertificates::isRootCATrustedForSSL() { return state_->authority->isRootCATrustedForSSL(); }

// MARK: - Servers

ProxyServerFactory ServerLog::wrap(ProxyServerFactory real) {
    return [this, real](ProxyConfiguration configuration, ServerEventCallback callback) {
        ProxyServerHandlePtr server = real(std::move(configuration), std::move(callback));
        std::lock_guard lock(lock_);
        servers_.push_back(server);
        return server;
    };
}

std::vector<ProxyServerHandlePtr> ServerLog::servers() const {
    std::lock_guard lock(lock_);
    return servers_;
}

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
    socket.abort();
    return connected;
}

std::pair<int, QByteArray> requestThroughProxy(uint16_t proxyPort, const QByteArray& url) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), proxyPort);
    if (!socket.waitForConnected(3000)) return {0, {}};
    const QByteArray host = QUrl(QString::fromUtf8(url)).host().toUtf8();
    socket.write("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    QByteArray response;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        response += socket.readAll();
    response += socket.readAll();
    const int headEnd = response.indexOf("\r\n\r\n");
    const QList<QByteArray> statusLine = response.left(response.indexOf("\r\n")).split(' ');
    if (statusLine.size() < 2 || headEnd < 0) return {0, response};
    return {statusLine[1].toInt(), response.mid(headEnd + 4)};
}

std::map<std::string, std::function<QObject*()>> suites() {
    return {{"AutostartTests", &makeAutostartTests},
            {"ControllerTests", &makeControllerTests},
            {"RuleEditingTests", &makeRuleEditingTests},
            {"ShellTests", &makeShellTests},
            {"TrayTests", &makeTrayTests}};
}

} // namespace quorvel::test
