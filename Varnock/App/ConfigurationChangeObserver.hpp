#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace quorvel {

/// Listens on the session bus for the command-line tool's "configuration changed" announcement
/// and calls back on the UI thread for each one whose name and sender match ours.
class ConfigurationChangeObserver : public QObject {
    Q_OBJECT
public:
    ConfigurationChangeObserver(std::function<void()> onChange, QObject* parent);
    /// Whether the subscription is in place (false without a session bus).
    bool isObserving() const { return isObserving_; }

private slots:
    void onAnnouncement(const QString& name, const QString& sender);

private:
    std::function<void()> onChange_;
    bool isObserving_ = false;
};

} // namespace quorvel
