#include "Varnock/App/VarnockApp.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QEvent>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QTimer>

#include "Varnock/App/AppDelegate.hpp"
#include "Varnock/App/DesktopAppearance.hpp"
#include "Varnock/App/ProxyViewModel.hpp"
#include "Varnock/App/SessionResume.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel {

namespace {

const QUrl kPanelUrl(QStringLiteral("qrc:/Varnock/UI/Main.qml"));
const QUrl kTrafficLogUrl(QStringLiteral("qrc:/Varnock/UI/TrafficLogView.qml"));

// Closing hides the window while a tray icon can bring it back; without one, closing means
// quitting, through the same safe path as every other way.
class MainWindow : public QQuickView {
public:
    MainWindow(QQmlEngine* engine, AppDelegate* delegate) : QQuickView(engine, nullptr), delegate_(delegate) {}

protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::Close && !delegate_->statusItem()) {
            event->ignore();
            delegate_->requestTermination();
            return true;
        }
        return QQuickView::event(event);
    }

private:
    AppDelegate* delegate_;
};

} // namespace

VarnockApp::VarnockApp(std::function<ControllerServices()> makeServices, QObject* parent)
    : QObject(parent), makeServices_(std::move(makeServices)) {
    appearance_ = new DesktopAppearance(this);
    delegate_ = new AppDelegate(&engine_, this);
    connect(appearance_, &DesktopAppearance::schemeChanged, delegate_, &AppDelegate::refreshStatusItem);
    sessionResume_ = new SessionResume(QuorvelDefaults::appDefaults(), this);
    // The delegate decides when the application ends.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    // A session logout asks to commit data and then ends the event loop without passing through
    // the delegate, and so does any plain quit(): the safe stop runs there too, blocking, so
    // that the desktop never keeps pointing every program at a port nobody serves.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { stopBeforeTheLoopEnds(); }, Qt::DirectConnection);
        connect(application, &QCoreApplication::aboutToQuit, this, &VarnockApp::stopBeforeTheLoopEnds,
                Qt::DirectConnection);
    }
}

void VarnockApp::stopBeforeTheLoopEnds() {
    if (viewModel_) viewModel_->run()->stopProxyNow();
}

VarnockApp::~VarnockApp() {
    delete delegate_;
    delegate_ = nullptr;
    delete trafficLogWindow_;
    delete mainWindow_;
    delete viewModel_;
}

ProxyViewModel* VarnockApp::viewModel() {
    if (!viewModel_) viewModel_ = new ProxyViewModel(makeServices_());
    return viewModel_;
}

void VarnockApp::launch(LaunchMode mode) {
    delegate_->applicationDidFinishLaunching();
    showsWindowAtLaunch_ = mode == LaunchMode::normal;
    buildMainWindow();
    sessionResume_->observe(viewModel(), delegate_);
    if (mode == LaunchMode::atLogin) {
        // The tray may come up after us at login; without one the window is the only way in.
        if (!delegate_->statusItem()) {
            QTimer::singleShot(trayWaitMilliseconds_, this, [this] {
                if (!delegate_->statusItem()) delegate_->showMainWindow();
            });
        }
        // The stale system proxy settings were already repaired when the controller was built.
        if (SessionResume::shouldStartProxy(true, sessionResume_->recordedState())) viewModel()->run()->startProxy();
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) bus.registerObject(QString::fromLatin1(busPath), this, QDBusConnection::ExportAllSlots);
}

void VarnockApp::buildMainWindow() {
    if (mainWindow_) return;
    ProxyViewModel* controller = viewModel();
    mainWindow_ = new MainWindow(&engine_, delegate_);
    mainWindow_->setTitle(QStringLiteral("Quorvel"));
    mainWindow_->setResizeMode(QQuickView::SizeRootObjectToView);
    mainWindow_->setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(controller)},
                                       {QStringLiteral("widthMode"), QStringLiteral("adaptive")}});
    mainWindow_->setSource(kPanelUrl);
    for (const QQmlError& error : mainWindow_->errors()) qWarning("%s", qPrintable(error.toString()));

    // Resizable down to what the panel declares as its minimum.
    QSize minimum(620, 560);
    if (QQuickItem* root = mainWindow_->rootObject()) {
        const QVariant width = root->property("minimumWidth");
        const QVariant height = root->property("minimumHeight");
        if (width.isValid() && width.toInt() > 0) minimum.setWidth(width.toInt());
        if (height.isValid() && height.toInt() > 0) minimum.setHeight(height.toInt());
    }
    mainWindow_->setMinimumSize(minimum);
    mainWindow_->resize(760, 680);
    delegate_->setMainWindow(mainWindow_);
    delegate_->configure(controller);
    connect(controller, &ProxyViewModel::quitRequested, delegate_, [this] { delegate_->requestTermination(); });
    connect(controller, &ProxyViewModel::trafficLogRequested, this, &VarnockApp::showTrafficLog);
    if (showsWindowAtLaunch_) mainWindow_->show();
}

void VarnockApp::showTrafficLog() {
    if (!trafficLogWindow_) {
        // A plain window: closing it only hides it, the list keeps following the log.
        trafficLogWindow_ = new QQuickView(&engine_, nullptr);
        trafficLogWindow_->setTitle(QStringLiteral("请求记录 — Quorvel"));
        trafficLogWindow_->setResizeMode(QQuickView::SizeRootObjectToView);
        trafficLogWindow_->setInitialProperties(
            {{QStringLiteral("log"), QVariant::fromValue<QObject*>(viewModel()->trafficLogObject())},
             {QStringLiteral("workbench"), QVariant::fromValue<QObject*>(viewModel()->workbenchObject())},
             {QStringLiteral("breakpoints"), QVariant::fromValue<QObject*>(viewModel()->breakpointsObject())}});
        trafficLogWindow_->setSource(kTrafficLogUrl);
        for (const QQmlError& error : trafficLogWindow_->errors()) qWarning("%s", qPrintable(error.toString()));
        if (QQuickItem* root = trafficLogWindow_->rootObject())
            trafficLogWindow_->setMinimumSize(QSize(root->property("minimumWidth").toInt(),
                                                    root->property("minimumHeight").toInt()));
        trafficLogWindow_->resize(1180, 720);
    }
    trafficLogWindow_->show();
    trafficLogWindow_->raise();
    trafficLogWindow_->requestActivate();
}

void VarnockApp::Activate() {
    delegate_->showMainWindow();
}

void VarnockApp::TogglePopover() {
    delegate_->togglePopover();
}

bool VarnockApp::claimSingleInstance(bool activateExisting) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return true;  // nobody to ask; run alone
    const auto reply = bus.interface()->registerService(QString::fromLatin1(busName),
                                                        QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) return true;
    if (!activateExisting) return false;
    QDBusMessage activate = QDBusMessage::createMethodCall(QString::fromLatin1(busName), QString::fromLatin1(busPath),
                                                           QString(), QStringLiteral("Activate"));
    bus.call(activate, QDBus::Block, 3000);
    return false;
}

} // namespace quorvel
