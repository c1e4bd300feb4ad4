#include "Varnock/App/SessionResume.hpp"

#include "Varnock/App/AppDelegate.hpp"
#include "Varnock/App/ProxyViewModel.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

#include <QGuiApplication>
#include <QSessionManager>

namespace quorvel {

SessionResume::SessionResume(std::shared_ptr<QuorvelDefaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    // Made before the shell connects its blocking stop to the same signals, so this runs first:
    // the stop at logout or at the loop's end must not be remembered as the user's choice.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { sessionEnding_ = true; },
                Qt::DirectConnection);
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { sessionEnding_ = true; },
                Qt::DirectConnection);
    }
}

void SessionResume::observe(ProxyViewModel* viewModel, AppDelegate* delegate) {
    delegate_ = delegate;
    connect(viewModel->run(), &ProxyRunState::isRunningChanged, this, [this](bool running) {
        // The termination stop is not the user's choice; the quit request already said what it means.
        if (sessionEnding_ || (delegate_ && delegate_->isTerminationPending())) return;
        record(running);
    });
    connect(delegate, &AppDelegate::terminationRequested, this, [this](bool byUser) {
        if (byUser) record(false);
    });
    // A quit that was cancelled (the settings could not be restored) leaves the proxy as it was.
    QPointer<ProxyViewModel> controller(viewModel);
    connect(delegate, &AppDelegate::terminationAnswered, this, [this, controller](bool mayQuit) {
        if (!mayQuit && controller) record(controller->run()->isRunning());
    });
}

std::optional<bool> SessionResume::recordedState() const {
    return defaults_->boolean(defaultsKey);
}

bool SessionResume::shouldStartProxy(bool launchedAtLogin, std::optional<bool> recordedState) {
    return launchedAtLogin && recordedState.value_or(false);
}

void SessionResume::record(bool running) {
    try {
        if (defaults_->boolean(defaultsKey) != running) defaults_->set(defaultsKey, running);
    } catch (const QuorvelDefaultsError& error) {
        // Only the next login's choice suffers; the proxy itself is unaffected.
        qWarning("cannot remember the proxy state for the next login: %s", error.what());
    }
}

} // namespace quorvel
