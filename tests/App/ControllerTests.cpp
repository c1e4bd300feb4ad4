// The controller's life cycle over the real engine and the real GNOME proxy settings (dconf on
// the test's private session bus).
#include <QSignalSpy>
#include <QTest>

#include "AppTestSupport.hpp"
#include "Varnock/App/ProxyViewModel.hpp"

namespace quorvel::test {

namespace {

const QString kProxy = QStringLiteral("org.gnome.system.proxy");
const QString kHTTP = QStringLiteral("org.gnome.system.proxy.http");
const QString kHTTPS = QStringLiteral("org.gnome.system.proxy.https");
constexpr int kTimeout = 30000;

bool waitIdle(ProxyViewModel& vm) {
    return QTest::qWaitFor([&] { return !vm.isToggling(); }, kTimeout);
}

bool startAndWait(ProxyViewModel& vm) {
    vm.startProxy();
    return waitIdle(vm) && vm.isRunning();
}

} // namespace

class ControllerTests : public QObject {
    Q_OBJECT

private slots:
    void init() { resetGnomeProxySettings(); }

    void startAndStopFollowTheSystemProxy() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QCOMPARE(vm.statusText(), QStringLiteral("代理未启动"));
        QCOMPARE(vm.proxyEndpointText(), QStringLiteral("HTTP proxy: 启动后自动分配端口"));

        vm.startProxy();
        QVERIFY(vm.isToggling());
        QCOMPARE(vm.statusText(), QStringLiteral("正在开启代理"));
        vm.startProxy();  // a second press while the first start runs
        vm.toggleProxy();
        QVERIFY(waitIdle(vm));
        QVERIFY(vm.isRunning());
        QCOMPARE(t.serverLog->count(), size_t(1));

        const uint16_t port = vm.activeListenPort().value_or(0);
        QVERIFY(port != 0);
        QCOMPARE(vm.statusText(), QStringLiteral("本地代理服务运行中"));
        QCOMPARE(vm.proxyEndpointText(), QStringLiteral("HTTP proxy: 127.0.0.1:%1").arg(port));
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'manual'"));
        QCOMPARE(gsetting(kHTTP, "host"), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(gsetting(kHTTP, "port"), QString::number(port));
        QCOMPARE(gsetting(kHTTPS, "port"), QString::number(port));
        QVERIFY(acceptsConnections(port));

        vm.stopProxy();
        QCOMPARE(vm.statusText(), QStringLiteral("正在关闭代理"));
        QVERIFY(waitIdle(vm));
        QVERIFY(!vm.isRunning());
        QCOMPARE(vm.statusText(), QStringLiteral("代理未启动"));
        QCOMPARE(vm.activeListenPort(), std::nullopt);
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));
        QVERIFY(!acceptsConnections(port));

        // Nothing to stop: only the status text is set.
        vm.stopProxy();
        QVERIFY(!vm.isToggling());
        QCOMPARE(vm.statusText(), QStringLiteral("代理未启动"));
    }

    void failedApplyIsRolledBack() {
        TestServices t;
        ProxyViewModel vm(t.services);
        t.systemProxy->failApply = true;
        QVERIFY(!startAndWait(vm));
        QCOMPARE(vm.statusText(), QStringLiteral("启动失败"));
        QCOMPARE(vm.activeListenPort(), std::nullopt);
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));
        QCOMPARE(t.serverLog->count(), size_t(1));
        QCOMPARE(t.serverLog->servers().front()->listenPort(), std::nullopt);  // stopped again
    }

    void stopWithFailingRestoreKeepsServing() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QVERIFY(startAndWait(vm));
        const uint16_t port = *vm.activeListenPort();

        t.systemProxy->failRestore = true;
        vm.stopProxy();
        QVERIFY(waitIdle(vm));
        QVERIFY(vm.isRunning());
        QCOMPARE(vm.statusText(), QStringLiteral("代理仍在运行"));
        QVERIFY(acceptsConnections(port));  // the system still points here, so keep serving
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'manual'"));

        t.systemProxy->failRestore = false;
        vm.stopProxy();
        QVERIFY(waitIdle(vm));
        QVERIFY(!vm.isRunning());
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));
    }

    void terminationStopRestoresOrRefuses() {
        TestServices t;
        ProxyViewModel vm(t.services);

        // During a start the answer is "no" at once.
        vm.startProxy();
        std::optional<bool> answer;
        vm.stopProxyForTermination([&](bool mayQuit) { answer = mayQuit; });
        QCOMPARE(answer, std::optional<bool>(false));
        QVERIFY(waitIdle(vm));
        QVERIFY(vm.isRunning());

        // A restore failure cancels quitting and leaves the proxy serving.
        t.systemProxy->failRestore = true;
        answer.reset();
        vm.stopProxyForTermination([&](bool mayQuit) { answer = mayQuit; });
        QCOMPARE(vm.statusText(), QStringLiteral("正在退出"));
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), kTimeout);
        QCOMPARE(*answer, false);
        QVERIFY(vm.isRunning());
        QVERIFY(!vm.isToggling());
        QCOMPARE(vm.statusText(), QStringLiteral("代理仍在运行"));

        t.systemProxy->failRestore = false;
        answer.reset();
        const uint16_t port = *vm.activeListenPort();
        vm.stopProxyForTermination([&](bool mayQuit) { answer = mayQuit; });
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), kTimeout);
        QCOMPARE(*answer, true);
        QVERIFY(!vm.isRunning());
        QCOMPARE(vm.statusText(), QStringLiteral("代理未启动"));
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));
        QVERIFY(!acceptsConnections(port));
    }

    void terminationCompletionOutlivesTheController() {
        TestServices t;
        std::optional<bool> answer;
        {
            ProxyViewModel vm(t.services);
            vm.stopProxyForTermination([&](bool mayQuit) { answer = mayQuit; });
        }
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), kTimeout);
        QCOMPARE(*answer, true);
    }

    void certificateInstallRestartsOnTheSamePort() {
        TestServices t;
        ProxyViewModel vm(t.services);

        // Stopped: trust changes, no server is made.
        vm.installRootCertificate();
        QVERIFY(vm.isRootCertificateTrusted());
        QCOMPARE(t.serverLog->count(), size_t(0));
        QVERIFY(!vm.isToggling());

        QVERIFY(startAndWait(vm));
        const uint16_t port = *vm.activeListenPort();
        vm.reinstallRootCertificate();
        QCOMPARE(vm.statusText(), QStringLiteral("正在重启代理"));
        QVERIFY(waitIdle(vm));
        QVERIFY(vm.isRunning());
        QCOMPARE(vm.statusText(), QStringLiteral("本地代理服务运行中"));
        QCOMPARE(vm.activeListenPort(), std::optional<uint16_t>(port));
        QCOMPARE(t.serverLog->count(), size_t(2));
        QCOMPARE(t.serverLog->servers().front()->listenPort(), std::nullopt);
        QCOMPARE(gsetting(kHTTP, "port"), QString::number(port));
        QVERIFY(acceptsConnections(port));

        vm.deleteRootCertificate();
        QVERIFY(!vm.isRootCertificateTrusted());
        QVERIFY(vm.isRunning());  // deleting never restarts
        vm.stopProxy();
        QVERIFY(waitIdle(vm));
    }

    void stoppedEventKeepsTheStatusWhileRunning() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QVERIFY(startAndWait(vm));
        vm.handle(ServerEvent{ServerEvent::Kind::stopped, 0});
        QCOMPARE(vm.activeListenPort(), std::nullopt);
        QCOMPARE(vm.statusText(), QStringLiteral("本地代理服务运行中"));

        vm.handle(ServerEvent{ServerEvent::Kind::listening, 4321});
        QCOMPARE(vm.statusText(), QStringLiteral("监听 127.0.0.1:4321"));
        vm.handle(ServerEvent{ServerEvent::Kind::failure, 0});
        QCOMPARE(vm.statusText(), QStringLiteral("监听 127.0.0.1:4321"));
        vm.stopProxy();
        QVERIFY(waitIdle(vm));
        vm.handle(ServerEvent{ServerEvent::Kind::stopped, 0});
        QCOMPARE(vm.statusText(), QStringLiteral("代理未启动"));
    }

    void launchRestoresSettingsLeftByACrashedRun() {
        TestServices first;
        auto crashed = std::make_unique<ProxyViewModel>(first.services);
        QVERIFY(startAndWait(*crashed));
        crashed.reset();  // gone without stopping, like a killed process
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'manual'"));

        TestServices second;
        ProxyViewModel vm(second.services);
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));
        for (const ProxyServerHandlePtr& server : first.serverLog->servers()) server->stop();
    }
};

QObject* makeControllerTests() { return new ControllerTests; }

} // namespace quorvel::test

#include "ControllerTests.moc"
