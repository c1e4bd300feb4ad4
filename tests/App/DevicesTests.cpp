// The "设备调试" section's view model: the device setting through the configuration session,
// refused input, the addresses and QR code shown for the phone, and the offer to add "devices"
// to the application selection.
#include <QObject>
#include <QQuickItem>
#include <QQuickView>
#include <QTcpServer>
#include <QTest>

#include "AppTestSupport.hpp"
#include "Varnock/App/DevicesViewModel.hpp"
#include "Varnock/App/ProxyViewModel.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/QuorvelNotifications.hpp"

namespace quorvel::test {

namespace {

constexpr int kTimeout = 30000;

LocalInterfaceNetwork interfaceNetwork(const char* name, const char* address, const char* network) {
    return {name, address, NetworkRange::parse(network)};
}

/// A port free on every address at this moment.
uint16_t freeDevicePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0)) return 0;
    return probe.serverPort();
}

/// A section over plain values, for what needs no session.
struct StubDevices {
    DeviceAccess access;
    QString selection;
    DeviceListenerReport report;
    std::vector<LocalInterfaceNetwork> interfaces{interfaceNetwork("wlan0", "192.168.7.20", "192.168.7.0/24"),
                                                  interfaceNetwork("wlan0", "fd00::5", "fd00::/64")};
    std::vector<uint16_t> firewallAsked;

    DevicesViewModel::Sources sources() {
        return {[this] { return access; }, [this](DeviceAccess next) { access = std::move(next); },
                [this] { return selection; }, [this](QString text) { selection = std::move(text); },
                [this] { return report; }, [this] { return interfaces; },
                [this](uint16_t port) {
                    firewallAsked.push_back(port);
                    return QStringList{QStringLiteral("ufw blocks %1").arg(port)};
                },
                [] { return QStringLiteral("AB:CD"); }};
    }
};

} // namespace

class DevicesTests : public QObject {
    Q_OBJECT

private slots:
    void init() {
        QuorvelConfigurationRepository(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter())
            .reset(false);
        resetGnomeProxySettings();
    }

    void settingIsSavedAppliedAndFollowsTheCommandLine() {
        TestServices t;
        ProxyViewModel vm(t.services);
        auto* section = qobject_cast<DevicesViewModel*>(vm.devicesObject());
        QVERIFY(section);
        QCOMPARE(section->enabled(), false);
        QCOMPARE(section->port(), int(DeviceAccess::defaultPort));
        vm.run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.actions()->isToggling(), kTimeout);
        QVERIFY(vm.run()->isRunning());
        const ProxyServerHandlePtr server = t.serverLog->servers().back();

        // A free port for the device listener, so switching on really opens it.
        const uint16_t port = freeDevicePort();
        QCOMPARE(section->setPort(port), QString());
        section->setAllowList(QStringLiteral("10.1.0.0/16 ，fd00::/8"));
        QCOMPARE(section->problem(), QString());
        section->setEnabled(true);
        const DeviceAccess expected{true, port, {"10.1.0.0/16", "fd00::/8"}};
        QCOMPARE(server->liveConfiguration().devices, expected);
        section->refreshStatus();
        QVERIFY(section->listening());
        QVERIFY(section->warning().contains(QString::number(port)));
        // The fingerprint the set-up page shows, of the root this run intercepts with.
        QCOMPARE(section->fingerprint().count(u':'), 31);
        QCOMPARE(section->listenerProblem(), QString());
        vm.configuration()->flush();
        QCOMPARE(t.configuration->load().devices, expected);

        // Another program holds the next port: the section says so instead of a silent nothing.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        QCOMPARE(section->setPort(holder.serverPort()), QString());
        QVERIFY(!section->listening());
        QVERIFY(section->listenerProblem().contains(QString::number(holder.serverPort())));
        QCOMPARE(section->setPort(port), QString());
        QVERIFY(section->listening());

        // quorvelctl switches it off: the section and the running server follow.
        QuorvelConfigurationRepository tool(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter());
        ProxyConfiguration off = tool.loadConfiguration();
        off.devices.enabled = false;
        const auto posted = tool.saveConfiguration(off, true);
        QVERIFY(posted && posted->posted);
        QTRY_COMPARE_WITH_TIMEOUT(section->enabled(), false, kTimeout);
        QVERIFY(!server->liveConfiguration().devices.enabled);
        QTRY_VERIFY_WITH_TIMEOUT((section->refreshStatus(), !section->listening()), kTimeout);
        QCOMPARE(section->warning(), QString());
        QCOMPARE(section->allowList(), QStringLiteral("10.1.0.0/16, fd00::/8"));

        vm.run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.actions()->isToggling(), kTimeout);
    }

    void refusedInputIsShownAndNothingChanges_data() {
        QTest::addColumn<QString>("allowList");
        QTest::addColumn<int>("port");
        QTest::newRow("prefix too long") << QStringLiteral("10.0.0.0/33") << 8888;
        QTest::newRow("not a network") << QStringLiteral("10.0.0.0/8, wifi") << 8888;
        QTest::newRow("IPv6 prefix too long") << QStringLiteral("fd00::/129") << 8888;
        QTest::newRow("port zero") << QString() << 0;
        QTest::newRow("port too large") << QString() << 70000;
    }
    void refusedInputIsShownAndNothingChanges() {
        QFETCH(QString, allowList);
        QFETCH(int, port);
        StubDevices stub;
        stub.access.allowedNetworks = {"192.168.7.0/24"};
        const DeviceAccess before = stub.access;
        DevicesViewModel section(stub.sources());
        if (!allowList.isEmpty()) section.setAllowList(allowList);
        if (port != 8888) QVERIFY(!section.setPort(port).isEmpty());
        QVERIFY(!section.problem().isEmpty());
        QCOMPARE(stub.access, before);
        // The next good edit clears the message.
        QCOMPARE(section.setPort(9000), QString());
        QCOMPARE(section.problem(), QString());
    }

    void addressesAndQrCodeForThePhone() {
        StubDevices stub;
        DevicesViewModel section(stub.sources());
        QCOMPARE(section.addresses(), (QStringList{QStringLiteral("192.168.7.20:8888"), QStringLiteral("[fd00::5]:8888")}));
        QCOMPARE(section.setupUrl(), QStringLiteral("http://192.168.7.20:8888/"));
        section.setSetupAddress(1);
        QCOMPARE(section.setupUrl(), QStringLiteral("http://[fd00::5]:8888/"));
        QCOMPARE(section.localNetworks(), QStringLiteral("192.168.7.0/24, fd00::/64"));

        const QImage code = section.qrCode();
        QVERIFY(!code.isNull());
        QCOMPARE(code.width(), code.height());
        QVERIFY(code.width() >= 21 + 8); // the smallest symbol and its quiet zone
        // Dark modules inside, a white quiet zone around.
        QCOMPARE(code.pixelColor(0, 0), QColor(Qt::white));
        QCOMPARE(code.pixelColor(4, 4), QColor(Qt::black)); // a finder pattern's corner
        QVERIFY(qrCodeImage(QString()).isNull());

        // Without a network address there is nothing to type and no code.
        stub.interfaces.clear();
        section.refresh();
        QVERIFY(section.addresses().isEmpty());
        QCOMPARE(section.setupUrl(), QString());
        QVERIFY(section.qrCode().isNull());
    }

    void switchingOnTakesThisMachinesNetworks() {
        StubDevices stub;
        DevicesViewModel section(stub.sources());
        section.setEnabled(true);
        QCOMPARE(stub.access.allowedNetworks, (std::vector<std::string>{"192.168.7.0/24", "fd00::/64"}));
        // A list the user wrote stays as it is.
        section.setEnabled(false);
        section.setAllowList(QStringLiteral("10.0.0.0/8"));
        section.setEnabled(true);
        QCOMPARE(stub.access.allowedNetworks, (std::vector<std::string>{"10.0.0.0/8"}));
    }

    void offerToAddDevicesToTheSelection_data() {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<bool>("offered");
        QTest::newRow("empty selection takes devices already") << QString() << false;
        QTest::newRow("browsers only") << QStringLiteral("firefox\nchromium") << true;
        QTest::newRow("devices already there") << QStringLiteral("firefox\nDevices") << false;
        QTest::newRow("one device by name is not all") << QStringLiteral("device 192.168.7.30") << true;
    }
    void offerToAddDevicesToTheSelection() {
        QFETCH(QString, selection);
        QFETCH(bool, offered);
        StubDevices stub;
        stub.selection = selection;
        DevicesViewModel section(stub.sources());
        QVERIFY(!section.offerAddDevices());
        section.setEnabled(true);
        QCOMPARE(section.offerAddDevices(), offered);
        if (!offered) return;
        section.addDevicesToSelection();
        QVERIFY(!section.offerAddDevices());
        QCOMPARE(stub.selection, selection + QStringLiteral("\ndevices"));
        // Switched off and on again: nothing more to offer.
        section.setEnabled(false);
        section.setEnabled(true);
        QVERIFY(!section.offerAddDevices());
    }

    void offerIsDismissedAndNotMadeWhenSwitchingOff() {
        StubDevices stub;
        stub.selection = QStringLiteral("firefox");
        DevicesViewModel section(stub.sources());
        section.setEnabled(true);
        QVERIFY(section.offerAddDevices());
        section.dismissOffer();
        QVERIFY(!section.offerAddDevices());
        QCOMPARE(stub.selection, QStringLiteral("firefox"));
        section.setEnabled(false);
        QVERIFY(!section.offerAddDevices());
    }

    void devicesSeenWhileTheListenerIsOpen() {
        StubDevices stub;
        DevicesViewModel section(stub.sources());
        QVERIFY(!section.listening());
        QCOMPARE(section.warning(), QString());
        stub.report = {true, 8888, 3, {{"192.168.7.31", 12, 4}, {"fd00::9", 600, 1}}};
        section.refreshStatus();
        QVERIFY(section.listening());
        QVERIFY(!section.warning().isEmpty());
        QCOMPARE(section.refused(), 3);
        const QVariantList devices = section.devices();
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[0].toMap().value("address").toString(), QStringLiteral("192.168.7.31"));
        QCOMPARE(devices[0].toMap().value("connections").toInt(), 4);
        QCOMPARE(devices[1].toMap().value("seen").toString(), QStringLiteral("10 分钟前"));
    }

    void takenDevicePortIsSaid() {
        StubDevices stub;
        DevicesViewModel section(stub.sources());
        section.setEnabled(true);
        QCOMPARE(section.listenerProblem(), QString()); // no proxy runs: nothing to say yet
        stub.report = {true, std::nullopt, 0, {}};
        section.refreshStatus();
        QVERIFY(section.listenerProblem().contains(QStringLiteral("8888")));
        QCOMPARE(section.warning(), QString());
        section.setEnabled(false);
        QCOMPARE(section.listenerProblem(), QString());
    }

    void firewallIsAskedWhenSwitchedOnOrMoved() {
        StubDevices stub;
        DevicesViewModel section(stub.sources());
        QCOMPARE(section.firewall(), QString());
        QVERIFY(stub.firewallAsked.empty());
        section.setEnabled(true);
        QCOMPARE(section.firewall(), QStringLiteral("ufw blocks 8888"));
        QCOMPARE(section.fingerprint(), QStringLiteral("AB:CD"));
        section.setAllowList(QStringLiteral("10.0.0.0/8"));
        section.refreshStatus();
        QCOMPARE(stub.firewallAsked, (std::vector<uint16_t>{8888}));
        section.setPort(9001);
        QCOMPARE(section.firewall(), QStringLiteral("ufw blocks 9001"));
        section.setEnabled(false);
        QCOMPARE(section.firewall(), QString());
        QCOMPARE(stub.firewallAsked, (std::vector<uint16_t>{8888, 9001}));
    }

    void sectionShowsTheCodeAndTheOffer() {
        StubDevices stub;
        stub.selection = QStringLiteral("firefox");
        DevicesViewModel section(stub.sources());
        QQuickView view;
        view.setInitialProperties({{"model", QVariant::fromValue<QObject*>(&section)}});
        view.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/DevicesSection.qml")));
        QVERIFY2(view.errors().isEmpty(), qPrintable(view.errors().value(0).toString()));
        auto* root = view.rootObject();
        QQuickItem* toggle = root->findChild<QQuickItem*>(QStringLiteral("devicesSwitch"));
        QVERIFY(toggle);
        QMetaObject::invokeMethod(toggle, "toggle");
        QMetaObject::invokeMethod(toggle, "toggled");
        QVERIFY(stub.access.enabled);
        QVERIFY(root->findChild<QQuickItem*>(QStringLiteral("devicesOffer"))->isVisible());
        auto* code = root->findChild<QQuickItem*>(QStringLiteral("devicesQrCode"));
        QVERIFY(code);
        QVERIFY(!code->property("image").value<QImage>().isNull());
        QCOMPARE(root->findChild<QObject*>(QStringLiteral("devicesSetupUrl"))->property("text").toString(),
                 QStringLiteral("http://192.168.7.20:8888/"));
    }
};

QObject* makeDevicesTests() { return new DevicesTests; }

} // namespace quorvel::test

#include "DevicesTests.moc"
