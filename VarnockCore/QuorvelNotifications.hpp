#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

/// Names of the notifications the application and the command-line tool exchange.
struct QuorvelNotificationNames {
    /// Posted after the stored configuration was changed from outside the application.
    static constexpr const char* configurationChanged = "com.ostrevane.quorvel.configurationChanged";
};

/// One received notification.
struct QuorvelNotification {
    std::string name;
    std::string sender;
};

/// What became of a post.
struct QuorvelPostResult {
    /// True when the signal reached the bus.
    bool posted = false;
    /// Why it did not (no session bus, or the bus refused it); empty when posted.
    std::string problem;
    explicit operator bool() const { return posted; }
};

class QuorvelNotificationObserver;

/// Cross-process notifications over the D-Bus session bus.
///
/// A notification travels as the signal
///   path "/com/ostrevane/quorvel", interface "com.ostrevane.quorvel.Notifications",
///   member "Posted", arguments (s name, s sender)
/// and observers subscribe with a match on arg0 (name) and arg1 (sender).
/// Safe to use from any thread: every post uses a connection of its own.
class QuorvelNotificationCenter {
public:
    static constexpr const char* objectPath = "/com/ostrevane/quorvel";
    static constexpr const char* interfaceName = "com.ostrevane.quorvel.Notifications";
    static constexpr const char* signalName = "Posted";

    /// Receives the callback; runs it at once on the thread it is called on, or hands it on
    /// (e.g. to a UI thread or an event loop).
    using Executor = std::function<void(std::function<void()>)>;
    using Callback = std::function<void(const QuorvelNotification&)>;

    /// The session bus of the environment ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
    QuorvelNotificationCenter() = default;
    /// An explicit bus address.
    explicit QuorvelNotificationCenter(std::string busAddress) : busAddress_(std::move(busAddress)) {}

    /// The center shared by the application and the tool.
    static std::shared_ptr<QuorvelNotificationCenter> distributedCenter();

    /// Posts `name` from `sender`; returns once the bus has taken the signal, so the process may
    /// exit right after. Without a session bus nothing happens and the result says so.
    QuorvelPostResult post(const std::string& name, const std::string& sender) const;

    /// Starts observing `name` from `sender`. The callback runs on the observer's own thread,
    /// or through `executor` when given. Observation stops when the returned object is
    /// destroyed; when no bus can be reached, the observer exists but `isObserving()` is false.
    /// The subscription is active when this returns.
    std::unique_ptr<QuorvelNotificationObserver> observe(const std::string& name, const std::string& sender,
                                                         Callback callback, Executor executor = {}) const;

private:
    std::optional<std::string> busAddress_;
};

/// A running subscription; see QuorvelNotificationCenter::observe.
class QuorvelNotificationObserver {
public:
    ~QuorvelNotificationObserver();
    QuorvelNotificationObserver(const QuorvelNotificationObserver&) = delete;
    QuorvelNotificationObserver& operator=(const QuorvelNotificationObserver&) = delete;

    /// True while the subscription is active on a bus.
    bool isObserving() const;
    /// Why there is no subscription (empty while observing).
    std::string problem() const;

private:
    friend class QuorvelNotificationCenter;
    struct State;
    explicit QuorvelNotificationObserver(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace quorvel
