/*
 * Owns the tray icon, its menu and the popup panel, and sends every quit through
 * requestTermination. applicationDidFinishLaunching installs signal handling and tries to create
 * the tray icon. configure binds a ProxyViewModel and wires its run, network-conditions,
 * breakpoint and action signals to updateStatusItem. That method redraws the icon with a
 * throttling dot and a paused-count badge, and rewrites the tooltip and menu texts. A termination
 * waits for the bound controller's stop callback, and only one request is handled at a time.
 */
#include "Varnock/App/AppDelegate.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>

#include "Varnock/App/BreakpointsViewModel.hpp"
#include "Varnock/App/NetworkConditionsViewModel.hpp"
#include "Varnock/App/ProxyViewModel.hpp"
#include "Varnock/App/TerminationSignals.hpp"

namespace quorvel {

namespace {

const QUrl kPanelUrl(QStringLiteral("qrc:/Varnock/UI/Main.qml"));
constexpr int kPopoverWidth = 540;
constexpr int kPopoverHeight = 680;

// A panel whose surroundings are dark wants the light glyph.
bool prefersLightGlyph() {
    // Lightness runs from 0 to 255, so a value below 128 means a dark window colour.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

} // namespace

AppDelegate::AppDelegate(QQmlEngine* engine, QObject* parent) : QObject(parent), engine_(engine) {
    // A tray can appear after the session starts; look again now and then until one does.
    trayRetry_.setInterval(5000);
    connect(&trayRetry_, &QTimer::timeout, this, &AppDelegate::createStatusItem);
}

AppDelegate::~AppDelegate() {
    // The popup is created without a parent, so the delegate deletes it itself.
    delete popover_;
}

void AppDelegate::applicationDidFinishLaunching() {
    if (!signalSources_) {
        signalSources_ = new TerminationSignals(this);
        signalSources_->install();
        // A signal is not a user request, so terminationRequested reports false.
        connect(signalSources_, &TerminationSignals::received, this, [this](int) { requestTermination(false); });
    }
    createStatusItem();
}

void AppDelegate::configure(ProxyViewModel* viewModel) {
    viewModel_ = viewModel;
    QPointer<ProxyViewModel> weak(viewModel);
    // The handler holds only a weak pointer: once the view model is gone, the completion gets true
    // at once and the quit goes ahead.
    terminationHandler_ = [weak](std::function<void(bool)> completion) {
        if (weak)
            weak->run()->stopProxyForTermination(std::move(completion));
        else
            completion(true);
    };
    // If the tray icon does not exist yet, creating it here lets it wire its toggle action and
    // initial state to the new model; an existing icon is left alone.
    createStatusItem();

    // New popup content on the same controller.
    delete popover_;
    // The next togglePopover builds a fresh view whose viewModel property points at the new
    // controller.
    popover_ = nullptr;

    // Dropping the old connection stops a previous controller's running state from redrawing the
    // icon.
    disconnect(runningObservation_);
    runningObservation_ = connect(viewModel->run(), &ProxyRunState::isRunningChanged, this,
                                  [this](bool isRunning) { updateStatusItem(isRunning); });
    updateStatusItem(viewModel->run()->isRunning());
    // Forgotten throttling is a common pain: the icon and its tooltip say when it is on.
    if (auto* conditions = qobject_cast<NetworkConditionsViewModel*>(viewModel->networkConditionsObject()))
        connect(conditions, &NetworkConditionsViewModel::changed, this, &AppDelegate::refreshStatusItem);
    // A held exchange waits for someone: the icon counts them.
    if (auto* breakpoints = qobject_cast<BreakpointsViewModel*>(viewModel->breakpointsObject())) {
        connect(breakpoints, &BreakpointsViewModel::pausedChanged, this, &AppDelegate::refreshStatusItem);
        connect(breakpoints, &BreakpointsViewModel::enabledChanged, this, &AppDelegate::refreshStatusItem);
    }
    // toggleAction_ exists only once the tray icon was created; createStatusItem makes the same
    // connection when it creates the icon later.
    if (toggleAction_) {
        connect(viewModel->actions(), &ActionState::isTogglingChanged, toggleAction_,
                [this] { if (viewModel_) toggleAction_->setEnabled(!viewModel_->actions()->isToggling()); });
    }
}

void AppDelegate::requestTermination(bool byUser) {
    // A second request while one is pending is dropped without emitting anything.
    if (isTerminationPending_) return;
    emit terminationRequested(byUser);
    // Before configure there is no controller to stop, so the quit happens at once.
    if (!terminationHandler_) {
        emit terminationAnswered(true);
        QCoreApplication::quit();
        return;
    }
    isTerminationPending_ = true;
    QPointer<AppDelegate> weak(this);
    // The completion may run after the delegate is gone, so it checks the weak pointer, but the
    // quit still happens when it is allowed.
    terminationHandler_([weak](bool mayQuit) {
        if (weak) {
            weak->isTerminationPending_ = false;
            emit weak->terminationAnswered(mayQuit);
        }
        // When mayQuit is false the application keeps running, and the cleared pending flag lets a
        // later request try again.
        if (mayQuit && QCoreApplication::instance()) QCoreApplication::quit();
    });
}

// MARK: - Tray icon

QIcon AppDelegate::statusIcon(bool isRunning) {
    // Our own mark, not the theme's network icons (which read as "network down"): filled in the
    // brand colour while running, a hollow outline in the panel's text colour when stopped.
    const QString variant = prefersLightGlyph() ? QStringLiteral("dark") : QStringLiteral("light");
    // A dark panel picks the "dark" variant; for example, running on a dark panel loads
    // status-on-dark.png.
    return QIcon(QStringLiteral(":/quorvel/icons/status-%1-%2.png")
                     .arg(isRunning ? QStringLiteral("on") : QStringLiteral("off"), variant));
}

QString AppDelegate::statusDescription(bool isRunning) {
    return isRunning ? QStringLiteral("Quorvel，代理已开启") : QStringLiteral("Quorvel，代理已关闭");
}

void AppDelegate::createStatusItem() {
    // The icon is created at most once; later calls, including those from the retry timer, return
    // here.
    if (statusItem_) return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // With no tray yet, the timer calls back every five seconds until one appears.
        if (!trayRetry_.isActive()) trayRetry_.start();
        return;
    }
    trayRetry_.stop();

    // The menu has no parent; it is scheduled for deletion when the delegate is destroyed.
    statusMenu_ = new QMenu();
    QAction* show = statusMenu_->addAction(QStringLiteral("打开 Quorvel"));
    connect(show, &QAction::triggered, this, &AppDelegate::showMainWindow);
    QAction* traffic = statusMenu_->addAction(QStringLiteral("请求记录"));
    connect(traffic, &QAction::triggered, this, [this] {
        if (viewModel_) viewModel_->showTrafficLog();
    });
    toggleAction_ = statusMenu_->addAction(QStringLiteral("开启代理"));
    connect(toggleAction_, &QAction::triggered, this, [this] {
        if (viewModel_) viewModel_->run()->toggleProxy();
    });
    breakpointAction_ = statusMenu_->addAction(QStringLiteral("断点"));
    breakpointAction_->setCheckable(true);
    connect(breakpointAction_, &QAction::triggered, this, [this](bool checked) {
        if (auto* breakpoints = viewModel_ ? qobject_cast<BreakpointsViewModel*>(viewModel_->breakpointsObject()) : nullptr)
            breakpoints->setEnabled(checked);
    });
    statusMenu_->addSeparator();
    QAction* quit = statusMenu_->addAction(QStringLiteral("退出"));
    connect(quit, &QAction::triggered, this, [this] { requestTermination(); });

    statusItem_ = new QSystemTrayIcon(this);
    statusItem_->setContextMenu(statusMenu_);
    connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a primary click (Trigger) toggles the popup; the context menu is opened by the tray
        // itself.
        if (reason == QSystemTrayIcon::Trigger) togglePopover();
    });
    connect(this, &QObject::destroyed, statusMenu_, &QObject::deleteLater);
    if (viewModel_) {
        connect(viewModel_->actions(), &ActionState::isTogglingChanged, toggleAction_,
                [this] { if (viewModel_) toggleAction_->setEnabled(!viewModel_->actions()->isToggling()); });
    }
    updateStatusItem(viewModel_ ? viewModel_->run()->isRunning() : false);
    statusItem_->show();
}

QIcon AppDelegate::throttledIcon(const QIcon& icon) {
    // Uses the first size the icon lists, or 64×64 when it lists none.
    const QSize size = icon.availableSizes().value(0, QSize(64, 64));
    QPixmap pixmap = icon.pixmap(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xf5, 0x9e, 0x0b));
    // An amber dot 42% of the width wide, in the bottom-right corner: about 26.9 px on a 64 px
    // icon.
    const qreal dot = pixmap.width() * 0.42;
    painter.drawEllipse(QRectF(pixmap.width() - dot, pixmap.height() - dot, dot, dot));
    return QIcon(pixmap);
}

QIcon AppDelegate::pausedIcon(const QIcon& icon, int count) {
    const QSize size = icon.availableSizes().value(0, QSize(64, 64));
    QPixmap pixmap = icon.pixmap(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A red badge 58% of the width wide, in the top-right corner: about 37.1 px on a 64 px icon.
    const qreal badge = pixmap.width() * 0.58;
    const QRectF circle(pixmap.width() - badge, 0, badge, badge);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xd7, 0x60, 0x3f));
    painter.drawEllipse(circle);
    QFont font = painter.font();
    font.setBold(true);
    // Counts above 9 get a smaller font: on a 64 px icon, 5 is drawn at 25 px and 12 at 18 px.
    font.setPixelSize(int(badge * (count > 9 ? 0.5 : 0.7)));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(circle, Qt::AlignCenter, count > 99 ? QStringLiteral("99+") : QString::number(count));
    return QIcon(pixmap);
}

void AppDelegate::updateStatusItem(bool isRunning) {
    if (!statusItem_) return;
    auto* conditions = viewModel_ ? qobject_cast<NetworkConditionsViewModel*>(viewModel_->networkConditionsObject()) : nullptr;
    auto* breakpoints = viewModel_ ? qobject_cast<BreakpointsViewModel*>(viewModel_->breakpointsObject()) : nullptr;
    const bool throttling = conditions && conditions->enabled();
    const int paused = breakpoints ? breakpoints->count() : 0;
    // The throttling dot is drawn first, so the paused badge lies on top of it.
    QIcon icon = throttling ? throttledIcon(statusIcon(isRunning)) : statusIcon(isRunning);
    if (paused > 0) icon = pausedIcon(icon, paused);
    statusItem_->setIcon(icon);
    // Appends the network-conditions profile (with "custom" shown by its own label) and the paused
    // count to the running description.
    statusItem_->setToolTip(statusDescription(isRunning) +
                            (throttling ? QStringLiteral("，网络模拟：") + (conditions->profile() == QStringLiteral("custom")
                                                                          ? QStringLiteral("自定义")
                                                                          : conditions->profile())
                                        : QString()) +
                            (paused > 0 ? QStringLiteral("，%1 个请求在断点暂停").arg(paused) : QString()));
    // Keeps the checkable menu item in step with the stored switch, including changes made
    // elsewhere.
    if (breakpointAction_) breakpointAction_->setChecked(breakpoints && breakpoints->enabled());
    if (toggleAction_) toggleAction_->setText(isRunning ? QStringLiteral("关闭代理") : QStringLiteral("开启代理"));
    statusItem_->show();
}

void AppDelegate::refreshStatusItem() {
    updateStatusItem(viewModel_ ? viewModel_->run()->isRunning() : false);
}

// MARK: - Popup

void AppDelegate::ensurePopover() {
    // Built lazily, at most once per configured controller, and never without one.
    if (popover_ || !viewModel_) return;
    popover_ = new QQuickView(engine_, nullptr);
    popover_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    popover_->setTitle(QStringLiteral("Quorvel"));
    popover_->setResizeMode(QQuickView::SizeRootObjectToView);
    // The initial properties are set before setSource, so the panel's root gets the controller and
    // the fixed width mode when it is created.
    popover_->setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(viewModel_.data())},
                                    {QStringLiteral("widthMode"), QStringLiteral("fixed")}});
    popover_->setSource(kPanelUrl);
    popover_->resize(kPopoverWidth, kPopoverHeight);
    // Transient: it closes when the user turns to something else.
    connect(popover_, &QWindow::activeChanged, this, [this] {
        if (popover_ && !popover_->isActive() && popover_->isVisible()) {
            popover_->setProperty("quorvelHiddenAt", QDateTime::currentMSecsSinceEpoch());
            popover_->hide();
        }
    });
}

void AppDelegate::placePopover() {
    // When the tray gives no valid geometry, the primary screen is used and the popup goes to its
    // top-right corner.
    const QRect icon = statusItem_ ? statusItem_->geometry() : QRect();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize size = popover_->size();
    QPoint origin;
    if (icon.isValid()) {
        origin.setX(icon.center().x() - size.width() / 2);
        // Below the icon on a top panel, above it on a bottom one.
        origin.setY(icon.center().y() < area.center().y() ? icon.bottom() + 4 : icon.top() - size.height() - 4);
    } else {
        origin = QPoint(area.right() - size.width(), area.top());
    }
    // The max keeps the upper bound at or above the lower one when the popup is wider than the
    // area; for an area from 0 to 1919 and a 540 px popup, x is limited to 0–1379.
    origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    origin.setY(std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
    popover_->setPosition(origin);
}

void AppDelegate::togglePopover() {
    if (!statusItem_) return;
    if (popover_ && popover_->isVisible()) {
        popover_->hide();
        return;
    }
    // The click on the icon already took the focus away and closed it: that click means "close".
    if (popover_) {
        const qint64 hiddenAt = popover_->property("quorvelHiddenAt").toLongLong();
        // A focus-loss hide within the last 300 ms means this very click caused it, so the popup
        // stays closed; a zero stamp means it never hid that way.
        if (hiddenAt && QDateTime::currentMSecsSinceEpoch() - hiddenAt < 300) return;
    }
    ensurePopover();
    if (!popover_) return;
    placePopover();
    popover_->show();
    popover_->raise();
    popover_->requestActivate();
}

void AppDelegate::showMainWindow() {
    // With no window set, the menu item does nothing; the QPointer also clears itself if the
    // window is destroyed.
    if (!mainWindow_) return;
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
}

} // namespace quorvel
