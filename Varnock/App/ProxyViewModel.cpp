#include "Varnock/App/ProxyViewModel.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <stdexcept>

#include "Varnock/App/ConfigurationChangeObserver.hpp"
#include "Varnock/App/RuleModels.hpp"

namespace quorvel {

namespace {

const QString kNotStarted = QStringLiteral("代理未启动");
const QString kStartFailed = QStringLiteral("启动失败");
const QString kRunning = QStringLiteral("本地代理服务运行中");
const QString kStillRunning = QStringLiteral("代理仍在运行");
const QString kAbnormal = QStringLiteral("代理状态异常");

// Runs `job` on the UI thread. The application object is the context so that the job is
// delivered even when the controller that posted it is gone (jobs check their weak pointer).
template <class Job>
void postToUI(Job job) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
}

template <class Job>
void runInBackground(Job job) {
    QThreadPool::globalInstance()->start(std::function<void()>(std::move(job)));
}

// Start, verify, read the port, point the system proxy at it. Throws at the first failure.
uint16_t bringUp(const ProxyServerHandlePtr& server, SystemProxyHandle& systemProxy) {
    server->start();
    server->verifyLocalServiceReachable();
    const std::optional<uint16_t> port = server->listenPort();
    if (!port) throw std::runtime_error("missingBoundPort");
    systemProxy.apply(*port);
    return *port;
}

} // namespace

ProxyViewModel::ProxyViewModel(ControllerServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    statusText_ = kNotStarted;
    cliStatusText_ = QString::fromStdString(services_.cli->statusText());
    models_ = createRuleModels(*this);

    const ProxyConfiguration stored = services_.configuration->load();
    lists_.additionalHeaders = stored.additionalHeaders;
    lists_.forwardRuleGroups = stored.forwardRuleGroups;
    lists_.cors = stored.cors;
    lists_.mockRules = stored.mockRules;
    lists_.sourceApps = stored.sourceApps;
    for (RuleList which : {RuleList::headerRules, RuleList::forwardRuleGroups, RuleList::corsRules,
                           RuleList::mockRules})
        models_->sync(which, lists_);

    isRootCertificateTrusted_ = services_.certificates->isRootCATrustedForSSL();
    observeExternalConfigurationChanges();
    try {
        services_.systemProxy->restoreStaleVarnockIfNeeded(services_.configuration->defaultConfiguration().listenPort);
    } catch (...) {
        // A failed clean-up must not keep the application from starting.
    }
}

ProxyViewModel::~ProxyViewModel() = default;

QString ProxyViewModel::proxyEndpointText() const {
    if (!activeListenPort_) return QStringLiteral("HTTP proxy: 启动后自动分配端口");
    return QStringLiteral("HTTP proxy: 127.0.0.1:") + QString::number(*activeListenPort_);
}

QString ProxyViewModel::sourceApps() const { return QString::fromStdString(lists_.sourceApps); }

void ProxyViewModel::setSourceApps(const QString& text) {
    const std::string value = text.toStdString();
    assignRuleList(RuleList::sourceApps, [&](ProxyConfiguration& lists) { lists.sourceApps = value; });
}

QString ProxyViewModel::versionText() const {
    return QStringLiteral("版本 %1（构建 %2）").arg(QStringLiteral(QUORVEL_VERSION), QStringLiteral(QUORVEL_BUILD_NUMBER));
}

QObject* ProxyViewModel::headerRulesModel() const { return models_->model(RuleList::headerRules); }
QObject* ProxyViewModel::forwardRuleGroupsModel() const { return models_->model(RuleList::forwardRuleGroups); }
QObject* ProxyViewModel::corsRulesModel() const { return models_->model(RuleList::corsRules); }
QObject* ProxyViewModel::mockRulesModel() const { return models_->model(RuleList::mockRules); }

// MARK: - Observable fields

void ProxyViewModel::setRunning(bool value) {
    // Published on every assignment: the tray icon follows each one.
    isRunning_ = value;
    emit isRunningChanged(value);
}

void ProxyViewModel::setToggling(bool value) {
    if (isToggling_ == value) return;
    isToggling_ = value;
    emit isTogglingChanged();
}

void ProxyViewModel::setStatusText(const QString& text) {
    if (statusText_ == text) return;
    statusText_ = text;
    emit statusTextChanged();
}

void ProxyViewModel::setActiveListenPort(std::optional<uint16_t> port) {
    if (activeListenPort_ == port) return;
    activeListenPort_ = port;
    emit activeListenPortChanged();
}

void ProxyViewModel::setRootCertificateTrusted(bool value) {
    if (isRootCertificateTrusted_ == value) return;
    isRootCertificateTrusted_ = value;
    emit isRootCertificateTrustedChanged();
}

void ProxyViewModel::setCLIStatusText(const QString& text) {
    if (cliStatusText_ == text) return;
    cliStatusText_ = text;
    emit cliStatusTextChanged();
}

// MARK: - Configuration

ProxyConfiguration ProxyViewModel::currentConfiguration() const {
    ProxyConfiguration configuration = services_.configuration->defaultConfiguration();
    configuration.listenPort = activeListenPort_.value_or(0);
    configuration.additionalHeaders = lists_.additionalHeaders;
    configuration.rewriteToLocalhost = false;
    configuration.configureSystemProxy = true;
    configuration.interceptHTTPS = true;
    configuration.cors = lists_.cors;
    configuration.forwardRuleGroups = lists_.forwardRuleGroups;
    configuration.mockRules = lists_.mockRules;
    configuration.sourceApps = lists_.sourceApps;
    return services_.configuration->normalized(configuration);
}

void ProxyViewModel::assignRuleList(RuleList which, const std::function<void(ProxyConfiguration&)>& edit) {
    edit(lists_);
    publishRuleList(which);
    saveConfiguration();
}

void ProxyViewModel::publishRuleList(RuleList which) {
    models_->sync(which, lists_);
    switch (which) {
    case RuleList::headerRules: emit headerRulesChanged(); break;
    case RuleList::forwardRuleGroups: emit forwardRuleGroupsChanged(); break;
    case RuleList::corsRules: emit corsRulesChanged(); break;
    case RuleList::mockRules: emit mockRulesChanged(); break;
    case RuleList::sourceApps: emit sourceAppsChanged(); break;
    }
}

void ProxyViewModel::saveConfiguration() {
    if (isReloadingExternalConfiguration_) return;
    try {
        services_.configuration->save(currentConfiguration());
    } catch (...) {
        // Not shown: the panel keeps the user's text and the next valid edit saves everything.
    }
    pushToRunningServer();
}

void ProxyViewModel::pushToRunningServer() {
    if (!isRunning_ || !proxyServer_) return;
    try {
        proxyServer_->updateConfiguration(currentConfiguration());
    } catch (...) {
        // An invalid edit leaves the running configuration as it was.
    }
}

void ProxyViewModel::observeExternalConfigurationChanges() {
    QPointer<ProxyViewModel> weak(this);
    delete configurationObserver_;
    configurationObserver_ = new ConfigurationChangeObserver(
        [weak] {
            // A job of its own, so that the reload never runs inside the bus delivery.
            postToUI([weak] {
                if (weak) weak->reloadExternalConfiguration();
            });
        },
        this);
}

void ProxyViewModel::reloadExternalConfiguration() {
    const ProxyConfiguration stored = services_.configuration->load();
    isReloadingExternalConfiguration_ = true;
    assignRuleList(RuleList::headerRules, [&](ProxyConfiguration& l) { l.additionalHeaders = stored.additionalHeaders; });
    assignRuleList(RuleList::forwardRuleGroups, [&](ProxyConfiguration& l) { l.forwardRuleGroups = stored.forwardRuleGroups; });
    assignRuleList(RuleList::corsRules, [&](ProxyConfiguration& l) { l.cors = stored.cors; });
    assignRuleList(RuleList::mockRules, [&](ProxyConfiguration& l) { l.mockRules = stored.mockRules; });
    assignRuleList(RuleList::sourceApps, [&](ProxyConfiguration& l) { l.sourceApps = stored.sourceApps; });
    isReloadingExternalConfiguration_ = false;
    pushToRunningServer();
}

// MARK: - Life cycle

ServerEventCallback ProxyViewModel::makeEventCallback() {
    QPointer<ProxyViewModel> weak(this);
    return [weak](ServerEvent event) {
        postToUI([weak, event] {
            if (weak) weak->handle(event);
        });
    };
}

void ProxyViewModel::handle(const ServerEvent& event) {
    switch (event.kind) {
    case ServerEvent::Kind::listening:
        setActiveListenPort(event.port);
        setStatusText(QStringLiteral("监听 127.0.0.1:") + QString::number(event.port));
        break;
    case ServerEvent::Kind::stopped:
        setActiveListenPort(std::nullopt);
        if (!isRunning_) setStatusText(kNotStarted);
        break;
    default:
        break;
    }
}

void ProxyViewModel::toggleProxy() {
    if (isToggling_) return;
    if (isRunning_)
        stopProxy();
    else
        startProxy();
}

void ProxyViewModel::startProxy() {
    if (isToggling_) return;
    ProxyConfiguration configuration;
    try {
        configuration = currentConfiguration();
    } catch (...) {
        setStatusText(kStartFailed);
        setRunning(false);
        return;
    }
    setToggling(true);
    setStatusText(QStringLiteral("正在开启代理"));

    QPointer<ProxyViewModel> weak(this);
    runInBackground([weak, configuration = std::move(configuration), makeServer = services_.makeServer,
                     systemProxy = services_.systemProxy, callback = makeEventCallback()] {
        ProxyServerHandlePtr server;
        try {
            server = makeServer(configuration, callback);
            const uint16_t port = bringUp(server, *systemProxy);
            postToUI([weak, server, port] {
                if (!weak) return;
                weak->proxyServer_ = server;
                weak->setActiveListenPort(port);
                weak->setRunning(true);
                weak->setToggling(false);
                weak->setStatusText(kRunning);
            });
        } catch (...) {
            try {
                systemProxy->restore();
            } catch (...) {
            }
            if (server) server->stop();
            postToUI([weak] {
                if (!weak) return;
                weak->setStatusText(kStartFailed);
                weak->proxyServer_.reset();
                weak->setActiveListenPort(std::nullopt);
                weak->setRunning(false);
                weak->setToggling(false);
            });
        }
    });
}

void ProxyViewModel::stopProxy() {
    if (isToggling_) return;
    if (!proxyServer_) {
        setRunning(false);
        setStatusText(kNotStarted);
        return;
    }
    setToggling(true);
    setStatusText(QStringLiteral("正在关闭代理"));

    QPointer<ProxyViewModel> weak(this);
    runInBackground([weak, server = proxyServer_, systemProxy = services_.systemProxy] {
        try {
            systemProxy->restore();
        } catch (...) {
            // Keep serving while the system still points at us; with nothing left to restore the
            // server can go.
            const bool stillPointing = systemProxy->hasSnapshot();
            if (!stillPointing) server->stop();
            postToUI([weak, stillPointing] {
                if (!weak) return;
                if (stillPointing) {
                    weak->setRunning(weak->proxyServer_ != nullptr);
                    weak->setStatusText(weak->isRunning_ ? kStillRunning : kAbnormal);
                } else {
                    weak->proxyServer_.reset();
                    weak->setActiveListenPort(std::nullopt);
                    weak->setRunning(false);
                    weak->setStatusText(kNotStarted);
                }
                weak->setToggling(false);
            });
            return;
        }
        server->stop();
        postToUI([weak] {
            if (!weak) return;
            weak->proxyServer_.reset();
            weak->setActiveListenPort(std::nullopt);
            weak->setRunning(false);
            weak->setToggling(false);
            weak->setStatusText(kNotStarted);
        });
    });
}

void ProxyViewModel::stopProxyForTermination(std::function<void(bool)> completion) {
    if (isToggling_) {
        completion(false);
        return;
    }
    ProxyServerHandlePtr server = proxyServer_;
    setToggling(true);
    setStatusText(QStringLiteral("正在退出"));

    QPointer<ProxyViewModel> weak(this);
    runInBackground([weak, server, systemProxy = services_.systemProxy, completion = std::move(completion)] {
        bool restored = true;
        try {
            systemProxy->restore();
        } catch (...) {
            restored = false;
        }
        if (restored && server) server->stop();
        postToUI([weak, restored, completion] {
            if (weak) {
                if (restored) {
                    weak->proxyServer_.reset();
                    weak->setActiveListenPort(std::nullopt);
                    weak->setRunning(false);
                    weak->setToggling(false);
                    weak->setStatusText(kNotStarted);
                } else {
                    weak->setStatusText(weak->isRunning_ ? kStillRunning : kAbnormal);
                    weak->setToggling(false);
                }
            }
            completion(restored);
        });
    });
}

// MARK: - Certificates

void ProxyViewModel::installRootCertificate() { installRootCertificate(false); }

void ProxyViewModel::reinstallRootCertificate() { installRootCertificate(true); }

void ProxyViewModel::installRootCertificate(bool replaceExisting) {
    CertificateHandle& ca = *services_.certificates;
    bool succeeded = false;
    try {
        if (replaceExisting) ca.deleteRootCA();
        ca.ensureRootCA();
        ca.installLoginKeychainTrust();
        ca.installSystemKeychainTrust();
        ca.clearGeneratedCertificates();
        succeeded = true;
    } catch (...) {
    }
    setRootCertificateTrusted(ca.isRootCATrustedForSSL());
    if (succeeded) handleCertificateChangeSuccess();
}

void ProxyViewModel::deleteRootCertificate() {
    try {
        services_.certificates->deleteRootCA();
    } catch (...) {
    }
    setRootCertificateTrusted(services_.certificates->isRootCATrustedForSSL());
}

void ProxyViewModel::refreshRootCertificateTrust() {
    setRootCertificateTrusted(services_.certificates->isRootCATrustedForSSL());
}

void ProxyViewModel::handleCertificateChangeSuccess() {
    if (isRunning_ && proxyServer_) restartProxyAfterCertificateChange();
}

void ProxyViewModel::restartProxyAfterCertificateChange() {
    if (isToggling_ || !proxyServer_) return;
    ProxyConfiguration configuration;
    try {
        configuration = currentConfiguration();
    } catch (...) {
        return;  // the old run goes on; the new root takes effect at the next start
    }
    setToggling(true);
    setStatusText(QStringLiteral("正在重启代理"));

    QPointer<ProxyViewModel> weak(this);
    runInBackground([weak, oldServer = proxyServer_, configuration = std::move(configuration),
                     makeServer = services_.makeServer, systemProxy = services_.systemProxy,
                     callback = makeEventCallback()] {
        bool oldStopped = false;
        ProxyServerHandlePtr server;
        try {
            systemProxy->restore();
            oldServer->stop();
            oldStopped = true;
            server = makeServer(configuration, callback);
            const uint16_t port = bringUp(server, *systemProxy);
            postToUI([weak, server, port] {
                if (!weak) return;
                weak->proxyServer_ = server;
                weak->setActiveListenPort(port);
                weak->setRunning(true);
                weak->setToggling(false);
                weak->setStatusText(kRunning);
            });
        } catch (...) {
            try {
                systemProxy->restore();
            } catch (...) {
            }
            if (!oldStopped) oldServer->stop();
            if (server) server->stop();
            postToUI([weak] {
                if (!weak) return;
                weak->proxyServer_.reset();
                weak->setActiveListenPort(std::nullopt);
                weak->setRunning(false);
                weak->setToggling(false);
                weak->setStatusText(kNotStarted);
            });
        }
    });
}

// MARK: - Command-line tool

void ProxyViewModel::installCLI() {
    try {
        services_.cli->install();
    } catch (...) {
    }
    setCLIStatusText(QString::fromStdString(services_.cli->statusText()));
}

void ProxyViewModel::uninstallCLI() {
    try {
        services_.cli->uninstall();
    } catch (...) {
    }
    setCLIStatusText(QString::fromStdString(services_.cli->statusText()));
}

} // namespace quorvel
