/*
 * Runs the proxy's life cycle from the UI thread: start, stop, restart after a certificate change,
 * and stop before quitting. Each operation checks ActionState for a busy action, marks itself
 * toggling, and hands the blocking work (starting the server, setting or restoring the system
 * proxy) to runInBackground on the shared job pool. Results come back through postToUI, guarded by
 * a QPointer so that a destroyed object is skipped. The observable fields (running, status text,
 * listen port) and the server handle are changed inside those posted blocks or in UI-thread
 * methods, and each setter publishes its change. A quit request made while busy is parked in
 * pendingTermination_ and retried when an action ends.
 */
#include "Varnock/App/ProxyRunState.hpp"

#include <QPointer>

#include <stdexcept>

#include "Varnock/App/ActionState.hpp"
#include "Varnock/App/ConfigurationSession.hpp"
#include "Varnock/App/UIThread.hpp"

namespace quorvel {

namespace {

const QString kNotStarted = QStringLiteral("代理未启动");
const QString kStartFailed = QStringLiteral("启动失败");
const QString kRunning = QStringLiteral("本地代理服务运行中");
const QString kStillRunning = QStringLiteral("代理仍在运行");
const QString kAbnormal = QStringLiteral("代理状态异常");

// Start, verify, read the port, point the system proxy at it. Throws at the first failure.
uint16_t bringUp(const ProxyServerHandlePtr& server, SystemProxyHandle& systemProxy,
                 const ProxyConfiguration& configuration) {
    // The system proxy is pointed at the server only after it started, answered the reachability
    // check and reported a port. Any throw before that leaves the system settings untouched.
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

// A start that failed half-way: the system proxy goes back and the new server stops.
void abandon(SystemProxyHandle& systemProxy, const ProxyServerHandlePtr& server) {
    // Restore errors are swallowed so that the original failure is the one reported. `server` is
    // null when makeServer itself threw, and then nothing is stopped.
    try {
        systemProxy.restore();
    } catch (...) {
    }
    if (server) server->stop();
}

} // namespace

// Status starts as not started. Each ended action gives a parked quit request another chance.
ProxyRunState::ProxyRunState(const ControllerServices& services, ActionState& actions,
                             ConfigurationSession& configuration, QObject* parent)
    : QObject(parent), services_(services), actions_(actions), configuration_(configuration) {
    statusText_ = kNotStarted;
    connect(&actions_, &ActionState::actionEnded, this, &ProxyRunState::resumePendingTermination);
}

// Does nothing while stopped. Failures from both reading and applying the configuration are
// swallowed, keeping the server's previous configuration.
void ProxyRunState::applyConfiguration() {
    if (!isRunning_ || !proxyServer_) return;
    try {
        proxyServer_->updateConfiguration(configuration_.currentConfiguration());
    } catch (...) {
        // An invalid edit leaves the running configuration as it was.
    }
}

// The port comes from a listening event or a successful bring-up, and is cleared on stop.
QString ProxyRunState::proxyEndpointText() const {
    if (!activeListenPort_) return QStringLiteral("HTTP proxy: 启动后自动分配端口");
    return QStringLiteral("HTTP proxy: 127.0.0.1:") + QString::number(*activeListenPort_);
}

// MARK: - Observable fields

void ProxyRunState::setRunning(bool value) {
    // Published on every assignment: the tray icon follows each one.
    isRunning_ = value;
    emit isRunningChanged(value);
}

void ProxyRunState::setStatusText(const QString& text) {
    if (statusText_ == text) return;
    statusText_ = text;
    emit statusTextChanged();
}

void ProxyRunState::setActiveListenPort(std::optional<uint16_t> port) {
    if (activeListenPort_ == port) return;
    activeListenPort_ = port;
    emit activeListenPortChanged();
}

// MARK: - Life cycle

ServerEventCallback ProxyRunState::makeEventCallback() {
    // The callback may be called on the server's own thread, so each event is copied and handed to
    // the UI thread. The QPointer is checked only when the posted block runs.
    QPointer<ProxyRunState> weak(this);
    return [weak](ServerEvent event) {
        postToUI([weak, event] {
            if (weak) weak->handle(event);
        });
    };
}

// A stopped event resets the status only when no run is in effect, so it does not overwrite the
// status of a run that is still marked as running.
void ProxyRunState::handle(const ServerEvent& event) {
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

// Ignored while any action is busy.
void ProxyRunState::toggleProxy() {
    if (actions_.isBusy()) return;
    if (isRunning_)
        stopProxy();
    else
        startProxy();
}

// A configuration that cannot be built fails at once, on this thread, without a background job.
// Otherwise the launch data is captured by value, so the job never touches `this` directly.
void ProxyRunState::startProxy() {
    if (actions_.isBusy()) return;
    actions_.beginAction();
    ProxyConfiguration configuration;
    try {
        configuration = configuration_.currentConfiguration();
    } catch (...) {
        setStatusText(kStartFailed);
        setRunning(false);
        actions_.reportFailure(QStringLiteral("proxy"), QStringLiteral("启动失败：") + describe(std::current_exception()));
        return;
    }
    actions_.setToggling(true);
    setStatusText(QStringLiteral("正在开启代理"));

    QPointer<ProxyRunState> weak(this);
    runInBackground(actions_.jobs(), [weak, launch = makeLaunch(std::move(configuration))] {
        bringUpInBackground(weak, launch, kStartFailed, QStringLiteral("启动失败："));
    });
}

// The port is set before running becomes true, so listeners to isRunningChanged already see it.
void ProxyRunState::didBringUp(ProxyServerHandlePtr server, uint16_t port) {
    proxyServer_ = std::move(server);
    setActiveListenPort(port);
    setRunning(true);
    actions_.setToggling(false);
    setStatusText(kRunning);
}

// Bundles copies of the factory, the system-proxy handle, the configuration and a fresh event
// callback for use off the UI thread.
ProxyRunState::Launch ProxyRunState::makeLaunch(ProxyConfiguration configuration) {
    return {services_.makeServer, services_.systemProxy, std::move(configuration), makeEventCallback()};
}

// Runs on a background thread. On any throw, abandon undoes the system proxy and stops whatever
// server was made before the failure is posted.
void ProxyRunState::bringUpInBackground(const QPointer<ProxyRunState>& weak, const Launch& launch,
                                        const QString& failedStatus, const QString& failurePrefix) {
    ProxyServerHandlePtr server;
    try {
        server = launch.makeServer(launch.configuration, launch.callback);
        const uint16_t port = bringUp(server, *launch.systemProxy, launch.configuration);
        postToUI([weak, server, port] {
            if (weak) weak->didBringUp(server, port);
        });
    } catch (...) {
        const QString failure = failurePrefix + describe(std::current_exception());
        abandon(*launch.systemProxy, server);
        postToUI([weak, failedStatus, failure] {
            if (weak) weak->didFailToBringUp(failedStatus, failure);
        });
    }
}

// Clears the server and the port, reports the failure, then ends the toggle.
void ProxyRunState::didFailToBringUp(const QString& status, const QString& failure) {
    setStatusText(status);
    proxyServer_.reset();
    setActiveListenPort(std::nullopt);
    setRunning(false);
    actions_.reportFailure(QStringLiteral("proxy"), failure);
    actions_.setToggling(false);
}

// Without a server there is nothing to undo, so the state is marked stopped at once and no job
// starts.
void ProxyRunState::stopProxy() {
    if (actions_.isBusy()) return;
    actions_.beginAction();
    if (!proxyServer_) {
        setRunning(false);
        setStatusText(kNotStarted);
        return;
    }
    actions_.setToggling(true);
    setStatusText(QStringLiteral("正在关闭代理"));

    QPointer<ProxyRunState> weak(this);
    runInBackground(actions_.jobs(), [weak, server = proxyServer_, systemProxy = services_.systemProxy] {
        try {
            systemProxy->restore();
        } catch (...) {
            const QString reason = describe(std::current_exception());
            // Keep serving while the system still points at us; with nothing left to restore the
            // server can go.
            const bool stillPointing = systemProxy->hasSnapshot();
            // hasSnapshot still true means the system proxy may still point here, so the server is
            // kept serving. Otherwise it is stopped and the state is reset.
            if (!stillPointing) server->stop();
            postToUI([weak, stillPointing, reason] {
                if (!weak) return;
                if (stillPointing) {
                    // Running then mirrors whether a server handle exists, which picks between the
                    // two status texts.
                    weak->setRunning(weak->proxyServer_ != nullptr);
                    weak->setStatusText(weak->isRunning_ ? kStillRunning : kAbnormal);
                } else {
                    weak->proxyServer_.reset();
                    weak->setActiveListenPort(std::nullopt);
                    weak->setRunning(false);
                    weak->setStatusText(kNotStarted);
                }
                weak->actions_.reportFailure(QStringLiteral("proxy"), QStringLiteral("系统代理设置未能恢复：") + reason);
                weak->actions_.setToggling(false);
            });
            return;
        }
        server->stop();
        postToUI([weak] {
            if (!weak) return;
            weak->proxyServer_.reset();
            weak->setActiveListenPort(std::nullopt);
            weak->setRunning(false);
            weak->actions_.setToggling(false);
            weak->setStatusText(kNotStarted);
        });
    });
}

// While busy, each new request is chained after any earlier one, so every caller gets the same
// answer in the order it asked.
void ProxyRunState::stopProxyForTermination(std::function<void(bool)> completion) {
    if (actions_.isBusy()) {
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
    actions_.beginAction();
    // Pending configuration is flushed before anything stops.
    configuration_.flush();
    ProxyServerHandlePtr server = proxyServer_;
    actions_.setToggling(true);
    setStatusText(QStringLiteral("正在退出"));

    QPointer<ProxyRunState> weak(this);
    // A failed restore keeps the server running and answers false, so the quit is cancelled.
    runInBackground(actions_.jobs(), [weak, server, systemProxy = services_.systemProxy, completion = std::move(completion)] {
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
                    weak->actions_.setToggling(false);
                    weak->setStatusText(kNotStarted);
                } else {
                    weak->setStatusText(weak->isRunning_ ? kStillRunning : kAbnormal);
                    weak->actions_.reportFailure(QStringLiteral("proxy"),
                                        QStringLiteral("系统代理设置未能恢复，已取消退出：") + reason);
                    weak->actions_.setToggling(false);
                }
            }
            // The completion is called even when this object is gone, so the caller always gets an
            // answer.
            completion(restored);
        });
    });
}

// actionEnded can arrive before the finishing job's remaining updates, so the retry is posted and
// checks busy again when it runs.
void ProxyRunState::resumePendingTermination() {
    if (!pendingTermination_) return;
    // After the job's remaining field updates, which run in the same UI-thread job.
    QPointer<ProxyRunState> weak(this);
    postToUI([weak] {
        if (!weak || weak->actions_.isBusy() || !weak->pendingTermination_) return;
        auto completion = std::move(weak->pendingTermination_);
        weak->pendingTermination_ = nullptr;
        weak->stopProxyForTermination(std::move(completion));
    });
}

// Blocks until every job finishes and delivers the results they posted. It then restores the
// system proxy and stops the server even when the restore failed, and answers any parked quit with
// the restore result.
bool ProxyRunState::stopProxyNow() {
    actions_.jobs().waitForDone();
    // The finished job's results are posted to this thread; take them in before deciding.
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    configuration_.flush();
    bool restored = true;
    try {
        services_.systemProxy->restore();
    } catch (...) {
        restored = false;
        actions_.reportFailure(QStringLiteral("proxy"), QStringLiteral("系统代理设置未能恢复：") + describe(std::current_exception()));
    }
    if (proxyServer_) proxyServer_->stop();
    proxyServer_.reset();
    setActiveListenPort(std::nullopt);
    setRunning(false);
    actions_.setToggling(false);
    setStatusText(kNotStarted);
    if (pendingTermination_) {
        auto completion = std::move(pendingTermination_);
        pendingTermination_ = nullptr;
        completion(restored);
    }
    return restored;
}

// MARK: - A new root certificate

void ProxyRunState::restartAfterCertificateChange() {
    // Skipped while stopped, while toggling, or without a server handle.
    if (!isRunning_ || actions_.isToggling() || !proxyServer_) return;
    ProxyConfiguration configuration;
    try {
        configuration = configuration_.currentConfiguration();
    } catch (...) {
        return;  // the old run goes on; the new root takes effect at the next start
    }
    actions_.setToggling(true);
    setStatusText(QStringLiteral("正在重启代理"));

    QPointer<ProxyRunState> weak(this);
    runInBackground(actions_.jobs(), [weak, oldServer = proxyServer_, launch = makeLaunch(std::move(configuration))] {
        const QString failed = QStringLiteral("重启代理失败：");
        try {
            // The old server is stopped only after the system proxy is restored. If that throws,
            // abandon retries the restore, the old server stops anyway, and the run ends as not
            // started. On success the new server starts through the usual bring-up, and a failure
            // there also leaves the state as not started.
            launch.systemProxy->restore();
            oldServer->stop();
        } catch (...) {
            const QString reason = describe(std::current_exception());
            abandon(*launch.systemProxy, nullptr);
            oldServer->stop();
            postToUI([weak, failure = failed + reason] {
                if (weak) weak->didFailToBringUp(kNotStarted, failure);
            });
            return;
        }
        bringUpInBackground(weak, launch, kNotStarted, failed);
    });
}

} // namespace quorvel
