#include "Varnock/App/ProxyViewModel.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "Varnock/App/ConfigurationChangeObserver.hpp"
#include "Varnock/App/ConfigurationWriter.hpp"
#include "Varnock/App/NetworkConditionsViewModel.hpp"
#include "Varnock/App/RuleModels.hpp"
#include "Varnock/App/TrafficLogModel.hpp"
#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationMerge.hpp"
#include "VarnockCore/Text.hpp"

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
void runInBackground(QThreadPool& pool, Job job) {
    pool.start(std::function<void()>(std::move(job)));
}

// The reason of a failure as the layer below worded it.
QString describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what()).trimmed();
    } catch (...) {
        return QStringLiteral("未知错误。");
    }
}

// Start, verify, read the port, point the system proxy at it. Throws at the first failure.
uint16_t bringUp(const ProxyServerHandlePtr& server, SystemProxyHandle& systemProxy,
                 const ProxyConfiguration& configuration) {
    server->start();
    server->verifyLocalServiceReachable();
    const std::optional<uint16_t> port = server->listenPort();
    if (!port) throw std::runtime_error("代理服务没有报告监听端口。");
    systemProxy.apply(*port);
    // Only now is the user's own proxy recorded, for the "previous proxy" setting.
    if (auto previous = systemProxy.previousManualProxy(); previous != configuration.previousSystemProxy) {
        ProxyConfiguration withPrevious = configuration;
        withPrevious.listenPort = *port;
        withPrevious.previousSystemProxy = previous;
        server->updateConfiguration(withPrevious);
    }
    return *port;
}

} // namespace

ProxyViewModel::ProxyViewModel(ControllerServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)), jobs_(std::make_unique<QThreadPool>()) {
    jobs_->setMaxThreadCount(1);
    statusText_ = kNotStarted;
    cliStatusText_ = QString::fromStdString(services_.cli->statusText());
    models_ = createRuleModels(*this);
    trafficLog_ = new TrafficLogModel(services_.exchangeLog, 100, this);
    networkConditions_ = new NetworkConditionsViewModel([this] { return lists_.networkConditions; }, [this](NetworkConditions next) {
        lists_.networkConditions = std::move(next);
        saveConfiguration();
    }, this);

    const ProxyConfiguration stored = services_.configuration->load();
    syncedBase_ = stored;
    copyConfigurationSections(stored, lists_);
    for (RuleList which : {RuleList::headerRules, RuleList::forwardRuleGroups, RuleList::corsRules,
                           RuleList::mockRules})
        models_->sync(which, lists_);

    QPointer<ProxyViewModel> weak(this);
    writer_ = std::make_unique<ConfigurationWriter>(services_.configuration, [weak](ConfigurationWriter::Saved saved) {
        postToUI([weak, saved = std::move(saved)] {
            if (weak) weak->handleSaved(saved.submitted, saved.stored, saved.merged);
        });
    });

    isRootCertificateTrusted_ = services_.certificates->isRootCATrustedForSSL();
    rootCertificateProblem_ = QString::fromStdString(services_.certificates->rootCertificateProblem());
    observeExternalConfigurationChanges();
    try {
        services_.systemProxy->restoreStaleVarnockIfNeeded(services_.configuration->defaultConfiguration().listenPort);
    } catch (...) {
        // A failed clean-up must not keep the application from starting.
    }
}

ProxyViewModel::~ProxyViewModel() {
    jobs_->waitForDone();
    writer_.reset();  // saves what is pending
}

QString ProxyViewModel::proxyEndpointText() const {
    if (!activeListenPort_) return QStringLiteral("HTTP proxy: 启动后自动分配端口");
    return QStringLiteral("HTTP proxy: 127.0.0.1:") + QString::number(*activeListenPort_);
}

QString ProxyViewModel::sourceApps() const { return QString::fromStdString(lists_.sourceApps); }

void ProxyViewModel::setSourceApps(const QString& text) {
    const std::string value = text.toStdString();
    assignRuleList(RuleList::sourceApps, [&](ProxyConfiguration& lists) { lists.sourceApps = value; });
}

QStringList ProxyViewModel::upstreamCAFiles() const {
    QStringList files;
    for (const auto& file : lists_.upstreamTrust.caFiles) files << QString::fromStdString(file);
    return files;
}

void ProxyViewModel::setAcceptLoopbackCertificates(bool accept) {
    if (accept == acceptLoopbackCertificates()) return;
    assignUpstreamSettings([&](ProxyConfiguration& l) { l.upstreamTrust.acceptLoopbackCertificates = accept; });
}

QString ProxyViewModel::upstreamProxyMode() const {
    return QString::fromUtf8(upstreamProxyModeName(lists_.upstreamProxy.mode).data());
}

void ProxyViewModel::setUpstreamProxyMode(const QString& mode) {
    const auto chosen = upstreamProxyModeNamed(mode.toStdString());
    if (!chosen || *chosen == lists_.upstreamProxy.mode) return;
    // Explicit needs a URL that parses: the panel sets it through setExplicitUpstreamProxy.
    if (*chosen == UpstreamProxySetting::Mode::explicitProxy) {
        if (!setExplicitUpstreamProxy(upstreamProxyURL()).isEmpty()) emit upstreamSettingsChanged();
        return;
    }
    assignUpstreamSettings([&](ProxyConfiguration& l) { l.upstreamProxy.mode = *chosen; });
}

QString ProxyViewModel::upstreamNoProxy() const {
    return QString::fromStdString(text::join(lists_.upstreamProxy.noProxy, ", "));
}

QString ProxyViewModel::upstreamNoProxyProblem(const QString& value) const {
    for (const auto& entry : parseNoProxyList(value.toStdString()))
        if (auto problem = noProxyEntryProblem(entry)) return QString::fromStdString(*problem);
    return {};
}

void ProxyViewModel::setUpstreamNoProxy(const QString& value) {
    auto entries = parseNoProxyList(value.toStdString());
    if (entries == lists_.upstreamProxy.noProxy || !upstreamNoProxyProblem(value).isEmpty()) return;
    assignUpstreamSettings([&](ProxyConfiguration& l) { l.upstreamProxy.noProxy = std::move(entries); });
}

QString ProxyViewModel::previousSystemProxy() const {
    auto previous = services_.systemProxy->previousManualProxy();
    return previous ? QString::fromStdString(previous->hostPort()) : QString();
}

QString ProxyViewModel::addUpstreamCAFile(const QString& path) {
    std::string file = path.trimmed().toStdString();
    if (file.starts_with("file://")) file = QUrl(path.trimmed()).toLocalFile().toStdString();
    try {
        checkCAFile(file);
        if (file.empty() || file.front() != '/') throw UpstreamSettingsError("上游 CA 文件需要绝对路径：" + file + "。");
    } catch (const UpstreamSettingsError& error) {
        return QString::fromUtf8(error.what());
    }
    auto& files = lists_.upstreamTrust.caFiles;
    if (std::find(files.begin(), files.end(), file) != files.end()) return {};
    assignUpstreamSettings([&](ProxyConfiguration& l) { l.upstreamTrust.caFiles.push_back(file); });
    return {};
}

void ProxyViewModel::removeUpstreamCAFile(const QString& path) {
    const std::string file = path.toStdString();
    if (std::find(lists_.upstreamTrust.caFiles.begin(), lists_.upstreamTrust.caFiles.end(), file) ==
        lists_.upstreamTrust.caFiles.end())
        return;
    assignUpstreamSettings([&](ProxyConfiguration& l) { std::erase(l.upstreamTrust.caFiles, file); });
}

QString ProxyViewModel::setExplicitUpstreamProxy(const QString& url) {
    UpstreamProxyAddress address;
    try {
        address = parseUpstreamProxyURL(url.toStdString());
    } catch (const UpstreamSettingsError& error) {
        return QString::fromUtf8(error.what());
    }
    assignUpstreamSettings([&](ProxyConfiguration& l) {
        l.upstreamProxy.mode = UpstreamProxySetting::Mode::explicitProxy;
        l.upstreamProxy.url = "http://" + address.hostPort();
    });
    return {};
}

void ProxyViewModel::setKeepClientConnectionsAlive(bool on) {
    if (lists_.keepClientConnectionsAlive == on) return;
    lists_.keepClientConnectionsAlive = on;
    emit keepClientConnectionsAliveChanged();
    saveConfiguration();
}

QString ProxyViewModel::versionText() const {
    return QStringLiteral("版本 %1（构建 %2）").arg(QStringLiteral(QUORVEL_VERSION), QStringLiteral(QUORVEL_BUILD_NUMBER));
}

QObject* ProxyViewModel::headerRulesModel() const { return models_->model(RuleList::headerRules); }
QObject* ProxyViewModel::forwardRuleGroupsModel() const { return models_->model(RuleList::forwardRuleGroups); }
QObject* ProxyViewModel::corsRulesModel() const { return models_->model(RuleList::corsRules); }
QObject* ProxyViewModel::mockRulesModel() const { return models_->model(RuleList::mockRules); }
QObject* ProxyViewModel::trafficLogObject() const { return trafficLog_; }

// MARK: - Observable fields

void ProxyViewModel::setRunning(bool value) {
    // Published on every assignment: the tray icon follows each one.
    isRunning_ = value;
    emit isRunningChanged(value);
    // Applying or restoring the system proxy records or forgets the user's previous one.
    emit upstreamSettingsChanged();
}

void ProxyViewModel::setToggling(bool value) {
    if (isToggling_ == value) return;
    isToggling_ = value;
    emit isTogglingChanged();
    if (!value) resumePendingTermination();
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

void ProxyViewModel::setBusyAction(const QString& action) {
    if (busyAction_ == action) return;
    busyAction_ = action;
    emit busyActionChanged();
    if (action.isEmpty()) resumePendingTermination();
}

void ProxyViewModel::setRootCertificateProblem(const QString& problem) {
    if (rootCertificateProblem_ == problem) return;
    rootCertificateProblem_ = problem;
    emit rootCertificateProblemChanged();
}

void ProxyViewModel::reportFailure(const QString& target, const QString& text) {
    std::fprintf(stderr, "quorvel: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
    actionMessage_ = text;
    actionMessageTarget_ = target;
    emit actionMessageChanged();
}

void ProxyViewModel::beginAction() {
    if (actionMessage_.isEmpty() && actionMessageTarget_.isEmpty()) return;
    actionMessage_.clear();
    actionMessageTarget_.clear();
    emit actionMessageChanged();
}

// MARK: - Configuration

ProxyConfiguration ProxyViewModel::currentConfiguration() const {
    return services_.configuration->normalized(editedConfiguration());
}

ProxyConfiguration ProxyViewModel::editedConfiguration() const {
    ProxyConfiguration configuration = services_.configuration->defaultConfiguration();
    configuration.listenPort = activeListenPort_.value_or(0);
    configuration.rewriteToLocalhost = false;
    configuration.configureSystemProxy = true;
    configuration.interceptHTTPS = true;
    copyConfigurationSections(lists_, configuration);
    configuration.previousSystemProxy = services_.systemProxy->previousManualProxy();
    return configuration;
}

void ProxyViewModel::assignRuleList(RuleList which, const std::function<void(ProxyConfiguration&)>& edit) {
    edit(lists_);
    publishRuleList(which);
    saveConfiguration();
}

void ProxyViewModel::assignUpstreamSettings(const std::function<void(ProxyConfiguration&)>& edit) {
    edit(lists_);
    emit upstreamSettingsChanged();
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
    // Stored by the writer thread, under quorvelctl's edit lock; an invalid edit is not saved
    // and the panel keeps the user's text until the next valid edit saves everything.
    writer_->submit(syncedBase_, editedConfiguration());
    pushToRunningServer();
}

void ProxyViewModel::flushConfiguration() { writer_->flush(); }

void ProxyViewModel::handleSaved(const ProxyConfiguration& submitted, const ProxyConfiguration& stored, bool merged) {
    syncedBase_ = stored;
    if (!merged) return;
    // The store held changes the panel had not seen: show them, keeping whatever the user typed
    // since this save was submitted.
    replaceLists(mergeConfigurationEdits(submitted, editedConfiguration(), stored));
    pushToRunningServer();
}

void ProxyViewModel::replaceLists(const ProxyConfiguration& next) {
    const bool keepAliveChanged = lists_.keepClientConnectionsAlive != next.keepClientConnectionsAlive;
    copyConfigurationSections(next, lists_);
    isReloadingExternalConfiguration_ = true;
    for (RuleList which : {RuleList::headerRules, RuleList::forwardRuleGroups, RuleList::corsRules,
                           RuleList::mockRules, RuleList::sourceApps})
        publishRuleList(which);
    emit upstreamSettingsChanged();
    static_cast<NetworkConditionsViewModel*>(networkConditions_)->refresh();
    if (keepAliveChanged) emit keepClientConnectionsAliveChanged();
    isReloadingExternalConfiguration_ = false;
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
    // Edits still on their way to the store stay on top of the new content (the writer merges
    // them the same way when it saves).
    const ProxyConfiguration next = mergeConfigurationEdits(syncedBase_, editedConfiguration(), stored);
    syncedBase_ = stored;
    replaceLists(next);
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
    if (isBusy()) return;
    if (isRunning_)
        stopProxy();
    else
        startProxy();
}

void ProxyViewModel::startProxy() {
    if (isBusy()) return;
    beginAction();
    ProxyConfiguration configuration;
    try {
        configuration = currentConfiguration();
    } catch (...) {
        setStatusText(kStartFailed);
        setRunning(false);
        reportFailure(QStringLiteral("proxy"), QStringLiteral("启动失败：") + describe(std::current_exception()));
        return;
    }
    setToggling(true);
    setStatusText(QStringLiteral("正在开启代理"));

    QPointer<ProxyViewModel> weak(this);
    runInBackground(*jobs_, [weak, configuration = std::move(configuration), makeServer = services_.makeServer,
                             systemProxy = services_.systemProxy, callback = makeEventCallback()] {
        ProxyServerHandlePtr server;
        try {
            server = makeServer(configuration, callback);
            const uint16_t port = bringUp(server, *systemProxy, configuration);
            postToUI([weak, server, port] {
                if (weak) weak->didBringUp(server, port);
            });
        } catch (...) {
            const QString reason = describe(std::current_exception());
            try {
                systemProxy->restore();
            } catch (...) {
            }
            if (server) server->stop();
            postToUI([weak, reason] {
                if (!weak) return;
                weak->setStatusText(kStartFailed);
                weak->proxyServer_.reset();
                weak->setActiveListenPort(std::nullopt);
                weak->setRunning(false);
                weak->reportFailure(QStringLiteral("proxy"), QStringLiteral("启动失败：") + reason);
                weak->setToggling(false);
            });
        }
    });
}

void ProxyViewModel::didBringUp(ProxyServerHandlePtr server, uint16_t port) {
    proxyServer_ = std::move(server);
    setActiveListenPort(port);
    setRunning(true);
    setToggling(false);
    setStatusText(kRunning);
}

void ProxyViewModel::stopProxy() {
    if (isBusy()) return;
    beginAction();
    if (!proxyServer_) {
        setRunning(false);
        setStatusText(kNotStarted);
        return;
    }
    setToggling(true);
    setStatusText(QStringLiteral("正在关闭代理"));

    QPointer<ProxyViewModel> weak(this);
    runInBackground(*jobs_, [weak, server = proxyServer_, systemProxy = services_.systemProxy] {
        try {
            systemProxy->restore();
        } catch (...) {
            const QString reason = describe(std::current_exception());
            // Keep serving while the system still points at us; with nothing left to restore the
            // server can go.
            const bool stillPointing = systemProxy->hasSnapshot();
            if (!stillPointing) server->stop();
            postToUI([weak, stillPointing, reason] {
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
                weak->reportFailure(QStringLiteral("proxy"), QStringLiteral("系统代理设置未能恢复：") + reason);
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
    if (isBusy()) {
        // Quitting waits for the running start, stop or action and then goes ahead; answering
        // "no" here would drop the request and leave the user to ask again.
        if (pendingTermination_) {
            auto earlier = std::move(pendingTermination_);
            pendingTermination_ = [earlier = std::move(earlier), completion = std::move(completion)](bool mayQuit) {
                earlier(mayQuit);
                completion(mayQuit);
            };
        } else {
            pendingTermination_ = std::move(completion);
        }
        setStatusText(QStringLiteral("正在退出"));
        return;
    }
    beginAction();
    writer_->flush();
    ProxyServerHandlePtr server = proxyServer_;
    setToggling(true);
    setStatusText(QStringLiteral("正在退出"));

    QPointer<ProxyViewModel> weak(this);
    runInBackground(*jobs_, [weak, server, systemProxy = services_.systemProxy, completion = std::move(completion)] {
        QString reason;
        try {
            systemProxy->restore();
        } catch (...) {
            reason = describe(std::current_exception());
        }
        const bool restored = reason.isEmpty();
        if (restored && server) server->stop();
        postToUI([weak, restored, reason, completion] {
            if (weak) {
                if (restored) {
                    weak->proxyServer_.reset();
                    weak->setActiveListenPort(std::nullopt);
                    weak->setRunning(false);
                    weak->setToggling(false);
                    weak->setStatusText(kNotStarted);
                } else {
                    weak->setStatusText(weak->isRunning_ ? kStillRunning : kAbnormal);
                    weak->reportFailure(QStringLiteral("proxy"),
                                        QStringLiteral("系统代理设置未能恢复，已取消退出：") + reason);
                    weak->setToggling(false);
                }
            }
            completion(restored);
        });
    });
}

void ProxyViewModel::resumePendingTermination() {
    if (!pendingTermination_) return;
    // After the job's remaining field updates, which run in the same UI-thread job.
    QPointer<ProxyViewModel> weak(this);
    postToUI([weak] {
        if (!weak || weak->isBusy() || !weak->pendingTermination_) return;
        auto completion = std::move(weak->pendingTermination_);
        weak->pendingTermination_ = nullptr;
        weak->stopProxyForTermination(std::move(completion));
    });
}

bool ProxyViewModel::stopProxyNow() {
    jobs_->waitForDone();
    // The finished job's results are posted to this thread; take them in before deciding.
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    writer_->flush();
    bool restored = true;
    try {
        services_.systemProxy->restore();
    } catch (...) {
        restored = false;
        reportFailure(QStringLiteral("proxy"), QStringLiteral("系统代理设置未能恢复：") + describe(std::current_exception()));
    }
    if (proxyServer_) proxyServer_->stop();
    proxyServer_.reset();
    setActiveListenPort(std::nullopt);
    setRunning(false);
    setToggling(false);
    setStatusText(kNotStarted);
    if (pendingTermination_) {
        auto completion = std::move(pendingTermination_);
        pendingTermination_ = nullptr;
        completion(restored);
    }
    return restored;
}

// MARK: - Certificates

void ProxyViewModel::installRootCertificate() {
    runCertificateAction(
        [](CertificateHandle& ca) {
            ca.ensureRootCA();
            ca.installLoginKeychainTrust();
            ca.installSystemKeychainTrust();
            ca.clearGeneratedCertificates();
        },
        true);
}

void ProxyViewModel::reinstallRootCertificate() {
    runCertificateAction(
        [](CertificateHandle& ca) {
            ca.deleteRootCA();
            ca.ensureRootCA();
            ca.installLoginKeychainTrust();
            ca.installSystemKeychainTrust();
            ca.clearGeneratedCertificates();
        },
        true);
}

// A broken root (half missing, expired, not matching its key) is kept by ensureRootCA, so
// installing again cannot mend it; a new root can.
void ProxyViewModel::repairRootCertificate() { reinstallRootCertificate(); }

void ProxyViewModel::deleteRootCertificate() {
    runCertificateAction([](CertificateHandle& ca) { ca.deleteRootCA(); }, false);
}

void ProxyViewModel::runCertificateAction(std::function<void(CertificateHandle&)> steps, bool restartOnSuccess) {
    if (isBusy()) return;
    beginAction();
    setBusyAction(QStringLiteral("certificate"));
    // Off the UI thread: the system trust step waits for the administrator prompt, and a
    // window that stops answering invites "Force Quit" with the system proxy applied.
    QPointer<ProxyViewModel> weak(this);
    runInBackground(*jobs_, [weak, ca = services_.certificates, steps = std::move(steps), restartOnSuccess] {
        QString reason;
        try {
            steps(*ca);
        } catch (...) {
            reason = describe(std::current_exception());
        }
        const bool trusted = ca->isRootCATrustedForSSL();
        const QString problem = QString::fromStdString(ca->rootCertificateProblem());
        postToUI([weak, reason, trusted, problem, restartOnSuccess] {
            if (!weak) return;
            weak->setRootCertificateTrusted(trusted);
            weak->setRootCertificateProblem(problem);
            if (!reason.isEmpty()) weak->reportFailure(QStringLiteral("certificate"), QStringLiteral("证书操作失败：") + reason);
            // The restart takes the busy state over before a waiting quit can run.
            const bool restart = reason.isEmpty() && restartOnSuccess && !weak->isToggling_;
            weak->busyAction_.clear();
            if (restart) weak->handleCertificateChangeSuccess();
            emit weak->busyActionChanged();
            weak->resumePendingTermination();
        });
    });
}

void ProxyViewModel::refreshRootCertificateTrust() {
    setRootCertificateTrusted(services_.certificates->isRootCATrustedForSSL());
    setRootCertificateProblem(QString::fromStdString(services_.certificates->rootCertificateProblem()));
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
    runInBackground(*jobs_, [weak, oldServer = proxyServer_, configuration = std::move(configuration),
                             makeServer = services_.makeServer, systemProxy = services_.systemProxy,
                             callback = makeEventCallback()] {
        bool oldStopped = false;
        ProxyServerHandlePtr server;
        try {
            systemProxy->restore();
            oldServer->stop();
            oldStopped = true;
            server = makeServer(configuration, callback);
            const uint16_t port = bringUp(server, *systemProxy, configuration);
            postToUI([weak, server, port] {
                if (weak) weak->didBringUp(server, port);
            });
        } catch (...) {
            const QString reason = describe(std::current_exception());
            try {
                systemProxy->restore();
            } catch (...) {
            }
            if (!oldStopped) oldServer->stop();
            if (server) server->stop();
            postToUI([weak, reason] {
                if (!weak) return;
                weak->proxyServer_.reset();
                weak->setActiveListenPort(std::nullopt);
                weak->setRunning(false);
                weak->setStatusText(kNotStarted);
                weak->reportFailure(QStringLiteral("proxy"), QStringLiteral("重启代理失败：") + reason);
                weak->setToggling(false);
            });
        }
    });
}

// MARK: - Command-line tool

void ProxyViewModel::installCLI() {
    runCLIAction([](CLIHandle& cli) { cli.install(); });
}

void ProxyViewModel::uninstallCLI() {
    runCLIAction([](CLIHandle& cli) { cli.uninstall(); });
}

void ProxyViewModel::runCLIAction(std::function<void(CLIHandle&)> action) {
    if (isBusy()) return;
    beginAction();
    setBusyAction(QStringLiteral("cli"));
    QPointer<ProxyViewModel> weak(this);
    runInBackground(*jobs_, [weak, cli = services_.cli, action = std::move(action)] {
        QString reason;
        try {
            action(*cli);
        } catch (...) {
            reason = describe(std::current_exception());
        }
        const QString status = QString::fromStdString(cli->statusText());
        postToUI([weak, reason, status] {
            if (!weak) return;
            weak->setCLIStatusText(status);
            if (!reason.isEmpty()) weak->reportFailure(QStringLiteral("cli"), QStringLiteral("CLI 操作失败：") + reason);
            weak->setBusyAction(QString());
        });
    });
}

} // namespace quorvel
