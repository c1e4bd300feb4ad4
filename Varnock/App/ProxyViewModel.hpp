#pragma once

// ProxyViewModel — the one controller behind the panel, the window and the tray icon; its
// sections are objects of their own, each with its own header:
//
//   QML surface (the panel receives the instance as its required property `viewModel`):
//     object  run            CONSTANT: the proxy's run (ProxyRunState.hpp)
//     object  certificate    CONSTANT: the root CA (CertificateViewModel.hpp)
//     object  cli            CONSTANT: the quorvelctl link (CLILinkViewModel.hpp)
//     object  configuration  CONSTANT: the edited configuration, sourceApps and the keep-alive
//                            switch (ConfigurationSession.hpp)
//     object  ruleLists      CONSTANT: the rule lists, one per registered kind (RuleListsViewModel.hpp)
//     object  upstream       CONSTANT: how upstreams are reached (UpstreamSettingsViewModel.hpp)
//     object  actions        CONSTANT: the busy state and the last failure every action shares
//                            (ActionState.hpp)
//     model   trafficLog     CONSTANT: the finished exchanges (TrafficLogModel.hpp)
//     object  networkConditions CONSTANT: throttling (NetworkConditionsViewModel.hpp)
//     object  devices        CONSTANT: devices on the local network (DevicesViewModel.hpp)
//     object  breakpoints    CONSTANT: held exchanges and the "断点" switch (BreakpointsViewModel.hpp)
//     string  versionText    CONSTANT: "版本 X（构建 Y）"
//
//   Invokables
//     quit()            asks the shell to quit through the safe stop
//     showTrafficLog()  asks the shell to show the "请求记录" window
//
//   Signals: quitRequested(), trafficLogRequested() (the shell answers them).

#include <QObject>
#include <QString>

// The sections come with the controller: whoever holds it reaches them.
#include "Varnock/App/ActionState.hpp"
#include "Varnock/App/CLILinkViewModel.hpp"
#include "Varnock/App/CertificateViewModel.hpp"
#include "Varnock/App/ConfigurationSession.hpp"
#include "Varnock/App/ControllerServices.hpp"
#include "Varnock/App/ProxyRunState.hpp"
#include "Varnock/App/RuleListsViewModel.hpp"
#include "Varnock/App/TrafficLogModel.hpp"
#include "Varnock/App/UpstreamSettingsViewModel.hpp"
#include "Varnock/App/WorkbenchViewModel.hpp"

namespace quorvel {

class ProxyViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* run READ runObject CONSTANT)
    Q_PROPERTY(QObject* certificate READ certificateObject CONSTANT)
    Q_PROPERTY(QObject* cli READ cliObject CONSTANT)
    Q_PROPERTY(QObject* configuration READ configurationObject CONSTANT)
    Q_PROPERTY(QObject* ruleLists READ ruleListsObject CONSTANT)
    Q_PROPERTY(QObject* upstream READ upstreamObject CONSTANT)
    Q_PROPERTY(QObject* actions READ actionsObject CONSTANT)
    Q_PROPERTY(QObject* trafficLog READ trafficLogObject CONSTANT)
    /// The "网络模拟" section's own view model (NetworkConditionsViewModel).
    Q_PROPERTY(QObject* networkConditions READ networkConditionsObject CONSTANT)
    /// The traffic window's actions on captured exchanges (WorkbenchViewModel).
    Q_PROPERTY(QObject* workbench READ workbenchObject CONSTANT)
    Q_PROPERTY(QObject* devices READ devicesObject CONSTANT)
    /// The held exchanges and the "断点" switch (BreakpointsViewModel).
    Q_PROPERTY(QObject* breakpoints READ breakpointsObject CONSTANT)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    /// Builds the controller on the given services (construction order of the design: lists,
    /// trust, change observation, then the clean-up of a stale system proxy).
    explicit ProxyViewModel(ControllerServices services, QObject* parent = nullptr);
    ~ProxyViewModel() override;
    ProxyViewModel(const ProxyViewModel&) = delete;
    ProxyViewModel& operator=(const ProxyViewModel&) = delete;

    ProxyRunState* run() { return &run_; }
    CertificateViewModel* certificate() { return &certificate_; }
    CLILinkViewModel* cli() { return &cli_; }
    ConfigurationSession* configuration() { return &configuration_; }
    RuleListsViewModel* ruleLists() { return configuration_.ruleLists(); }
    UpstreamSettingsViewModel* upstream() { return &upstream_; }
    ActionState* actions() { return &actions_; }
    TrafficLogModel* trafficLogModel() { return &trafficLog_; }
    QString versionText() const;

    QObject* runObject() { return run(); }
    QObject* certificateObject() { return certificate(); }
    QObject* cliObject() { return cli(); }
    QObject* configurationObject() { return configuration(); }
    QObject* ruleListsObject() { return ruleLists(); }
    QObject* upstreamObject() { return upstream(); }
    QObject* actionsObject() { return actions(); }
    QObject* trafficLogObject() { return trafficLogModel(); }
    QObject* networkConditionsObject() const { return networkConditions_; }
    QObject* workbenchObject() { return &workbench_; }
    QObject* devicesObject() const { return devices_; }
    QObject* breakpointsObject() const { return breakpoints_; }

    /// Asks the shell to quit (through the termination stop).
    Q_INVOKABLE void quit() { emit quitRequested(); }
    /// Asks the shell to show the traffic log window.
    Q_INVOKABLE void showTrafficLog() { emit trafficLogRequested(); }

signals:
    void quitRequested();
    void trafficLogRequested();

private:
    // In the order they are made; they go in the reverse order, the action state (which waits
    // for the running job) last.
    ControllerServices services_;
    ActionState actions_{this};
    CLILinkViewModel cli_{services_, actions_, this};
    TrafficLogModel trafficLog_{services_.exchangeLog, 100, this};
    ConfigurationSession configuration_{services_, this};
    ProxyRunState run_{services_, actions_, configuration_, this};
    UpstreamSettingsViewModel upstream_{services_, configuration_, this};
    CertificateViewModel certificate_{services_, actions_, run_, this};
    WorkbenchViewModel workbench_{services_.exchangeLog,
                                  [this]() -> std::optional<uint16_t> {
                                      const int port = run_.activeListenPortValue();
                                      return port > 0 ? std::optional<uint16_t>(uint16_t(port)) : std::nullopt;
                                  },
                                  this};
    QObject* networkConditions_ = nullptr;
    QObject* devices_ = nullptr;
    QObject* breakpoints_ = nullptr;
};

} // namespace quorvel
