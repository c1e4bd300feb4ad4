// The controller's life cycle over the real engine and the real GNOME proxy settings (dconf on
// the test's private session bus).
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "AppTestSupport.hpp"
#include "support/TestForwardProxy.hpp"
#include "support/TestOrigins.hpp"
#include "Varnock/App/ProxyViewModel.hpp"

namespace quorvel::test {

namespace {

// GSettings schemas read back by gsetting: proxy mode, then the HTTP and HTTPS host and port.
const QString kProxy = QStringLiteral("org.gnome.system.proxy");
const QString kHTTP = QStringLiteral("org.gnome.system.proxy.http");
const QString kHTTPS = QStringLiteral("org.gnome.system.proxy.https");
// Upper bound in milliseconds for every wait, including the quorvelctl child process.
constexpr int kTimeout = 30000;

// True once no start or stop is in progress within kTimeout, whatever its outcome.
bool waitIdle(ProxyViewModel& vm) {
    return QTest::qWaitFor([&] { return !vm.actions()->isToggling(); }, kTimeout);
}

// True only when the start settled and the proxy runs; false on a failed start or a timeout.
bool startAndWait(ProxyViewModel& vm) {
    vm.run()->startProxy();
    return waitIdle(vm) && vm.run()->isRunning();
}

// Waits until no background action such as a certificate or CLI action is running.
bool waitForAction(ProxyViewModel& vm) {
    return QTest::qWaitFor([&] { return vm.actions()->busyAction().isEmpty(); }, kTimeout);
}

// quorvelctl from this build, in the test's isolated home and session.
int runQuorvelctl(const QStringList& arguments, QByteArray* output = nullptr) {
    // Runs the built quorvelctl as a child process. It returns -1 if the process does not finish
    // within kTimeout; otherwise output gets stdout followed by stderr.
    QProcess tool;
    tool.start(QStringLiteral(QUORVEL_BIN_DIR "/quorvelctl"), arguments);
    if (!tool.waitForFinished(kTimeout)) return -1;
    if (output) *output = tool.readAllStandardOutput() + tool.readAllStandardError();
    return tool.exitCode();
}

// CLI handle whose install always throws, so installCLI's failure path and its message can be
// checked; uninstall does nothing.
class FailingCLI : public CLIHandle {
public:
    void install() override { throw std::runtime_error("无法创建链接 /usr/local/bin/quorvelctl：权限不足"); }
    void uninstall() override {}
    std::string statusText() override { return "CLI 未安装"; }
};

} // namespace

class ControllerTests : public QObject {
    Q_OBJECT

private slots:
    // Every test starts from reset GNOME proxy settings, so one test's leftovers cannot affect the
    // next.
    void init() { resetGnomeProxySettings(); }

    void startAndStopFollowTheSystemProxy() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QCOMPARE(vm.run()->statusText(), QStringLiteral("代理未启动"));
        QCOMPARE(vm.run()->proxyEndpointText(), QStringLiteral("HTTP proxy: 启动后自动分配端口"));

        vm.run()->startProxy();
        // The start runs in the background, so toggling is already true when startProxy returns.
        QVERIFY(vm.actions()->isToggling());
        QCOMPARE(vm.run()->statusText(), QStringLiteral("正在开启代理"));
        vm.run()->startProxy();  // a second press while the first start runs
        vm.run()->toggleProxy();
        QVERIFY(waitIdle(vm));
        QVERIFY(vm.run()->isRunning());
        // The repeated start and the toggle during the running start were ignored: only one server
        // was made.
        QCOMPARE(t.serverLog->count(), size_t(1));

        // value_or(0) turns a missing port into a failed check instead of a thrown
        // bad_optional_access.
        const uint16_t port = vm.run()->activeListenPort().value_or(0);
        QVERIFY(port != 0);
        QCOMPARE(vm.run()->statusText(), QStringLiteral("本地代理服务运行中"));
        QCOMPARE(vm.run()->proxyEndpointText(), QStringLiteral("HTTP proxy: 127.0.0.1:%1").arg(port));
        // gsettings prints GVariant text, so strings come quoted and numbers bare.
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'manual'"));
        QCOMPARE(gsetting(kHTTP, "host"), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(gsetting(kHTTP, "port"), QString::number(port));
        QCOMPARE(gsetting(kHTTPS, "port"), QString::number(port));
        QVERIFY(acceptsConnections(port));

        vm.run()->stopProxy();
        QCOMPARE(vm.run()->statusText(), QStringLiteral("正在关闭代理"));
        QVERIFY(waitIdle(vm));
        QVERIFY(!vm.run()->isRunning());
        QCOMPARE(vm.run()->statusText(), QStringLiteral("代理未启动"));
        QCOMPARE(vm.run()->activeListenPort(), std::nullopt);
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));
        // After the stop, the port no longer accepts connections.
        QVERIFY(!acceptsConnections(port));

        // Nothing to stop: only the status text is set.
        vm.run()->stopProxy();
        QVERIFY(!vm.actions()->isToggling());
        QCOMPARE(vm.run()->statusText(), QStringLiteral("代理未启动"));
    }

    void failedApplyIsRolledBack() {
        TestServices t;
        ProxyViewModel vm(t.services);
        // failApply makes applying the system proxy fail after the server was created. The start
        // then has to undo both.
        t.systemProxy->failApply = true;
        QVERIFY(!startAndWait(vm));
        QCOMPARE(vm.run()->statusText(), QStringLiteral("启动失败"));
        QCOMPARE(vm.run()->activeListenPort(), std::nullopt);
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));  // changed, then rolled back
        // No snapshot is left behind for a later restore.
        QVERIFY(!t.systemProxy->hasSnapshot());
        QCOMPARE(t.serverLog->count(), size_t(1));
        // The single server was created and then stopped again, so it reports no port.
        QCOMPARE(t.serverLog->servers().front()->listenPort(), std::nullopt);  // stopped again
    }

    void stopWithFailingRestoreKeepsServing() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QVERIFY(startAndWait(vm));
        const uint16_t port = *vm.run()->activeListenPort();

        // With restore failing, the stop is abandoned: the system still points at the port, so the
        // proxy stays running.
        t.systemProxy->failRestore = true;
        vm.run()->stopProxy();
        QVERIFY(waitIdle(vm));
        QVERIFY(vm.run()->isRunning());
        QCOMPARE(vm.run()->statusText(), QStringLiteral("代理仍在运行"));
        QVERIFY(acceptsConnections(port));  // the system still points here, so keep serving
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'manual'"));

        // The second stop, with restore working, completes normally.
        t.systemProxy->failRestore = false;
        vm.run()->stopProxy();
        QVERIFY(waitIdle(vm));
        QVERIFY(!vm.run()->isRunning());
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));
    }

    void terminationStopRestoresOrRefuses() {
        TestServices t;
        ProxyViewModel vm(t.services);

        // During a start, quitting waits for it to finish and then goes ahead.
        vm.run()->startProxy();
        // Records whether the completion ran and what it said; it stays empty until the callback
        // runs.
        std::optional<bool> answer;
        vm.run()->stopProxyForTermination([&](bool mayQuit) { answer = mayQuit; });
        // While a start is in progress, the completion is not called at once.
        QCOMPARE(answer, std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), kTimeout);
        QCOMPARE(*answer, true);
        QVERIFY(!vm.run()->isRunning());
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));
        QCOMPARE(t.serverLog->count(), size_t(1));
        QCOMPARE(t.serverLog->servers().front()->listenPort(), std::nullopt);
        // Restarted so the next case quits from a running proxy.
        QVERIFY(startAndWait(vm));

        // A restore failure cancels quitting and leaves the proxy serving.
        t.systemProxy->failRestore = true;
        answer.reset();
        vm.run()->stopProxyForTermination([&](bool mayQuit) { answer = mayQuit; });
        // The quitting status shows while the stop is under way.
        QCOMPARE(vm.run()->statusText(), QStringLiteral("正在退出"));
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), kTimeout);
        // A failed restore answers false, so the app must not quit, and toggling has ended.
        QCOMPARE(*answer, false);
        QVERIFY(vm.run()->isRunning());
        QVERIFY(!vm.actions()->isToggling());
        QCOMPARE(vm.run()->statusText(), QStringLiteral("代理仍在运行"));

        t.systemProxy->failRestore = false;
        answer.reset();
        const uint16_t port = *vm.run()->activeListenPort();
        vm.run()->stopProxyForTermination([&](bool mayQuit) { answer = mayQuit; });
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), kTimeout);
        QCOMPARE(*answer, true);
        QVERIFY(!vm.run()->isRunning());
        QCOMPARE(vm.run()->statusText(), QStringLiteral("代理未启动"));
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));
        QVERIFY(!acceptsConnections(port));
    }

    void terminationCompletionOutlivesTheController() {
        TestServices t;
        std::optional<bool> answer;
        {
            ProxyViewModel vm(t.services);
            vm.run()->stopProxyForTermination([&](bool mayQuit) { answer = mayQuit; });
        }
        // The completion still arrives after the view model was destroyed, and it allows quitting.
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), kTimeout);
        QCOMPARE(*answer, true);
    }

    void certificateInstallRestartsOnTheSamePort() {
        TestServices t;
        ProxyViewModel vm(t.services);

        // Stopped: trust changes, no server is made.
        vm.certificate()->installRootCertificate();
        // The certificate action runs off the UI thread, and busyAction names it immediately.
        QCOMPARE(vm.actions()->busyAction(), QStringLiteral("certificate"));  // off the UI thread
        vm.run()->toggleProxy();                                            // ignored meanwhile
        QVERIFY(waitForAction(vm));
        QVERIFY(vm.certificate()->isRootCertificateTrusted());
        // No server was created while stopped.
        QCOMPARE(t.serverLog->count(), size_t(0));
        QVERIFY(!vm.actions()->isToggling());

        QVERIFY(startAndWait(vm));
        const uint16_t port = *vm.run()->activeListenPort();
        // Collects the status text at each moment busyAction becomes empty, to see what the UI
        // shows when the certificate work ends.
        QStringList statusWhenDone;
        connect(vm.actions(), &ActionState::busyActionChanged, this, [&] {
            if (vm.actions()->busyAction().isEmpty()) statusWhenDone << vm.run()->statusText();
        });
        vm.certificate()->reinstallRootCertificate();
        QVERIFY(waitForAction(vm));
        // Exactly one status was seen as the action ended: the restart status, because the restart
        // follows the reinstall.
        QCOMPARE(statusWhenDone, QStringList{QStringLiteral("正在重启代理")});
        QVERIFY(waitIdle(vm));
        QVERIFY(vm.run()->isRunning());
        QCOMPARE(vm.run()->statusText(), QStringLiteral("本地代理服务运行中"));
        // The restart reuses the same port. The log holds two servers, and the first one has
        // stopped.
        QCOMPARE(vm.run()->activeListenPort(), std::optional<uint16_t>(port));
        QCOMPARE(t.serverLog->count(), size_t(2));
        QCOMPARE(t.serverLog->servers().front()->listenPort(), std::nullopt);
        QCOMPARE(gsetting(kHTTP, "port"), QString::number(port));
        QVERIFY(acceptsConnections(port));

        vm.certificate()->deleteRootCertificate();
        QVERIFY(waitForAction(vm));
        QVERIFY(!vm.certificate()->isRootCertificateTrusted());
        QVERIFY(vm.run()->isRunning());  // deleting never restarts
        vm.run()->stopProxy();
        QVERIFY(waitIdle(vm));
    }

    void stoppedEventKeepsTheStatusWhileRunning() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QVERIFY(startAndWait(vm));
        // A stopped event while running clears the port but keeps the running status.
        vm.run()->handle(ServerEvent{ServerEvent::Kind::stopped, 0});
        QCOMPARE(vm.run()->activeListenPort(), std::nullopt);
        QCOMPARE(vm.run()->statusText(), QStringLiteral("本地代理服务运行中"));

        vm.run()->handle(ServerEvent{ServerEvent::Kind::listening, 4321});
        // A listening event rewrites the status with its port; a failure event afterwards leaves
        // that text in place.
        QCOMPARE(vm.run()->statusText(), QStringLiteral("监听 127.0.0.1:4321"));
        vm.run()->handle(ServerEvent{ServerEvent::Kind::failure, 0});
        QCOMPARE(vm.run()->statusText(), QStringLiteral("监听 127.0.0.1:4321"));
        vm.run()->stopProxy();
        QVERIFY(waitIdle(vm));
        // Once the proxy has been stopped, a stopped event sets the not-started status.
        vm.run()->handle(ServerEvent{ServerEvent::Kind::stopped, 0});
        QCOMPARE(vm.run()->statusText(), QStringLiteral("代理未启动"));
    }

    // quorvelctl system-proxy apply and restore write the snapshot the app reads: mixing the two
    // must still bring back what the user had before either.
    void commandLineApplyThenAppStartAndStopRestoresTheUsersSettings() {
        // The user's own settings before either tool acts: auto mode with a PAC URL. Both must
        // come back at the end.
        QProcess::execute(QStringLiteral("gsettings"), {"set", kProxy, "mode", "auto"});
        QProcess::execute(QStringLiteral("gsettings"), {"set", kProxy, "autoconfig-url", "http://wpad.example.test/proxy.pac"});
        TestServices t;
        ProxyViewModel vm(t.services);  // launched before the command ran

        QByteArray output;
        // quorvelctl applies port 45678 while the app is idle, writing the snapshot of the user's
        // auto settings.
        QCOMPARE(runQuorvelctl({"system-proxy", "apply", "--port", "45678"}, &output), 0);
        QCOMPARE(gsetting(kHTTP, "port"), QStringLiteral("45678"));
        QVERIFY(startAndWait(vm));
        // The app's start replaces the port with its own.
        QCOMPARE(gsetting(kHTTP, "port"), QString::number(*vm.run()->activeListenPort()));
        vm.run()->stopProxy();
        QVERIFY(waitIdle(vm));
        // The app's stop brings back the user's auto settings, not the state quorvelctl left.
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'auto'"));
        QCOMPARE(gsetting(kProxy, "autoconfig-url"), QStringLiteral("'http://wpad.example.test/proxy.pac'"));

        // The other way round: the app applies, the command restores, the app has nothing left.
        QVERIFY(startAndWait(vm));
        // quorvelctl restores while the app runs. The app's later stop must not overwrite the
        // restored auto mode.
        QCOMPARE(runQuorvelctl({"system-proxy", "restore"}, &output), 0);
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'auto'"));
        vm.run()->stopProxy();
        QVERIFY(waitIdle(vm));
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'auto'"));
    }

    // Each failed action says why, beside the action, until the next action starts.
    void failuresAreExplained() {
        TestServices t;
        // Replaced before the view model is constructed, since the services are passed to it at
        // construction.
        t.services.cli = std::make_shared<FailingCLI>();
        ProxyViewModel vm(t.services);

        t.systemProxy->failApply = true;
        QVERIFY(!startAndWait(vm));
        QCOMPARE(vm.run()->statusText(), QStringLiteral("启动失败"));
        QCOMPARE(vm.actions()->actionMessageTarget(), QStringLiteral("proxy"));
        // The message joins a fixed prefix with the injected failure text, and its target names
        // the proxy action.
        QCOMPARE(vm.actions()->actionMessage(), QStringLiteral("启动失败：injected apply failure"));
        t.systemProxy->failApply = false;

        t.certificates->failUserTrust = "`/usr/bin/certutil` 执行失败：No such file or directory";
        vm.certificate()->installRootCertificate();
        QCOMPARE(vm.actions()->actionMessage(), QString());  // a new action clears the old message
        QVERIFY(waitForAction(vm));
        QCOMPARE(vm.actions()->actionMessageTarget(), QStringLiteral("certificate"));
        QCOMPARE(vm.actions()->actionMessage(),
                 QStringLiteral("证书操作失败：`/usr/bin/certutil` 执行失败：No such file or directory"));
        // The failed trust step leaves the root untrusted.
        QVERIFY(!vm.certificate()->isRootCertificateTrusted());

        vm.cli()->installCLI();
        QVERIFY(waitForAction(vm));
        QCOMPARE(vm.actions()->actionMessageTarget(), QStringLiteral("cli"));
        QCOMPARE(vm.actions()->actionMessage(), QStringLiteral("CLI 操作失败：无法创建链接 /usr/local/bin/quorvelctl：权限不足"));
        // The CLI status text comes from FailingCLI::statusText after the failed install.
        QCOMPARE(vm.cli()->cliStatusText(), QStringLiteral("CLI 未安装"));

        QVERIFY(startAndWait(vm));
        // A successful start clears the previous failure message.
        QCOMPARE(vm.actions()->actionMessage(), QString());
        t.systemProxy->failRestore = true;
        vm.run()->stopProxy();
        QVERIFY(waitIdle(vm));
        QCOMPARE(vm.run()->statusText(), QStringLiteral("代理仍在运行"));
        QCOMPARE(vm.actions()->actionMessage(), QStringLiteral("系统代理设置未能恢复：injected restore failure"));
        t.systemProxy->failRestore = false;
        vm.run()->stopProxy();
        QVERIFY(waitIdle(vm));
    }

    // Each row names one way to damage the installed root and the text the reported problem must
    // start with.
    void brokenRootIsNamedAndRepaired_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("problemStart");
        QTest::newRow("key missing") << "key missing" << QStringLiteral("根证书私钥缺失");
        QTest::newRow("certificate missing") << "certificate missing" << QStringLiteral("根证书文件缺失");
        QTest::newRow("key of another root") << "other key" << QStringLiteral("根证书与私钥不匹配");
        QTest::newRow("expired") << "expired" << QStringLiteral("根证书已过期");
    }

    void brokenRootIsNamedAndRepaired() {
        QFETCH(QString, damage);
        QFETCH(QString, problemStart);
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.certificate()->installRootCertificate();
        QVERIFY(waitForAction(vm));
        QVERIFY(vm.certificate()->isRootCertificateTrusted());
        QCOMPARE(vm.certificate()->rootCertificateProblem(), QString());

        const std::filesystem::path certificate = t.certificates->rootCertificatePath();
        const std::filesystem::path key = t.certificates->rootKeyPath();
        // Each row damages the installed root files in one way before the trust is checked again.
        if (damage == "key missing") std::filesystem::remove(key);
        if (damage == "certificate missing") std::filesystem::remove(certificate);
        if (damage == "other key") writeSelfSignedRoot(std::filesystem::path(key).concat(".other"), key, 1);
        if (damage == "expired") writeSelfSignedRoot(certificate, key, -1);
        vm.certificate()->refreshRootCertificateTrust();  // what the panel does when it is shown
        QVERIFY2(vm.certificate()->rootCertificateProblem().startsWith(problemStart), qPrintable(vm.certificate()->rootCertificateProblem()));

        // Installing again keeps the broken root; repairing makes a new one.
        vm.certificate()->repairRootCertificate();
        QVERIFY(waitForAction(vm));
        // Repair leaves no failure message, no problem, and a trusted root.
        QCOMPARE(vm.actions()->actionMessage(), QString());
        QCOMPARE(vm.certificate()->rootCertificateProblem(), QString());
        QVERIFY(vm.certificate()->isRootCertificateTrusted());
    }

    void launchRestoresSettingsLeftByACrashedRun() {
        TestServices first;
        // Held in a unique_ptr so it can be destroyed while its proxy still runs, without a stop.
        auto crashed = std::make_unique<ProxyViewModel>(first.services);
        QVERIFY(startAndWait(*crashed));
        crashed.reset();  // gone without stopping, like a killed process
        // The system settings are still left at manual by the destroyed controller.
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'manual'"));

        TestServices second;
        ProxyViewModel vm(second.services);
        // Constructing a new view model restores the settings left by the earlier run, before any
        // start.
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'none'"));
        // The first run's servers were never stopped by their controller, so they are stopped here
        // by hand.
        for (const ProxyServerHandlePtr& server : first.serverLog->servers()) server->stop();
    }

    void thePreviousManualProxyCarriesUpstreamTrafficWhileApplied() {
        // A corporate proxy set in GNOME before ours, which alone reaches *.chain.invalid.
        TestForwardProxy chain;
        TestOrigin origin(TestOrigin::fixed("through the chain"));
        QProcess::execute(QStringLiteral("gsettings"), {"set", kHTTP, "host", "127.0.0.1"});
        QProcess::execute(QStringLiteral("gsettings"), {"set", kHTTP, "port", QString::number(chain.port())});
        QProcess::execute(QStringLiteral("gsettings"), {"set", kProxy, "mode", "manual"});

        TestServices t;
        ProxyViewModel vm(t.services);
        // An empty source-app filter, as in BreakpointsViewModelTests, so this test's own requests
        // go through the proxy.
        vm.configuration()->setSourceApps(QString());
        // Before a start, no earlier system proxy is reported.
        QCOMPARE(vm.upstream()->previousSystemProxy(), QString());
        QVERIFY(startAndWait(vm));
        // After the start, the manual proxy that was set before ours is reported as host:port.
        QCOMPARE(vm.upstream()->previousSystemProxy(), QStringLiteral("127.0.0.1:") + QString::number(chain.port()));
        // Per the comment above, only the chain proxy reaches a .invalid host, so a 200 here shows
        // upstream traffic went through it.
        const QByteArray url = "http://origin.chain.invalid:" + QByteArray::number(origin.port()) + "/p";
        const auto [status, body] = requestThroughProxy(*vm.run()->activeListenPort(), url);
        QCOMPARE(status, 200);
        QCOMPARE(body, QByteArray("through the chain"));
        // The chain proxy saw exactly one request line.
        QCOMPARE(chain.requestLines().size(), size_t(1));

        vm.run()->stopProxy();
        QVERIFY(waitIdle(vm));
        // The stop brings back the user's manual setting and clears the reported earlier proxy.
        QCOMPARE(gsetting(kProxy, "mode"), QStringLiteral("'manual'"));
        QCOMPARE(vm.upstream()->previousSystemProxy(), QString());
    }
};

// Returns a new test object that the caller owns.
QObject* makeControllerTests() { return new ControllerTests; }

} // namespace quorvel::test

#include "ControllerTests.moc"
