#pragma once

// Remembers whether the proxy was running when the session ended, so that a start at login can
// bring it back. The state follows every start and stop the user makes; the stop that quitting
// runs does not change it, except that quitting by the user's own choice (menu, panel, closing a
// tray-less window) means the proxy was off when the session ended. Quitting by a termination
// signal (how a session ends) or a crash keeps the state as it was.

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace quorvel {

class AppDelegate;
class ProxyViewModel;
class QuorvelDefaults;

class SessionResume : public QObject {
    Q_OBJECT
public:
    /// The defaults key holding the state.
    static constexpr const char* defaultsKey = "proxyRunningAtSessionEnd";

    SessionResume(std::shared_ptr<QuorvelDefaults> defaults, QObject* parent = nullptr);

    /// Follows the controller's running state and the delegate's quit requests.
    void observe(ProxyViewModel* viewModel, AppDelegate* delegate);

    /// The recorded state, absent when none was ever written.
    std::optional<bool> recordedState() const;
    /// Whether a launch should start the proxy: only at login, and only when it was running.
    static bool shouldStartProxy(bool launchedAtLogin, std::optional<bool> recordedState);

private:
    void record(bool running);

    std::shared_ptr<QuorvelDefaults> defaults_;
    QPointer<AppDelegate> delegate_;
    bool sessionEnding_ = false;  ///< the stop that follows is the quit's, not the user's
};

} // namespace quorvel
