// The panel's section for clients outside the desktop proxy setting: the terminal lines with a
// copy button, and "用代理打开浏览器", disabled with a reason until the proxy runs.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

#include "UITestSupport.hpp"
#include "Varnock/Certificates/ProxyEnvironment.hpp"

namespace quorvel::test {

namespace {

QString textOf(QQuickItem* root, const char* name) {
    QQuickItem* item = findItem(root, QString::fromLatin1(name));
    return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

bool isEnabled(QQuickItem* root, const char* name) {
    QQuickItem* item = findItem(root, QString::fromLatin1(name));
    return item && item->isEnabled();
}

void click(QQuickItem* root, const char* name) {
    QQuickItem* item = findItem(root, QString::fromLatin1(name));
    QVERIFY2(item && item->isEnabled(), name);
    QMetaObject::invokeMethod(item, "clicked");
}

} // namespace

class ClientReachTests : public QObject {
    Q_OBJECT

private slots:
    // Takes one proxy from stopped to running and back to stopped. At each stage it checks the
    // environment lines, the copy button and the browser button in this section.
    void linesAndBrowserFollowTheRunningProxy() {
        auto controller = makeController();
        PanelWindow panel(*controller, QStringLiteral("adaptive"), QSize(760, 900));
        panel.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel.view));
        QQuickItem* section = findItem(panel.root(), QStringLiteral("clientReachSection"));
        QVERIFY(section);
        // The section exposes its backing object as "reach". Setting its toolPath below sends the
        // browser launch to a script written by this test.
        QObject* reach = section->property("reach").value<QObject*>();
        QVERIFY(reach);

        // A fake tool records how the browser would be started.
        QTemporaryDir scratch;
        // The script is named quorvelctl, so a hint that mentions the tool by name still matches.
        const QString tool = scratch.filePath(QStringLiteral("quorvelctl"));
        const QString record = scratch.filePath(QStringLiteral("arguments"));
        QFile script(tool);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script writes its arguments to a ".tmp" name and then renames that file. The wait
        // for the record file therefore never sees a half-written file.
        script.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(record).toUtf8());
        script.close();
        // Only the owner may read, write and run the script. Without the execute bit the section
        // could not start it.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The property is set before the proxy starts, so the browser button state is computed
        // against this tool from the beginning.
        reach->setProperty("toolPath", tool);

        // Stopped: no lines (and no root certificate made just for showing them), nothing to start.
        QVERIFY(!findItem(section, QStringLiteral("environmentBox"))->isVisible());
        // While stopped, the section shows the placeholder text instead of the lines.
        QCOMPARE(textOf(section, "environmentPlaceholder"), QStringLiteral("代理运行后，这里显示终端所需的环境变量。"));
        QVERIFY(!isEnabled(section, "copyEnvironmentButton"));
        QVERIFY(!isEnabled(section, "openBrowserButton"));
        QCOMPARE(textOf(section, "browserHint"), QStringLiteral("代理未运行：启动代理后可用。"));
        // No root certificate file exists yet under XDG_DATA_HOME. This shows that the stopped
        // section does not create one just to show the lines.
        QVERIFY(!QDir(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/quorvel/Certificates")).exists(
            QStringLiteral("quorvelRootCA.pem")));

        controller->run()->startProxy();
        // The check waits for both running and the end of toggling, so it never passes during a
        // start that is still finishing. Thirty seconds allows for a slow start.
        QTRY_VERIFY_WITH_TIMEOUT(controller->run()->isRunning() && !controller->actions()->isToggling(), 30000);
        // The port is read from the running proxy, not from the settings. It is the port the lines
        // must name.
        const int port = controller->run()->activeListenPortValue();
        QVERIFY(port > 0);

        // The very lines `quorvelctl env` prints for that port.
        const QString expected =
            QString::fromStdString(shellLines(makeProxyEnvironment(uint16_t(port), false), false));
        // QTRY is used because the box becomes visible only after the running state reaches the
        // QML.
        QTRY_VERIFY(findItem(section, QStringLiteral("environmentBox"))->isVisible());
        // The displayed lines are trimmed, so a trailing newline is dropped. The clipboard below
        // must get the untrimmed text.
        QCOMPARE(textOf(section, "environmentLines"), expected.trimmed());
        QVERIFY(expected.contains(QStringLiteral("export https_proxy='http://127.0.0.1:%1'").arg(port)));
        click(section, "copyEnvironmentButton");
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        QCOMPARE(textOf(section, "reachMessage"), QStringLiteral("已复制到剪贴板。"));

        // An empty "browser" property means no browser was found on this machine.
        const QString browser = reach->property("browser").toString();
        // Without a browser or without certutil, the button must stay disabled and give a reason.
        // On such machines no launch is attempted.
        if (browser.isEmpty() || !findProgram({"certutil"})) {
            QVERIFY(!isEnabled(section, "openBrowserButton"));
            QVERIFY(!textOf(section, "browserHint").isEmpty());
        } else {
            click(section, "openBrowserButton");
            // This waits up to ten seconds for the script's rename to produce the record.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
            QFile recorded(record);
            QVERIFY(recorded.open(QIODevice::ReadOnly));
            // The tool receives "browser", the browser name and the port, for example "browser
            // firefox --port 8080".
            QCOMPARE(QString::fromUtf8(recorded.readAll()).trimmed(),
                     QStringLiteral("browser %1 --port %2").arg(browser).arg(port));
        }

        // A tool that is not there disables the button and says why.
        reach->setProperty("toolPath", scratch.filePath(QStringLiteral("missing")));
        // This is checked only where the button was usable before. That way the change of tool
        // path alone is what disables it and makes the hint name quorvelctl.
        if (!browser.isEmpty() && findProgram({"certutil"})) {
            QVERIFY(!isEnabled(section, "openBrowserButton"));
            QVERIFY(textOf(section, "browserHint").contains(QStringLiteral("quorvelctl")));
        }

        controller->run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!controller->run()->isRunning() && !controller->actions()->isToggling(), 30000);
        // After the proxy stops, the lines disappear again and copying is off.
        QTRY_VERIFY(!findItem(section, QStringLiteral("environmentBox"))->isVisible());
        QVERIFY(!isEnabled(section, "copyEnvironmentButton"));
    }
};

// Returns a new instance with no parent, so the caller owns it and must delete it.
QObject* makeClientReachTests() { return new ClientReachTests; }

} // namespace quorvel::test

#include "ClientReachTests.moc"
