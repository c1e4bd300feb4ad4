// The tray icon and its popup on a real X display with trayer as the tray host.
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include "AppTestSupport.hpp"
#include "Varnock/App/AppDelegate.hpp"
#include "Varnock/App/NetworkConditionsViewModel.hpp"
#include "Varnock/App/ProxyViewModel.hpp"
#include "Varnock/App/VarnockApp.hpp"

namespace quorvel::test {

class TrayTests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        resetGnomeProxySettings();
        trayer_.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                                  QStringLiteral("right"), QStringLiteral("--widthtype"),
                                                  QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("28")});
        QVERIFY(trayer_.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 20000);
    }

    void cleanupTestCase() {
        trayer_.terminate();
        trayer_.waitForFinished(5000);
    }

    // Our own mark in one of its two panel variants, never a theme icon.
    static bool isStatusIcon(const QIcon& icon, const char* state) {
        if (!icon.name().isEmpty()) return false;
        // Compared in the pixmap's own premultiplied form, which the file's pixels round to.
        const QImage shown = icon.pixmap(QSize(64, 64)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        for (const char* variant : {"light", "dark"}) {
            const QImage file(QStringLiteral(":/quorvel/icons/status-%1-%2.png").arg(QLatin1String(state), QLatin1String(variant)));
            if (shown == file.convertToFormat(QImage::Format_ARGB32_Premultiplied)) return true;
        }
        return false;
    }

    void iconFollowsTheProxyAndTogglesThePopup() {
        TestServices t;
        VarnockApp shell([&] { return t.services; });
        shell.launch();
        AppDelegate* delegate = shell.delegate();
        QSystemTrayIcon* item = delegate->statusItem();
        QVERIFY(item);
        QVERIFY(item->isVisible());
        QCOMPARE(item->toolTip(), QStringLiteral("Quorvel，代理已关闭"));
        QVERIFY(isStatusIcon(item->icon(), "off"));

        ProxyViewModel* vm = shell.viewModel();
        vm->run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm->actions()->isToggling(), 30000);
        QVERIFY(vm->run()->isRunning());
        QCOMPARE(item->toolTip(), QStringLiteral("Quorvel，代理已开启"));
        QVERIFY(isStatusIcon(item->icon(), "on"));

        // A click opens the popup with the panel in its fixed width; a second click closes it.
        delegate->togglePopover();
        QQuickView* popover = delegate->popover();
        QVERIFY(popover);
        QTRY_VERIFY(popover->isVisible());
        QCOMPARE(popover->width(), 540);
        QVERIFY(popover->rootObject());
        QCOMPARE(popover->rootObject()->property("widthMode").toString(), QStringLiteral("fixed"));
        delegate->togglePopover();
        QTRY_VERIFY(!popover->isVisible());

        // With a tray, closing the window leaves the application running in the tray.
        QQuickView* window = shell.mainWindow();
        QTRY_VERIFY(window->isVisible());
        window->close();
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(!delegate->isTerminationPending());
        QVERIFY(vm->run()->isRunning());
        shell.Activate();  // what a second launch does
        QTRY_VERIFY(window->isVisible());

        vm->run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm->actions()->isToggling(), 30000);
        QCOMPARE(item->toolTip(), QStringLiteral("Quorvel，代理已关闭"));

        // Network conditions on: a dot on the icon and the profile in the tooltip, until turned off.
        auto* conditions = qobject_cast<NetworkConditionsViewModel*>(vm->networkConditionsObject());
        QVERIFY(conditions);
        conditions->setProfile(QStringLiteral("3G"));
        conditions->setEnabled(true);
        QCOMPARE(item->toolTip(), QStringLiteral("Quorvel，代理已关闭，网络模拟：3G"));
        QVERIFY(!isStatusIcon(item->icon(), "off"));
        conditions->setEnabled(false);
        QCOMPARE(item->toolTip(), QStringLiteral("Quorvel，代理已关闭"));
        QVERIFY(isStatusIcon(item->icon(), "off"));
    }

private:
    QProcess trayer_;
};

QObject* makeTrayTests() { return new TrayTests; }

} // namespace quorvel::test

#include "TrayTests.moc"
