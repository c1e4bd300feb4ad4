// Starting at login: the window stays closed while a tray can take its place, and the proxy comes
// back only when it was running when the last session ended (a signal or a crash ends a session;
// quitting from the menu or panel means it was off).
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <QQuickItem>

#include <csignal>
#include <fstream>
#include <sstream>

#include "AppTestSupport.hpp"
#include "Varnock/App/AppDelegate.hpp"
#include "Varnock/App/ProxyViewModel.hpp"
#include "Varnock/App/SessionResume.hpp"
#include "Varnock/App/VarnockApp.hpp"
#include "Varnock/Host/LaunchAtLogin.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel::test {

namespace {

constexpr int kTimeout = 30000;

std::optional<bool> recordedState() {
    return QuorvelDefaults::appDefaults()->boolean(SessionResume::defaultsKey);
}

void setRecordedState(std::optional<bool> state) {
    auto defaults = QuorvelDefaults::appDefaults();
    if (state) defaults->set(SessionResume::defaultsKey, *state);
    else defaults->remove(SessionResume::defaultsKey);
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void stopIfRunning(ProxyViewModel* vm) {
    QTRY_VERIFY_WITH_TIMEOUT(!vm->actions()->isToggling(), kTimeout);
    if (!vm->run()->isRunning()) return;
    vm->run()->stopProxy();
    QTRY_VERIFY_WITH_TIMEOUT(!vm->actions()->isToggling(), kTimeout);
}

} // namespace

class AutostartTests : public QObject {
    Q_OBJECT

private slots:
    void init() {
        resetGnomeProxySettings();
        setRecordedState(std::nullopt);
    }

    void launchStartsTheProxyOnlyAtLoginAfterARunningSession_data() {
        QTest::addColumn<bool>("atLogin");
        QTest::addColumn<int>("recorded");  // -1: never recorded
        QTest::addColumn<bool>("starts");
        QTest::newRow("login, was running") << true << 1 << true;
        QTest::newRow("login, was stopped") << true << 0 << false;
        QTest::newRow("login, first time") << true << -1 << false;
        QTest::newRow("user launch, was running") << false << 1 << false;
    }

    void launchStartsTheProxyOnlyAtLoginAfterARunningSession() {
        QFETCH(bool, atLogin);
        QFETCH(int, recorded);
        QFETCH(bool, starts);
        setRecordedState(recorded < 0 ? std::nullopt : std::optional<bool>(recorded == 1));

        TestServices t;
        VarnockApp shell([&] { return t.services; });
        shell.setTrayWaitForTesting(200);
        shell.launch(atLogin ? VarnockApp::LaunchMode::atLogin : VarnockApp::LaunchMode::normal);
        ProxyViewModel* vm = shell.viewModel();
        // The start is under way (or not) as soon as the launch returns.
        QCOMPARE(vm->actions()->isToggling() || vm->run()->isRunning(), starts);
        QCOMPARE(shell.mainWindow()->isVisible(), !atLogin);
        if (atLogin) {
            // Offscreen there is no tray: after the wait the window is the way in.
            QTRY_VERIFY_WITH_TIMEOUT(shell.mainWindow()->isVisible(), kTimeout);
        }
        if (starts) {
            QTRY_VERIFY_WITH_TIMEOUT(vm->run()->isRunning(), kTimeout);
            QCOMPARE(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'manual'"));
        }
        stopIfRunning(vm);
        QCOMPARE(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'none'"));
    }

    void userStartsAndStopsAreRecorded() {
        TestServices t;
        VarnockApp shell([&] { return t.services; });
        shell.launch();
        ProxyViewModel* vm = shell.viewModel();
        QCOMPARE(recordedState(), std::nullopt);
        vm->run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(vm->run()->isRunning(), kTimeout);
        QCOMPARE(recordedState(), std::optional<bool>(true));

        // A quit the user asked for, cancelled because the settings could not be restored: the
        // proxy still runs, and so it did when the session ends.
        t.systemProxy->failRestore = true;
        QSignalSpy answers(shell.delegate(), &AppDelegate::terminationAnswered);
        shell.delegate()->requestTermination();
        QVERIFY(answers.wait(kTimeout));
        QCOMPARE(answers.at(0).at(0).toBool(), false);
        QCOMPARE(recordedState(), std::optional<bool>(true));
        t.systemProxy->failRestore = false;

        stopIfRunning(vm);
        QCOMPARE(recordedState(), std::optional<bool>(false));
    }

    // Quitting runs in a child process: a successful quit ends the process.
    void quittingKeepsTheStateOnlyWhenTheSessionEnds_data() {
        QTest::addColumn<QString>("childOption");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("resumes");
        QTest::newRow("SIGTERM (session end)") << QString() << int(SIGTERM) << true;
        QTest::newRow("SIGHUP") << QString() << int(SIGHUP) << true;
        QTest::newRow("SIGKILL (crash)") << QString() << int(SIGKILL) << true;
        QTest::newRow("window closed by the user") << QStringLiteral("--close-window") << 0 << false;
    }

    void quittingKeepsTheStateOnlyWhenTheSessionEnds() {
        QFETCH(QString, childOption);
        QFETCH(int, signalNumber);
        QFETCH(bool, resumes);
        QProcess child;
        QStringList arguments{QStringLiteral("--shell-child"), QStringLiteral("-platform"), QStringLiteral("offscreen")};
        if (!childOption.isEmpty()) arguments << childOption;
        child.start(QCoreApplication::applicationFilePath(), arguments);
        QVERIFY(child.waitForStarted(kTimeout));
        QByteArray output;
        QElapsedTimer timer;
        timer.start();
        while (!output.contains("RUNNING ") && timer.elapsed() < kTimeout && child.state() == QProcess::Running) {
            child.waitForReadyRead(1000);
            output += child.readAllStandardOutput();
        }
        QVERIFY2(output.contains("RUNNING "), output.constData());
        if (signalNumber) ::kill(pid_t(child.processId()), signalNumber);
        QVERIFY(child.waitForFinished(kTimeout));
        QCOMPARE(recordedState(), std::optional<bool>(resumes));
    }

    // The panel's switch writes and removes the entry; a refused write puts the switch back.
    void panelSwitchWritesTheAutostartEntry() {
        TestServices t;
        VarnockApp shell([&] { return t.services; });
        shell.launch();
        QQuickItem* root = shell.mainWindow()->rootObject();
        QVERIFY(root);
        auto* toggle = root->findChild<QQuickItem*>(QStringLiteral("launchAtLoginSwitch"));
        QVERIFY(toggle);
        QCOMPARE(toggle->property("checked").toBool(), false);  // off until chosen
        const LaunchAtLogin entry;
        auto flip = [toggle](bool on) {
            // What a click does: the new state, then the user-interaction signal.
            toggle->setProperty("checked", on);
            QMetaObject::invokeMethod(toggle, "toggled");
        };

        flip(true);
        QVERIFY(entry.isEnabled());
        QCOMPARE(QString::fromStdString(LaunchAtLogin::entryText(QCoreApplication::applicationFilePath().toStdString())),
                 QString::fromStdString(readAll(entry.entryFile())));
        flip(false);
        QVERIFY(!std::filesystem::exists(entry.entryFile()));
        QCOMPARE(toggle->property("checked").toBool(), false);

        // A file where the autostart folder should be.
        std::filesystem::remove_all(entry.entryFile().parent_path());
        std::ofstream(entry.entryFile().parent_path()) << "not a folder";
        flip(true);
        QTRY_COMPARE(toggle->property("checked").toBool(), false);
        auto* error = root->findChild<QQuickItem*>(QStringLiteral("launchAtLoginError"));
        QVERIFY(error);
        QVERIFY(error->property("visible").toBool());
        QVERIFY(error->property("text").toString().startsWith(QStringLiteral("无法更改登录时启动")));
        std::filesystem::remove(entry.entryFile().parent_path());
    }

    // The installed program with the autostart entry's argument.
    void autostartArgumentResumesTheProxy() {
        setRecordedState(true);
        QProcess app;
        app.start(QStringLiteral(QUORVEL_BIN_DIR "/quorvel"),
                  {QStringLiteral("--autostart"), QStringLiteral("-platform"), QStringLiteral("offscreen")});
        QVERIFY(app.waitForStarted(kTimeout));
        QTRY_COMPARE_WITH_TIMEOUT(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'manual'"), kTimeout);
        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(kTimeout));
        QCOMPARE(app.exitCode(), 0);
        QCOMPARE(gsetting("org.gnome.system.proxy", "mode"), QStringLiteral("'none'"));
        QCOMPARE(recordedState(), std::optional<bool>(true));
    }
};

QObject* makeAutostartTests() { return new AutostartTests; }

} // namespace quorvel::test

#include "AutostartTests.moc"
