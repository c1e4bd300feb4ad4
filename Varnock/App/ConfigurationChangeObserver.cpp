#include "Varnock/App/ConfigurationChangeObserver.hpp"

#include <QDBusConnection>

#include "Varnock/App/NotificationNames.hpp"

namespace quorvel {

ConfigurationChangeObserver::ConfigurationChangeObserver(std::function<void()> onChange, QObject* parent)
    : QObject(parent), onChange_(std::move(onChange)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    isObserving_ = bus.connect(QString(), QString::fromLatin1(notificationBus::path),
                               QString::fromLatin1(notificationBus::interface),
                               QString::fromLatin1(notificationBus::member), this,
                               SLOT(onAnnouncement(QString, QString)));
}

void ConfigurationChangeObserver::onAnnouncement(const QString& name, const QString& sender) {
    if (name != QString::fromLatin1(notificationBus::configurationChanged)) return;
    if (sender != QString::fromLatin1(notificationBus::appIdentifier)) return;
    onChange_();
}

} // namespace quorvel
