#pragma once

// The application: the main window with the panel, the delegate (tray, popup, quitting) and the
// one controller, created when the main window is first built.

#include <QObject>
#include <QQmlEngine>

#include <functional>
#include <memory>

#include "Varnock/App/ControllerServices.hpp"

class QQuickView;

namespace quorvel {

class AppDelegate;
class ProxyViewModel;
class SessionResume;

class DesktopAppearance;

class VarnockApp : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.ostrevane.quorvel.App")
public:
    /// D-Bus name and object of the running instance (a second launch raises its window).
    static constexpr const char* busName = "com.ostrevane.quorvel.App";
    static constexpr const char* busPath = "/com/ostrevane/quorvel/App";

    /// `makeServices` is called once, when the controller is created.
    explicit VarnockApp(std::function<ControllerServices()> makeServices = &ControllerServices::standard,
                        QObject* parent = nullptr);
    ~VarnockApp() override;

    /// How the application was started.
    enum class LaunchMode {
        normal,   ///< by the user: the window opens
        atLogin,  ///< by the autostart entry: tray only, the proxy as the last session left it
    };

    /// Signal handlers and tray icon, then the main window (which creates the controller).
    void launch(LaunchMode mode = LaunchMode::normal);
    /// At login: how long to wait for a tray before opening the window instead.
    void setTrayWaitForTesting(int milliseconds) { trayWaitMilliseconds_ = milliseconds; }

    AppDelegate* delegate() const { return delegate_; }
    ProxyViewModel* viewModel();
    QQuickView* mainWindow() const { return mainWindow_; }
    /// The "请求记录" window, created when first shown.
    QQuickView* trafficLogWindow() const { return trafficLogWindow_; }
    /// Shows and raises the traffic log window (the panel and the tray menu ask for it).
    void showTrafficLog();

    /// Claims the instance name on the session bus. False when another instance holds it; that
    /// instance has then been asked to show its window (when `activateExisting`).
    static bool claimSingleInstance(bool activateExisting = true);

public slots:
    /// Called over the bus by a second launch.
    void Activate();
    /// Opens or closes the tray popup (a keyboard shortcut can call it over the bus).
    void TogglePopover();

private:
    void buildMainWindow();
    /// The blocking safe stop, for an event loop that ends without the delegate's consent.
    void stopBeforeTheLoopEnds();

    std::function<ControllerServices()> makeServices_;
    QQmlEngine engine_;
    AppDelegate* delegate_ = nullptr;
    ProxyViewModel* viewModel_ = nullptr;
    QQuickView* mainWindow_ = nullptr;
    QQuickView* trafficLogWindow_ = nullptr;
    DesktopAppearance* appearance_ = nullptr;
    SessionResume* sessionResume_ = nullptr;
    bool showsWindowAtLaunch_ = true;
    int trayWaitMilliseconds_ = 15000;
};

} // namespace quorvel
