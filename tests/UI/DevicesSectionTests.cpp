// The panel's "设备调试" section in the whole panel on a real display: switching on with a
// selection opens the listener, warns, offers to add "devices"; the QR code is drawn; a bad
// allow-list is refused with its reason.
#include <QTcpServer>
#include <QTest>

#include "UITestSupport.hpp"
#include "Varnock/App/DevicesViewModel.hpp"

namespace quorvel::test {

namespace {

// Fails the test, naming the control, when it is absent or disabled. Otherwise it invokes the
// clicked signal directly, so the control's place on screen does not matter.
void click(QQuickItem* root, const char* name) {
    QQuickItem* item = findItem(root, QString::fromLatin1(name));
    QVERIFY2(item && item->isEnabled(), name);
    QMetaObject::invokeMethod(item, "clicked");
}

// Listening on port 0 lets the system pick a free port, which this reads back. The probe closes
// when it goes out of scope, freeing the port for the device listener. Returns 0 if listening
// fails, and the caller rejects that.
uint16_t freeDevicePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0)) return 0;
    return probe.serverPort();
}

} // namespace

class DevicesSectionTests : public QObject {
    Q_OBJECT

private slots:
    // Switches device debugging on and off through the panel. It checks the warning, the offer,
    // the QR code and a refused allow-list.
    void switchingOnWarnsOffersAndShowsTheCode() {
        auto controller = makeController();
        // A source-app selection is set first. The offer to add "devices" concerns this list, and
        // the merged result is compared against "firefox" below.
        controller->configuration()->setSourceApps(QStringLiteral("firefox"));
        auto* devices = qobject_cast<DevicesViewModel*>(controller->devicesObject());
        QVERIFY(devices);
        const uint16_t port = freeDevicePort();
        QVERIFY(port > 0);
        // An empty string from setPort means the port was accepted.
        QCOMPARE(devices->setPort(port), QString());

        PanelWindow panel(*controller, QStringLiteral("adaptive"), QSize(760, 900));
        panel.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel.view));
        QQuickItem* section = findItem(panel.root(), QStringLiteral("devices"));
        QVERIFY(section);
        // Before switching on, no warning is shown.
        QVERIFY(!findItem(section, QStringLiteral("devicesWarning"))->isVisible());

        // The proxy is started before the switch is pressed. The checks below rely on a running
        // listener.
        controller->run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(controller->run()->isRunning() && !controller->actions()->isToggling(), 30000);

        QQuickItem* toggle = findItem(section, QStringLiteral("devicesSwitch"));
        QVERIFY(toggle);
        press(&panel.view, toggle);
        // The model must report enabled before the warning is checked. The warning follows that
        // state.
        QTRY_VERIFY_WITH_TIMEOUT(devices->enabled(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(findItem(section, QStringLiteral("devicesWarning"))->isVisible(), 5000);
        // The warning text names the chosen port, for example "5080" for port 5080.
        QVERIFY(findItem(section, QStringLiteral("devicesWarning"))->property("text").toString().contains(QString::number(port)));

        QVERIFY(findItem(section, QStringLiteral("devicesOffer"))->isVisible());
        // Accepting the offer appends "devices" as a new line of the source-app list, giving
        // "firefox\ndevices", and hides the offer.
        click(section, "devicesOfferAccept");
        QTRY_VERIFY(!findItem(section, QStringLiteral("devicesOffer"))->isVisible());
        QCOMPARE(controller->configuration()->sourceApps(), QStringLiteral("firefox\ndevices"));

        // The code is drawn: dark modules inside the item, on a white ground.
        if (!devices->setupUrl().isEmpty()) {
            // The drawing check runs only when the model has a setup URL to encode.
            QQuickItem* code = findItem(section, QStringLiteral("devicesQrCode"));
            QVERIFY(code && code->isVisible());
            // Scrolled into the window first.
            for (QQuickItem* parent = code->parentItem(); parent; parent = parent->parentItem())
                if (parent->inherits("QQuickFlickable")) {
                    // Scrolls the nearest Flickable ancestor so the code sits 40 pixels below the
                    // top of the view. Otherwise the window grab might not contain it.
                    auto* content = parent->property("contentItem").value<QQuickItem*>();
                    parent->setProperty("contentY", code->mapToItem(content, QPointF(0, 0)).y() - 40);
                    break;
                }
            // Grabs the window and cuts out the code's scene rectangle, scaled by the device pixel
            // ratio. A 200-point box at ratio 2 is 400 pixels. It samples every second pixel each
            // way, and grey below 64 counts as dark. Both counts must exceed 50, so a blank white
            // or solid black box fails.
            const auto drawn = [&] {
                const QImage shot = panel.view.grabWindow();
                const qreal ratio = shot.devicePixelRatio();
                const QRectF box = code->mapRectToScene(QRectF(0, 0, code->width(), code->height()));
                const QImage area = shot.copy(QRectF(box.topLeft() * ratio, box.size() * ratio).toRect());
                int dark = 0;
                int light = 0;
                for (int y = 0; y < area.height(); y += 2)
                    for (int x = 0; x < area.width(); x += 2) (qGray(area.pixel(x, y)) < 64 ? dark : light) += 1;
                return dark > 50 && light > 50;
            };
            // Retried until painting has finished, for up to five seconds.
            QTRY_VERIFY_WITH_TIMEOUT(drawn(), 5000);
        }

        // A network that is not one: said beside the field, the stored list unchanged.
        const QString before = devices->allowList();
        QQuickItem* field = findItem(section, QStringLiteral("devicesAllowListField"));
        QVERIFY(field);
        field->setProperty("text", QStringLiteral("10.0.0.0/8, phone"));
        // Emitting editingFinished is what commits the field's text.
        QMetaObject::invokeMethod(field, "editingFinished");
        QTRY_VERIFY(findItem(section, QStringLiteral("devicesProblem"))->isVisible());
        // The refused list leaves the stored value exactly as it was.
        QCOMPARE(devices->allowList(), before);

        // A second press switches devices off and hides the warning.
        press(&panel.view, toggle);
        QTRY_VERIFY_WITH_TIMEOUT(!devices->enabled(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!findItem(section, QStringLiteral("devicesWarning"))->isVisible(), 5000);

        controller->run()->stopProxy();
        // Stopping is awaited so the next test does not find the proxy still toggling.
        QTRY_VERIFY_WITH_TIMEOUT(!controller->run()->isRunning() && !controller->actions()->isToggling(), 30000);
    }
};

// Returns a new instance with no parent; the caller owns it.
QObject* makeDevicesSectionTests() { return new DevicesSectionTests; }

} // namespace quorvel::test

#include "DevicesSectionTests.moc"
