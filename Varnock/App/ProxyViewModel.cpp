/*
 * Builds the controller from its section members, then links them: the configuration session gets
 * read access to the run's port and a way to push edits into the running server. Three further
 * view models (network conditions, devices, breakpoints) are created on the heap with this object
 * as parent and fed getter and setter callbacks over the configuration session. Each setter writes
 * one part of the editable lists and saves at once. Each view model refreshes on listsReplaced,
 * and the devices and breakpoints models also follow isRunningChanged. Clearing a leftover system
 * proxy comes last.
 */
#include "Varnock/App/ProxyViewModel.hpp"

#include "Varnock/App/DevicesViewModel.hpp"
#include "Varnock/App/BreakpointsViewModel.hpp"
#include "Varnock/App/NetworkConditionsViewModel.hpp"
#include "Varnock/App/UIThread.hpp"
#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Host/FirewallHint.hpp"
#include "Varnock/ProxyServer/DeviceSetupPage.hpp"

namespace quorvel {

// Rethrows the stored exception so it can be caught by type: a std::exception yields its trimmed
// what() text, and anything else yields a fixed unknown-error message.
QString describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what()).trimmed();
    } catch (...) {
        return QStringLiteral("未知错误。");
    }
}

ProxyViewModel::ProxyViewModel(ControllerServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    // Both lambdas capture this and are only called later, by which time run_ exists; the port
    // reads 0 while no port is bound.
    configuration_.setRun({[this] { return run_.activeListenPort().value_or(0); },
                           [this] { run_.applyConfiguration(); }});
    // Applying or restoring the system proxy records or forgets the user's previous one.
    connect(&run_, &ProxyRunState::isRunningChanged, &upstream_, &UpstreamSettingsViewModel::upstreamSettingsChanged);
    // The getter reads the current lists each time, so the model sees edits made elsewhere;
    // listsReplaced below tells it to reread after a wholesale replacement.
    auto* conditions = new NetworkConditionsViewModel(
        [this] { return configuration_.lists().networkConditions; },
        [this](NetworkConditions next) {
            configuration_.editableLists().networkConditions = std::move(next);
            configuration_.save();
        },
        this);
    connect(&configuration_, &ConfigurationSession::listsReplaced, conditions, &NetworkConditionsViewModel::refresh);
    networkConditions_ = conditions;
    // The callbacks are in the order the DevicesViewModel aggregate expects: devices get/set,
    // sourceApps get/set, listener status, local networks, firewall lines, root fingerprint.
    auto* devices = new DevicesViewModel(
        {[this] { return configuration_.lists().devices; },
         [this](DeviceAccess next) {
             configuration_.editableLists().devices = std::move(next);
             configuration_.save();
         },
         [this] { return configuration_.sourceApps(); },
         [this](QString text) { configuration_.setSourceApps(text); },
         [this] {
             const auto server = run_.server();
             // With no server running the status is a default-constructed report, so the devices
             // view never dereferences a null handle.
             return server ? server->deviceStatus() : DeviceListenerReport{};
         },
         localInterfaceNetworks,
         [](uint16_t port) {
             QStringList lines;
             for (const auto& hint : firewallHints(port))
                 if (hint.state != "open") lines.append(QString::fromStdString(hint.message));
             return lines;
         },
         [] {
             try {
                 return QString::fromStdString(DeviceSetupPage::sha256Fingerprint(
                     DeviceSetupPage::rootCertificatePEM(CertificateAuthority::shared())));
             } catch (const std::exception&) {
                 return QString(); // no root yet: the set-up page makes none either
             }
         }},
        this);
    connect(&configuration_, &ConfigurationSession::listsReplaced, devices, &DevicesViewModel::refresh);
    // The listener report comes from the current server, so it is reread whenever the run starts
    // or stops.
    connect(&run_, &ProxyRunState::isRunningChanged, devices, &DevicesViewModel::refreshStatus);
    devices_ = devices;
    auto* breakpoints = new BreakpointsViewModel(
        [this]() -> const ProxyConfiguration& { return configuration_.lists(); },
        [this](BreakpointSettings next) {
            configuration_.editableLists().breakpoints = next;
            configuration_.save();
        },
        this);
    connect(&configuration_, &ConfigurationSession::listsReplaced, breakpoints, &BreakpointsViewModel::refreshSettings);
    // Each run has its own server, and with it its own held exchanges.
    connect(&run_, &ProxyRunState::isRunningChanged, breakpoints, [this, breakpoints] { breakpoints->attach(run_.breakpoints()); });
    breakpoints_ = breakpoints;
    try {
        // Uses the default configuration's listen port, not the edited one, as the port a stale
        // setting would point at.
        services_.systemProxy->restoreStaleVarnockIfNeeded(services_.configuration->defaultConfiguration().listenPort);
    } catch (...) {
        // A failed clean-up must not keep the application from starting.
    }
}

// The destructor body runs before any member is destroyed, so waiting here keeps a background job
// from touching run_, configuration_ or the other sections after they are gone.
ProxyViewModel::~ProxyViewModel() { actions_.jobs().waitForDone(); }

QString ProxyViewModel::versionText() const {
    return QStringLiteral("版本 %1（构建 %2）").arg(QStringLiteral(QUORVEL_VERSION), QStringLiteral(QUORVEL_BUILD_NUMBER));
}

} // namespace quorvel
