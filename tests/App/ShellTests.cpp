// The shell: termination signals through the safe stop, cancelled quitting, single instance.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "AppTestSupport.hpp"
#include "Varnock/App/AppDelegate.hpp"
#include "Varnock/App/ProxyViewModel.hpp"
#include "Varnock/App/RuleListsViewModel.hpp"
#include "Varnock/App/RuleListModels.hpp"
#include "Varnock/App/VarnockApp.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel::test {

namespace {

// One 30-second limit serves every wait in this file: process start, reads from the child, its
// exit, and the QTRY polls.
constexpr int kTimeout = 30000;

// Starts the shell in a child process and waits until its proxy runs; returns the port.
int startShellChild(QProcess& child, QByteArray& output, const QString& extra = {}) {
    // Re-launches the running test executable with the --shell-child flag and the offscreen
    // platform plugin, so no display is needed; an extra option, if given, is appended after them.
    child.setProgram(QCoreApplication::applicationFilePath());
    QStringList arguments{QStringLiteral("--shell-child"), QStringLiteral("-platform"), QStringLiteral("offscreen")};
    if (!extra.isEmpty()) arguments << extra;
    child.setArguments(arguments);
    // Standard output is kept apart from standard error so that the marker parsing below sees only
    // the child's own printf lines.
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start();
    // Zero is the failure value; callers require a port above zero and print the collected output
    // when they get none.
    if (!child.waitForStarted(kTimeout)) return 0;
    QElapsedTimer timer;
    timer.start();
    // Reads in waits of up to one second until the marker appears, the limit passes or the child
    // dies. The output accumulates in the caller's buffer, so earlier lines such as EDITED stay
    // available to the test.
    while (!output.contains("RUNNING ") && timer.elapsed() < kTimeout && child.state() == QProcess::Running) {
        child.waitForReadyRead(1000);
        output += child.readAllStandardOutput();
    }
    const int at = output.indexOf("RUNNING ");
    if (at < 0) return 0;
    // Example: with output "EDITED\nRUNNING 8080\n", at is 7, the digits start at 15, and the
    // length is 19 - 7 - 8 = 4, which gives 8080.
    return output.mid(at + 8, output.indexOf('\n', at) - at - 8).toInt();
}

/// Whether `signal` waits undelivered for process `pid` (its shared pending set): a second
/// standard signal sent meanwhile would merge with it.
bool isPending(pid_t pid, int signal) {
    // Linux only. ShdPnd is a hex mask of the process's shared pending signals, with bit n-1 for
    // signal n; SIGINT (2), for example, is bit 1, value 0x2.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    // An unreadable status counts as nothing pending, so the caller's wait loop ends at once.
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("ShdPnd:")) return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

/// Whether process `pid` has ended and waits to be reaped.
bool hasExited(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    // A missing or unreadable status counts as exited.
    if (!status.open(QIODevice::ReadOnly)) return true;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("State:")) return line.mid(6).trimmed().startsWith('Z');
    return true;
}

} // namespace

// The child's side. It launches the shell, starts the proxy and prints "RUNNING <port>" once the
// proxy runs, which startShellChild waits for. It prints "ANSWER 0" or "ANSWER 1" for each
// termination answer, which the parent counts. Its exit code is the event loop's return value.
int runShellChild(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Without a tray (offscreen), closing the window is a way of quitting.
    const QStringList arguments = QCoreApplication::arguments();
    // Each option is read from the full argument list, after QApplication has taken the arguments
    // it handles.
    const bool closeWhenRunning = arguments.contains(QStringLiteral("--close-window"));
    // Ends the event loop the way a session logout does: no request through the shell.
    const bool quitWhenRunning = arguments.contains(QStringLiteral("--quit-directly"));
    const bool editWhenRunning = arguments.contains(QStringLiteral("--edit"));
    VarnockApp shell;
    shell.launch();
    ProxyViewModel* vm = shell.viewModel();
    // Connected before startProxy below, so the first change to running cannot be missed. The
    // lambda holds shell by reference, which stays valid because shell outlives app.exec().
    QObject::connect(vm->run(), &ProxyRunState::isRunningChanged,
                     [vm, &shell, closeWhenRunning, quitWhenRunning, editWhenRunning](bool running) {
        // Only a change to running acts; the change back to stopped during shutdown is ignored.
        if (!running) return;
        if (editWhenRunning) {
            vm->ruleLists()->addRule(QStringLiteral("mock"));
            auto* mocks = qobject_cast<RuleListModel*>(vm->ruleLists()->rules(QStringLiteral("mock")));
            // Sets the field on the last row, count() - 1. editSurvivesAKillOneSecondLater looks
            // for this same value in the stored configuration.
            mocks->setField(mocks->count() - 1, "urlContains", "killed.quorvel.test");
            // Printed before RUNNING, so the parent's buffer already holds it when startShellChild
            // returns.
            std::printf("EDITED\n");
        }
        std::printf("RUNNING %d\n", vm->run()->activeListenPortValue());
        // Standard output to a pipe is block-buffered; without the flush the parent would not see
        // the marker until the child exits.
        std::fflush(stdout);
        // Both are queued, so the close and the quit happen after this slot returns, on a later
        // turn of the event loop.
        if (closeWhenRunning) QMetaObject::invokeMethod(shell.mainWindow(), &QWindow::close, Qt::QueuedConnection);
        if (quitWhenRunning) QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    // quittingRestoresSettingsThenExits counts these lines and expects exactly one "ANSWER 1",
    // even when SIGINT is sent twice.
    QObject::connect(shell.delegate(), &AppDelegate::terminationAnswered, [](bool mayQuit) {
        std::printf("ANSWER %d\n", mayQuit ? 1 : 0);
        std::fflush(stdout);
    });
    vm->configuration()->setSourceApps(QString());
    vm->run()->startProxy();
    // The parent compares this return value, the child's exit code, with 0.
    return app.exec();
}

class ShellTests : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function so that each starts from the GNOME proxy settings the helper
    // resets to.
    void init() { resetGnomeProxySettings(); }

    // Each row gives a signal, how many times to send it, and an option for the child. The window
    // row sends no signal (0 times) because the child closes its own window.
    void quittingRestoresSettingsThenExits_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<int>("times");
        QTest::addColumn<QString>("childOption");
        QTest::newRow("SIGTERM") << int(SIGTERM) << 1 << QString();
        QTest::newRow("SIGHUP") << int(SIGHUP) << 1 << QString();
        QTest::newRow("SIGINT twice") << int(SIGINT) << 2 << QString();  // the second finds the stop running
        // A signal number of 0 is never sent, because the loop in the test runs zero times for
        // this row.
        QTest::newRow("window closed without a tray") << 0 << 0 << QStringLiteral("--close-window");
    }

    void quittingRestoresSettingsThenExits() {
        QFETCH(int, signalNumber);
        QFETCH(int, times);
        QFETCH(QString, childOption);
        QProcess child;
        QByteArray output;
        const int port = startShellChild(child, output, childOption);
        QVERIFY2(port > 0, output.constData());
        // Only the signal rows check for 'manual' here. With --close-window, the close is queued
        // right after RUNNING, so the restore may already have happened.
        if (childOption.isEmpty()) QCOMPARE(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'manual'"));

        // Read once, before any signal. The pid stays valid as long as the child is not reaped, as
        // the loop comment explains.
        const pid_t pid = pid_t(child.processId());
        for (int i = 0; i < times; ++i) {
            // A repeat goes only once the shell has taken the one before, or the two would merge,
            // and at once, while the stop still runs. No event loop turns meanwhile, so an exited
            // child stays an unreaped zombie and its pid cannot be reused.
            if (i > 0) {
                QElapsedTimer waited;
                waited.start();
                while (isPending(pid, signalNumber) && waited.elapsed() < kTimeout) ::usleep(100);
                QVERIFY(!isPending(pid, signalNumber));
                if (hasExited(pid)) break;  // the stop was quicker than this loop: nothing to repeat
            }
            ::kill(pid, signalNumber);
        }
        // In every row the child must end on its own, exit normally with code 0, answer "may quit"
        // exactly once, restore the mode to 'none' and close its listening port.
        QVERIFY(child.waitForFinished(kTimeout));
        output += child.readAllStandardOutput();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(output.count("ANSWER 1"), qsizetype(1));
        QCOMPARE(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'none'"));
        // The listener must be gone, not just the desktop setting reverted.
        QVERIFY(!acceptsConnections(uint16_t(port)));
    }

    // A session logout ends the event loop without asking the shell; the settings still come back.
    void plainQuitRestoresSettings() {
        QProcess child;
        QByteArray output;
        // The child queues QCoreApplication::quit right after RUNNING, so no signal or window
        // close is involved.
        const int port = startShellChild(child, output, QStringLiteral("--quit-directly"));
        QVERIFY2(port > 0, output.constData());
        // No ANSWER line is checked here; only the exit, the restored mode and the closed port
        // are.
        QVERIFY(child.waitForFinished(kTimeout));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'none'"));
        QVERIFY(!acceptsConnections(uint16_t(port)));
    }

    // Saves leave the UI thread and wait for a pause in typing, but never long.
    void editSurvivesAKillOneSecondLater() {
        QProcess child;
        QByteArray output;
        QVERIFY2(startShellChild(child, output, QStringLiteral("--edit")) > 0, output.constData());
        QVERIFY(output.contains("EDITED"));
        // The edit was made just before RUNNING. After one second the child gets SIGKILL, so only
        // what reached storage within that second can survive.
        QTest::qWait(1000);
        child.kill();
        QVERIFY(child.waitForFinished(kTimeout));
        // A new repository, built from the same defaults and notification center, reads the
        // configuration back after the child is gone.
        const ProxyConfiguration stored =
            QuorvelConfigurationRepository(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter())
                .loadConfiguration();
        QVERIFY(std::any_of(stored.mockRules.begin(), stored.mockRules.end(),
                            [](const MockRule& rule) { return rule.urlContains == "killed.quorvel.test"; }));
    }

    void killedRunIsRepairedByTheNextLaunch() {
        QProcess child;
        QByteArray output;
        QVERIFY2(startShellChild(child, output) > 0, output.constData());
        QCOMPARE(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'manual'"));
        child.kill();  // SIGKILL: nothing runs
        QVERIFY(child.waitForFinished(kTimeout));
        // After SIGKILL no shutdown code ran, so the setting is still 'manual'.
        QCOMPARE(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'manual'"));

        QProcess next;
        // Starts the real application binary from the build's bin directory, not this test
        // executable.
        next.start(QStringLiteral(QUORVEL_BIN_DIR "/quorvel"), {QStringLiteral("-platform"), QStringLiteral("offscreen")});
        QVERIFY(next.waitForStarted(kTimeout));
        // The fresh launch must find the leftover 'manual' mode and put it back to 'none', which
        // is polled for up to the limit.
        QTRY_COMPARE_WITH_TIMEOUT(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'none'"), kTimeout);
        ::kill(pid_t(next.processId()), SIGTERM);
        QVERIFY(next.waitForFinished(kTimeout));
        QCOMPARE(next.exitCode(), 0);
    }

    void failedRestoreCancelsQuitting() {
        TestServices t;
        // Runs in process, on the test's services, so the test can make the system-proxy restore
        // fail on demand.
        VarnockApp shell([&] { return t.services; });
        shell.launch();
        ProxyViewModel* vm = shell.viewModel();
        QCOMPARE(shell.mainWindow()->title(), QStringLiteral("Quorvel"));
        QCOMPARE(shell.mainWindow()->size(), QSize(760, 680));
        vm->run()->startProxy();
        // Waits until the start has finished toggling before checking that the proxy runs.
        QTRY_VERIFY_WITH_TIMEOUT(!vm->actions()->isToggling(), kTimeout);
        QVERIFY(vm->run()->isRunning());

        // From here on, restoring the system proxy fails, which must turn the termination request
        // into a refusal.
        t.systemProxy->failRestore = true;
        QSignalSpy answers(shell.delegate(), &AppDelegate::terminationAnswered);
        shell.delegate()->requestTermination();
        shell.delegate()->requestTermination();  // pending: changes nothing
        QVERIFY(shell.delegate()->isTerminationPending());
        // Waits for the first answer; the count check after it shows that the duplicate request
        // produced no second answer.
        QVERIFY(answers.wait(kTimeout));
        QCOMPARE(answers.count(), 1);
        // The one answer is false: quitting is refused.
        QCOMPARE(answers.at(0).at(0).toBool(), false);
        QVERIFY(!shell.delegate()->isTerminationPending());
        // After the refusal the proxy keeps running, the status text reports it and the desktop
        // mode stays 'manual'.
        QVERIFY(vm->run()->isRunning());
        QCOMPARE(vm->run()->statusText(), QStringLiteral("代理仍在运行"));
        QCOMPARE(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'manual'"));

        // Once the failure is cleared, an ordinary stop restores the mode to 'none'.
        t.systemProxy->failRestore = false;
        vm->run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm->actions()->isToggling(), kTimeout);
        QCOMPARE(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'none'"));
    }

    void secondLaunchLeavesTheFirstRunning() {
        const QString binary = QStringLiteral(QUORVEL_BIN_DIR "/quorvel");
        QProcess first;
        first.start(binary, {QStringLiteral("-platform"), QStringLiteral("offscreen")});
        QVERIFY(first.waitForStarted(kTimeout));
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        // Waits until the first instance has registered the bus name, so the second one finds it
        // taken.
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(QString::fromLatin1(VarnockApp::busName)), kTimeout);

        QProcess second;
        second.start(binary, {QStringLiteral("-platform"), QStringLiteral("offscreen")});
        // The second instance must exit by itself with code 0 while the first keeps running.
        QVERIFY(second.waitForFinished(kTimeout));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);

        ::kill(pid_t(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(kTimeout));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
    }
};

// Returns a heap-allocated test object; the caller takes ownership.
QObject* makeShellTests() { return new ShellTests; }

} // namespace quorvel::test

#include "ShellTests.moc"
