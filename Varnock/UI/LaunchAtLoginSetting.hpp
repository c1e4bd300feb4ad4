#pragma once

// The panel's "start at login" switch: the XDG autostart entry, read fresh on every query so that
// a change made in the desktop's own start-up settings shows.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quorvel {

class LaunchAtLoginSetting : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
public:
    using QObject::QObject;

    /// Whether the autostart entry exists and is switched on.
    bool isEnabled() const;
    /// Writes the entry for this executable, or removes it; a failure keeps the old state and
    /// sets errorText.
    void setEnabled(bool enabled);
    /// The last failure's message, "" after a success.
    QString errorText() const { return errorText_; }

signals:
    void enabledChanged();
    void errorTextChanged();

private:
    QString errorText_;
};

} // namespace quorvel
