/*
 * Subscribes to the distributed notification center for configuration-change notifications from
 * this app's identifier and calls onChange on the UI thread. toUIThread queues each delivery onto
 * the application's event loop and drops it when no QCoreApplication exists. The QPointer check
 * skips onChange once this object is destroyed.
 */
#include "Varnock/App/ConfigurationChangeObserver.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/QuorvelNotifications.hpp"

namespace quorvel {

ConfigurationChangeObserver::ConfigurationChangeObserver(std::function<void()> onChange, QObject* parent)
    : QObject(parent) {
    QPointer<ConfigurationChangeObserver> weak(this);
    // Deliveries arrive on the observer's own thread; hop onto the UI thread before calling back.
    auto toUIThread = [](std::function<void()> job) {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
    };
    observer_ = QuorvelNotificationCenter::distributedCenter()->observe(
        QuorvelNotificationNames::configurationChanged, QuorvelDefaults::appIdentifier,
        [weak, onChange = std::move(onChange)](const QuorvelNotification&) {
            if (weak) onChange();
        },
        toUIThread);
}

ConfigurationChangeObserver::~ConfigurationChangeObserver() = default;

// False when observe returned no observer or its subscription is not active.
bool ConfigurationChangeObserver::isObserving() const { return observer_ && observer_->isObserving(); }

} // namespace quorvel
