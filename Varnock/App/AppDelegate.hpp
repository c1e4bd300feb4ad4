#pragma once

// The application's delegate: the tray icon and its popup, the termination signals, and the one
// path every way of quitting goes through (menu, panel, signals, closing a tray-less window).

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QTimer>

#include <functional>

class QMenu;
class QQmlEngine;
class QQuickView;
class QSystemTrayIcon;
class QAction;

namespace quorvel {

class ProxyViewModel;
class TerminationSignals;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    /// `engine` loads the popup's panel; it must outlive the delegate.
    explicit AppDelegate(QQmlEngine* engine, QObject* parent = nullptr);
    ~AppDelegate() override;

    /// Installs the signal handlers, then creates the tray icon (when a tray exists).
    void applicationDidFinishLaunching();
    /// Connects the delegate to the controller; each call replaces the previous connection.
    void configure(ProxyViewModel* viewModel);
    /// A quit request from anywhere. Quits at once before `configure`, otherwise after the
    /// controller's termination stop agreed; a request while one is pending changes nothing.
    /// `byUser` is false for a termination signal (a session ending, `kill`).
    void requestTermination(bool byUser = true);

    bool isTerminationPending() const { return isTerminationPending_; }
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    QQuickView* popover() const { return popover_; }
    /// Shows or hides the popup under the tray icon.
    void togglePopover();
    /// The main window, raised by the tray menu and by a second launch.
    void setMainWindow(QQuickView* window) { mainWindow_ = window; }
    void showMainWindow();
    /// Redraws the tray icon (after the palette changed).
    void refreshStatusItem();

    /// The tray icon of a state, in the variant that suits the panel colour.
    static QIcon statusIcon(bool isRunning);
    static QString statusDescription(bool isRunning);
    /// The icon with a dot that says network conditions slow traffic down.
    static QIcon throttledIcon(const QIcon& icon);
    /// The icon with a badge counting the exchanges breakpoints hold.
    static QIcon pausedIcon(const QIcon& icon, int count);

signals:
    /// Emitted when a quit request starts being handled (not for one that finds another pending).
    void terminationRequested(bool byUser);
    /// Emitted with the outcome of each termination stop (true: the application quits).
    void terminationAnswered(bool mayQuit);

private:
    void createStatusItem();
    void updateStatusItem(bool isRunning);
    void ensurePopover();
    void placePopover();

    QQmlEngine* engine_;
    std::function<void(std::function<void(bool)>)> terminationHandler_;
    bool isTerminationPending_ = false;
    TerminationSignals* signalSources_ = nullptr;
    QSystemTrayIcon* statusItem_ = nullptr;
    QMenu* statusMenu_ = nullptr;
    QAction* toggleAction_ = nullptr;
    QAction* breakpointAction_ = nullptr;
    QMetaObject::Connection runningObservation_;
    QQuickView* popover_ = nullptr;
    QPointer<ProxyViewModel> viewModel_;
    QPointer<QQuickView> mainWindow_;
    QTimer trayRetry_;
};

} // namespace quorvel
