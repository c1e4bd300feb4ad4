#pragma once

// The panel's way to clients that ignore the desktop proxy setting: the lines a terminal
// evaluates (those `quorvelctl env` prints) and a throwaway browser (started by `quorvelctl
// browser`, so the profile is removed when the browser closes).

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quorvel {

class ClientReach : public QObject {
    Q_OBJECT
    QML_ELEMENT
    /// The running proxy's port; 0 while it does not run.
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY portChanged)
    /// The sh lines for the port ("" while the proxy does not run or the root is not ready).
    Q_PROPERTY(QString environmentLines READ environmentLines NOTIFY environmentChanged)
    /// Why there are no lines while the proxy runs ("" otherwise).
    Q_PROPERTY(QString environmentProblem READ environmentProblem NOTIFY environmentChanged)
    /// The browser the button starts: "chromium", "firefox", or "" when neither is installed.
    Q_PROPERTY(QString browser READ browser CONSTANT)
    /// Why the browser button is disabled ("" when it is not).
    Q_PROPERTY(QString browserUnavailableReason READ browserUnavailableReason NOTIFY browserStateChanged)
    /// The quorvelctl that starts the browser; default: the one beside the application.
    Q_PROPERTY(QString toolPath READ toolPath WRITE setToolPath NOTIFY browserStateChanged)
    /// The outcome of the last copy or browser start.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
public:
    explicit ClientReach(QObject* parent = nullptr);

    int port() const { return port_; }
    void setPort(int port);
    QString environmentLines() const { return environmentLines_; }
    QString environmentProblem() const { return environmentProblem_; }
    QString browser() const { return browser_; }
    QString browserUnavailableReason() const;
    QString toolPath() const { return toolPath_; }
    void setToolPath(const QString& path);
    QString message() const { return message_; }

    /// Puts the lines on the clipboard.
    Q_INVOKABLE void copyEnvironmentLines();
    /// Starts `quorvelctl browser <browser> --port <port>` on its own; false when it could not.
    Q_INVOKABLE bool openBrowser();

signals:
    void portChanged();
    void environmentChanged();
    void browserStateChanged();
    void messageChanged();

private:
    void setMessage(const QString& message);

    int port_ = 0;
    QString environmentLines_;
    QString environmentProblem_;
    QString browser_;
    QString toolPath_;
    QString message_;
};

} // namespace quorvel
