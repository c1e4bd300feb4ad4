#pragma once

// ProxyRunState — the proxy's run (the controller's `run`):
//   bool    isRunning          proxy serves and the system proxy points at it
//   string  statusText         headline state ("代理未启动", "本地代理服务运行中", …)
//   int     activeListenPort   bound port, 0 while stopped
//   string  proxyEndpointText  "HTTP proxy: 127.0.0.1:<port>" or the not-started text
//                              (follows activeListenPortChanged)
//   startProxy(), stopProxy(), toggleProxy()   toggleProxy does nothing while busy
// isRunningChanged carries the new value.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "Varnock/App/ControllerServices.hpp"

namespace quorvel {

class ActionState;
class ConfigurationSession;

class ProxyRunState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(int activeListenPort READ activeListenPortValue NOTIFY activeListenPortChanged)
    Q_PROPERTY(QString proxyEndpointText READ proxyEndpointText NOTIFY activeListenPortChanged)
public:
    ProxyRunState(const ControllerServices& services, ActionState& actions, ConfigurationSession& configuration,
                  QObject* parent = nullptr);

    bool isRunning() const { return isRunning_; }
    /// The running server, null while none runs.
    ProxyServerHandlePtr server() const { return proxyServer_; }
    QString statusText() const { return statusText_; }
    std::optional<uint16_t> activeListenPort() const { return activeListenPort_; }
    int activeListenPortValue() const { return activeListenPort_.value_or(0); }
    QString proxyEndpointText() const;
    /// The exchanges breakpoints hold on the current server (null while none serves).
    std::shared_ptr<BreakpointRegistry> breakpoints() const {
        return proxyServer_ ? proxyServer_->breakpoints() : nullptr;
    }

    Q_INVOKABLE void startProxy();
    Q_INVOKABLE void stopProxy();
    Q_INVOKABLE void toggleProxy();
    /// Restores the system proxy, then stops the server; the completion (true: may quit) is called
    /// exactly once on the UI thread, also when the section is gone by then. Asked while a
    /// start, stop or background action runs, it waits for that to end first.
    void stopProxyForTermination(std::function<void(bool)> completion);
    /// The same stop, blocking, for an event loop that is ending anyway (session logout, a quit
    /// that did not come through the shell): waits for a running job, saves pending edits,
    /// restores the system proxy and stops the server. False when the restore failed.
    bool stopProxyNow();
    /// A new root certificate: a running proxy restarts to serve with it.
    void restartAfterCertificateChange();
    /// Pushes the edited configuration into the running server (nothing while stopped).
    void applyConfiguration();
    /// Applies one engine report (UI thread).
    void handle(const ServerEvent& event);

signals:
    void isRunningChanged(bool isRunning);
    void statusTextChanged();
    void activeListenPortChanged();

private:
    /// What a job needs to bring a new server up.
    struct Launch {
        ProxyServerFactory makeServer;
        std::shared_ptr<SystemProxyHandle> systemProxy;
        ProxyConfiguration configuration;
        ServerEventCallback callback;
    };
    Launch makeLaunch(ProxyConfiguration configuration);
    /// On the job thread: the new server up and the system proxy pointed at it, or both undone;
    /// the outcome goes to the UI thread.
    static void bringUpInBackground(const QPointer<ProxyRunState>& weak, const Launch& launch,
                                    const QString& failedStatus, const QString& failurePrefix);
    void setRunning(bool value);
    void setStatusText(const QString& text);
    void setActiveListenPort(std::optional<uint16_t> port);
    /// Runs a quit that waited for a busy job, once nothing is busy any more.
    void resumePendingTermination();
    /// The new run is up and the system proxy points at it: the fields follow.
    void didBringUp(ProxyServerHandlePtr server, uint16_t port);
    /// A start or restart failed: the run is over, with `status` and the failure shown.
    void didFailToBringUp(const QString& status, const QString& failure);
    ServerEventCallback makeEventCallback();

    ControllerServices services_;
    ActionState& actions_;
    ConfigurationSession& configuration_;
    ProxyServerHandlePtr proxyServer_;
    bool isRunning_ = false;
    QString statusText_;
    std::optional<uint16_t> activeListenPort_;
    std::function<void(bool)> pendingTermination_;
};

} // namespace quorvel
