#pragma once

// ProxyViewModel — the one controller behind the panel, the window and the tray icon.
//
// QML surface (the panel receives the instance as its required property `viewModel`):
//
//   Properties (NOTIFY <property>Changed unless CONSTANT; proxyEndpointText follows
//   activeListenPortChanged; isRunningChanged carries the new value)
//     bool    isRunning                 proxy serves and the system proxy points at it
//     bool    isToggling                a start/stop/restart/quit is in progress (the one busy flag)
//     string  statusText                headline state ("代理未启动", "本地代理服务运行中", …)
//     bool    isRootCertificateTrusted  root CA trusted for TLS
//     int     activeListenPort          bound port, 0 while stopped
//     string  proxyEndpointText         "HTTP proxy: 127.0.0.1:<port>" or the not-started text
//     string  cliStatusText             state of the quorvelctl link
//     string  busyAction                "" or the action running in the background: "certificate" | "cli"
//     string  actionMessage             why the last action failed ("" when it did not), shown
//                                       until the next action starts
//     string  actionMessageTarget       where that happened: "proxy" | "certificate" | "cli"
//     string  rootCertificateProblem    what is wrong with the root files ("" when nothing)
//     string  sourceApps                READ/WRITE: client apps the rules apply to, one per line
//     bool    keepClientConnectionsAlive READ/WRITE: client connections stay open after answers
//     string  versionText               CONSTANT: "版本 X（构建 Y）"
//     model   headerRules               CONSTANT list models, see the roles below
//     model   forwardRuleGroups
//     model   corsRules
//     model   mockRules
//     model   trafficLog                CONSTANT: the finished exchanges (TrafficLogModel.hpp)
//
//   Every model also has `count`, `indexOfId(id)`, `get(row)` (all roles as a map) and
//   `setField(row, roleName, value)`. Writing a role (`model.name = text` in a delegate, or
//   setField) assigns the whole list once: the configuration is saved and, while running, applied.
//   Roles, named after the members of the rule records:
//     headerRules:        id, name, value, headersText, stage ("request" | "response"), isEnabled,
//                         urlContains, methods, sourceApps (the three match conditions of `rules`),
//                         summary (read-only: the conditions in one line, "" when none)
//     forwardRuleGroups:  id, name, rulesText, isEnabled,
//                         rules (read-only: the group's rows as a model of its own, roles
//                         id, matchText, targetURL, methods, excludeFilter; writing a row role
//                         edits that entry only)
//     corsRules:          id, urlContains, isEnabled
//     mockRules:          id, urlContains, methods, statusCodeText, responseBody, isEnabled
//
//   Invokables
//     startProxy(), stopProxy(), toggleProxy()        toggleProxy does nothing while isToggling
//     installRootCertificate(), reinstallRootCertificate(), deleteRootCertificate()
//     repairRootCertificate()                         a new root and its trust (after the panel confirmed)
//     refreshRootCertificateTrust()                   re-reads trust (the panel calls it when shown)
//     installCLI(), uninstallCLI()
//     addHeaderRule(), deleteHeaderRule(id), clearHeaderRuleConditions(id)
//     addForwardRuleGroup(), deleteForwardRuleGroup(id)
//     addForwardRuleEntry(groupId), deleteForwardRuleEntry(groupId, entryId)
//     importForwardRules(groupId, text) -> { importedCount: int, skippedLineNumbers: [int],
//                                            errorText: string ("" when none),
//                                            shouldClose: bool, clearText: bool }
//     addCORSRule(), deleteCORSRule(id)
//     addMockRule(), deleteMockRule(id)
//     quit()                                          asks the shell to quit through the safe stop
//     showTrafficLog()                                asks the shell to show the "请求记录" window
//
//   Signals besides the NOTIFYs: quitRequested(), trafficLogRequested() (the shell answers them).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "Varnock/App/ControllerServices.hpp"
#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

class ConfigurationChangeObserver;
class ConfigurationWriter;
class RuleListModel;
class TrafficLogModel;
struct RuleModels;

class ProxyViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool isToggling READ isToggling NOTIFY isTogglingChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool isRootCertificateTrusted READ isRootCertificateTrusted NOTIFY isRootCertificateTrustedChanged)
    Q_PROPERTY(int activeListenPort READ activeListenPortValue NOTIFY activeListenPortChanged)
    Q_PROPERTY(QString proxyEndpointText READ proxyEndpointText NOTIFY activeListenPortChanged)
    Q_PROPERTY(QString cliStatusText READ cliStatusText NOTIFY cliStatusTextChanged)
    Q_PROPERTY(QString busyAction READ busyAction NOTIFY busyActionChanged)
    Q_PROPERTY(QString actionMessage READ actionMessage NOTIFY actionMessageChanged)
    Q_PROPERTY(QString actionMessageTarget READ actionMessageTarget NOTIFY actionMessageChanged)
    Q_PROPERTY(QString rootCertificateProblem READ rootCertificateProblem NOTIFY rootCertificateProblemChanged)
    Q_PROPERTY(QString sourceApps READ sourceApps WRITE setSourceApps NOTIFY sourceAppsChanged)
    Q_PROPERTY(bool keepClientConnectionsAlive READ keepClientConnectionsAlive WRITE setKeepClientConnectionsAlive
                   NOTIFY keepClientConnectionsAliveChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(QObject* headerRules READ headerRulesModel CONSTANT)
    Q_PROPERTY(QObject* forwardRuleGroups READ forwardRuleGroupsModel CONSTANT)
    Q_PROPERTY(QObject* corsRules READ corsRulesModel CONSTANT)
    Q_PROPERTY(QObject* mockRules READ mockRulesModel CONSTANT)
    Q_PROPERTY(QObject* trafficLog READ trafficLogObject CONSTANT)
    /// The "网络模拟" section's own view model (NetworkConditionsViewModel).
    Q_PROPERTY(QObject* networkConditions READ networkConditionsObject CONSTANT)
    // How upstreams are reached: extra CA files, loopback certificates, the proxy behind ours.
    Q_PROPERTY(QStringList upstreamCAFiles READ upstreamCAFiles NOTIFY upstreamSettingsChanged)
    Q_PROPERTY(bool acceptLoopbackCertificates READ acceptLoopbackCertificates WRITE setAcceptLoopbackCertificates
                   NOTIFY upstreamSettingsChanged)
    Q_PROPERTY(QString upstreamProxyMode READ upstreamProxyMode WRITE setUpstreamProxyMode NOTIFY upstreamSettingsChanged)
    Q_PROPERTY(QString upstreamProxyURL READ upstreamProxyURL NOTIFY upstreamSettingsChanged)
    Q_PROPERTY(QString upstreamNoProxy READ upstreamNoProxy WRITE setUpstreamNoProxy NOTIFY upstreamSettingsChanged)
    Q_PROPERTY(QString previousSystemProxy READ previousSystemProxy NOTIFY upstreamSettingsChanged)

public:
    /// Which edited list an assignment replaces.
    enum class RuleList { headerRules, forwardRuleGroups, corsRules, mockRules, sourceApps };

    /// Builds the controller on the given services (construction order of the design: lists,
    /// trust, change observation, then the clean-up of a stale system proxy).
    explicit ProxyViewModel(ControllerServices services, QObject* parent = nullptr);
    ~ProxyViewModel() override;
    ProxyViewModel(const ProxyViewModel&) = delete;
    ProxyViewModel& operator=(const ProxyViewModel&) = delete;

    bool isRunning() const { return isRunning_; }
    bool isToggling() const { return isToggling_; }
    QString statusText() const { return statusText_; }
    bool isRootCertificateTrusted() const { return isRootCertificateTrusted_; }
    std::optional<uint16_t> activeListenPort() const { return activeListenPort_; }
    int activeListenPortValue() const { return activeListenPort_.value_or(0); }
    QString proxyEndpointText() const;
    QString cliStatusText() const { return cliStatusText_; }
    QString busyAction() const { return busyAction_; }
    QString actionMessage() const { return actionMessage_; }
    QString actionMessageTarget() const { return actionMessageTarget_; }
    QString rootCertificateProblem() const { return rootCertificateProblem_; }
    QString sourceApps() const;
    void setSourceApps(const QString& text);
    bool keepClientConnectionsAlive() const { return lists_.keepClientConnectionsAlive; }
    /// Saved with the configuration and, while running, applied from the next request on.
    void setKeepClientConnectionsAlive(bool on);
    QString versionText() const;
    QObject* headerRulesModel() const;
    QObject* forwardRuleGroupsModel() const;
    QObject* corsRulesModel() const;
    QObject* mockRulesModel() const;
    TrafficLogModel* trafficLogModel() const { return trafficLog_; }
    QObject* trafficLogObject() const;
    QObject* networkConditionsObject() const { return networkConditions_; }
    QStringList upstreamCAFiles() const;
    bool acceptLoopbackCertificates() const { return lists_.upstreamTrust.acceptLoopbackCertificates; }
    void setAcceptLoopbackCertificates(bool accept);
    /// "none", "explicit" or "systemPrevious".
    QString upstreamProxyMode() const;
    void setUpstreamProxyMode(const QString& mode);
    QString upstreamProxyURL() const { return QString::fromStdString(lists_.upstreamProxy.url); }
    /// The no-proxy hosts joined with ", ".
    QString upstreamNoProxy() const;
    void setUpstreamNoProxy(const QString& text);
    /// host:port of the manual proxy recorded when ours was applied, or empty.
    QString previousSystemProxy() const;
    /// Trusts a CA file for upstream TLS; returns the reason when the file cannot be used.
    /// Why a typed no-proxy list cannot be stored (a malformed address range), or "".
    Q_INVOKABLE QString upstreamNoProxyProblem(const QString& value) const;
    Q_INVOKABLE QString addUpstreamCAFile(const QString& path);
    Q_INVOKABLE void removeUpstreamCAFile(const QString& path);
    /// Uses an explicit upstream proxy; returns the reason when the URL cannot be used.
    Q_INVOKABLE QString setExplicitUpstreamProxy(const QString& url);

    /// The rule lists and sourceApps as the panel edits them (in configuration form).
    const ProxyConfiguration& ruleLists() const { return lists_; }
    /// Replaces one list: edits the lists, refreshes its model, publishes it, then saves and applies.
    void assignRuleList(RuleList which, const std::function<void(ProxyConfiguration&)>& edit);
    /// The configuration of a run (listen port = the bound one, or 0), normalised; throws.
    ProxyConfiguration currentConfiguration() const;

    Q_INVOKABLE void startProxy();
    Q_INVOKABLE void stopProxy();
    Q_INVOKABLE void toggleProxy();
    /// Restores the system proxy, then stops the server; the completion (true: may quit) is called
    /// exactly once on the UI thread, also when the controller is gone by then. Asked while a
    /// start, stop or background action runs, it waits for that to end first.
    void stopProxyForTermination(std::function<void(bool)> completion);
    /// The same stop, blocking, for an event loop that is ending anyway (session logout, a quit
    /// that did not come through the shell): waits for a running job, saves pending edits,
    /// restores the system proxy and stops the server. False when the restore failed.
    bool stopProxyNow();
    /// Returns once every pending edit is stored.
    void flushConfiguration();

    Q_INVOKABLE void installRootCertificate();
    Q_INVOKABLE void reinstallRootCertificate();
    Q_INVOKABLE void deleteRootCertificate();
    Q_INVOKABLE void repairRootCertificate();
    Q_INVOKABLE void refreshRootCertificateTrust();
    Q_INVOKABLE void installCLI();
    Q_INVOKABLE void uninstallCLI();

    Q_INVOKABLE void addHeaderRule();
    Q_INVOKABLE void deleteHeaderRule(const QString& id);
    Q_INVOKABLE void clearHeaderRuleConditions(const QString& id);
    Q_INVOKABLE void addForwardRuleGroup();
    Q_INVOKABLE void deleteForwardRuleGroup(const QString& id);
    Q_INVOKABLE void addForwardRuleEntry(const QString& groupId);
    Q_INVOKABLE void deleteForwardRuleEntry(const QString& groupId, const QString& entryId);
    Q_INVOKABLE QVariantMap importForwardRules(const QString& groupId, const QString& text);
    Q_INVOKABLE void addCORSRule();
    Q_INVOKABLE void deleteCORSRule(const QString& id);
    Q_INVOKABLE void addMockRule();
    Q_INVOKABLE void deleteMockRule(const QString& id);

    /// Asks the shell to quit (through the termination stop).
    Q_INVOKABLE void quit() { emit quitRequested(); }
    /// Asks the shell to show the traffic log window.
    Q_INVOKABLE void showTrafficLog() { emit trafficLogRequested(); }

    /// Loads the stored configuration into the lists without saving, then pushes it into the
    /// running server. Runs when quorvelctl announces a change.
    void reloadExternalConfiguration();
    /// Applies one engine report (UI thread).
    void handle(const ServerEvent& event);

signals:
    void isRunningChanged(bool isRunning);
    void isTogglingChanged();
    void statusTextChanged();
    void isRootCertificateTrustedChanged();
    void activeListenPortChanged();
    void cliStatusTextChanged();
    void busyActionChanged();
    void actionMessageChanged();
    void rootCertificateProblemChanged();
    void sourceAppsChanged();
    void upstreamSettingsChanged();
    void keepClientConnectionsAliveChanged();
    void headerRulesChanged();
    void forwardRuleGroupsChanged();
    void corsRulesChanged();
    void mockRulesChanged();
    void quitRequested();
    void trafficLogRequested();

private:
    void setRunning(bool value);
    void setToggling(bool value);
    void setStatusText(const QString& text);
    void setActiveListenPort(std::optional<uint16_t> port);
    void setRootCertificateTrusted(bool value);
    void setCLIStatusText(const QString& text);
    void setBusyAction(const QString& action);
    void setRootCertificateProblem(const QString& problem);
    bool isBusy() const { return isToggling_ || !busyAction_.isEmpty(); }
    /// A failed action: the reason goes to the panel (beside `target`) and to standard error.
    void reportFailure(const QString& target, const QString& text);
    /// An action begins: the previous failure message goes.
    void beginAction();
    /// Runs a quit that waited for a busy job, once nothing is busy any more.
    void resumePendingTermination();
    void runCertificateAction(std::function<void(CertificateHandle&)> steps, bool restartOnSuccess);
    void runCLIAction(std::function<void(CLIHandle&)> action);
    /// The lists as a configuration to save (not normalised).
    ProxyConfiguration editedConfiguration() const;
    /// Shows `next` in the panel without saving (a reload or a merged save).
    void replaceLists(const ProxyConfiguration& next);
    void handleSaved(const ProxyConfiguration& submitted, const ProxyConfiguration& stored, bool merged);
    void saveConfiguration();
    void pushToRunningServer();
    /// Edits the upstream settings, publishes them, then saves and applies.
    void assignUpstreamSettings(const std::function<void(ProxyConfiguration&)>& edit);
    void observeExternalConfigurationChanges();
    /// The install sequence; a reinstall deletes the old root first.
    void handleCertificateChangeSuccess();
    void restartProxyAfterCertificateChange();
    /// The new run is up and the system proxy points at it: the fields follow.
    void didBringUp(ProxyServerHandlePtr server, uint16_t port);
    ServerEventCallback makeEventCallback();
    void publishRuleList(RuleList which);

    ControllerServices services_;
    ProxyConfiguration lists_;
    std::unique_ptr<RuleModels> models_;
    TrafficLogModel* trafficLog_ = nullptr;
    QObject* networkConditions_ = nullptr;
    ProxyServerHandlePtr proxyServer_;
    bool isRunning_ = false;
    bool isToggling_ = false;
    QString statusText_;
    bool isRootCertificateTrusted_ = false;
    std::optional<uint16_t> activeListenPort_;
    QString cliStatusText_;
    bool isReloadingExternalConfiguration_ = false;
    ConfigurationChangeObserver* configurationObserver_ = nullptr;
    QString busyAction_;
    QString actionMessage_;
    QString actionMessageTarget_;
    QString rootCertificateProblem_;
    std::function<void(bool)> pendingTermination_;
    /// The stored configuration the lists were last synchronised with (the base of a merge).
    ProxyConfiguration syncedBase_;
    std::unique_ptr<ConfigurationWriter> writer_;
    /// Background jobs (start, stop, restart, certificate and CLI actions); one at a time.
    std::unique_ptr<QThreadPool> jobs_;
};

} // namespace quorvel
