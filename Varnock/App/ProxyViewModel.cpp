#include "Varnock/App/ProxyViewModel.hpp"

#include "Varnock/App/BreakpointsViewModel.hpp"
#include "Varnock/App/NetworkConditionsViewModel.hpp"
#include "Varnock/App/UIThread.hpp"

namespace quorvel {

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
    configuration_.setRun({[this] { return run_.activeListenPort().value_or(0); },
                           [this] { run_.applyConfiguration(); }});
    // Applying or restoring the system proxy records or forgets the user's previous one.
    connect(&run_, &ProxyRunState::isRunningChanged, &upstream_, &UpstreamSettingsViewModel::upstreamSettingsChanged);
    auto* conditions = new NetworkConditionsViewModel(
        [this] { return configuration_.lists().networkConditions; },
        [this](NetworkConditions next) {
            configuration_.editableLists().networkConditions = std::move(next);
            configuration_.save();
        },
        this);
    connect(&configuration_, &ConfigurationSession::listsReplaced, conditions, &NetworkConditionsViewModel::refresh);
    networkConditions_ = conditions;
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
        services_.systemProxy->restoreStaleVarnockIfNeeded(services_.configuration->defaultConfiguration().listenPort);
    } catch (...) {
        // A failed clean-up must not keep the application from starting.
    }
}

ProxyViewModel::~ProxyViewModel() { actions_.jobs().waitForDone(); }

QString ProxyViewModel::versionText() const {
    return QStringLiteral("版本 %1（构建 %2）").arg(QStringLiteral(QUORVEL_VERSION), QStringLiteral(QUORVEL_BUILD_NUMBER));
}

} // namespace quorvel
