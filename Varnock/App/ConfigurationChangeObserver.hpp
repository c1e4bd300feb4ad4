#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace quorvel {

class QuorvelNotificationObserver;

/// Calls back on the UI thread each time the command-line tool announces a configuration change
/// (the notification's name and sender both must match ours).
class ConfigurationChangeObserver : public QObject {
    Q_OBJECT
public:
    ConfigurationChangeObserver(std::function<void()> onChange, QObject* parent);
    ~ConfigurationChangeObserver() override;
    /// Whether the subscription is in place (false without a session bus).
    bool isObserving() const;

private:
    std::unique_ptr<QuorvelNotificationObserver> observer_;
};

} // namespace quorvel
