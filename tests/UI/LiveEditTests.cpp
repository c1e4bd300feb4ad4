// Typing into a rule while the proxy runs changes the very next request.
#include <QQuickWindow>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include "UITestSupport.hpp"
#include "support/TestOrigins.hpp"

namespace quorvel::test {

namespace {

// One proxied GET; the status code (0 on failure) and the body.
std::pair<int, QByteArray> requestThroughProxy(int proxyPort, const QByteArray& url) {
    // Sends one HTTP/1.1 GET with the absolute URL as the target, which is how a client talks to a
    // proxy. Connection: close makes the other side end the stream, which ends the read loop.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(proxyPort));
    // Gives up after three seconds and reports status 0 with an empty body.
    if (!socket.waitForConnected(3000)) return {0, {}};
    const QByteArray host = QUrl(QString::fromUtf8(url)).host().toUtf8();
    socket.write("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    QByteArray response;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) response += socket.readAll();
    // Collects any bytes still buffered after the connection closed, which the loop leaves once
    // the state is no longer connected.
    response += socket.readAll();
    // The first line is split on spaces. "HTTP/1.1 201 Created" gives "201" as the second field.
    const QList<QByteArray> statusLine = response.left(response.indexOf("\r\n")).split(' ');
    const int headEnd = response.indexOf("\r\n\r\n");
    // With no status line or no blank line ending the headers, the result is status 0 with the raw
    // response for the failure message.
    if (statusLine.size() < 2 || headEnd < 0) return {0, response};
    // The body starts after the four bytes of the blank line that ends the headers.
    return {statusLine[1].toInt(), response.mid(headEnd + 4)};
}

// Focuses the field, then selects all with Ctrl+A and deletes it. The typed text therefore
// replaces the default rather than adding to it.
void typeInto(QQuickWindow* window, QQuickItem* field, const QString& text) {
    QVERIFY2(field, "field not found");
    field->forceActiveFocus(Qt::TabFocusReason);
    // Keys go to the window's focus item, so typing must wait until the field holds focus.
    QTRY_VERIFY(field->hasActiveFocus());
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_Delete);
    typeText(window, text);
}

} // namespace

class LiveEditTests : public QObject {
    Q_OBJECT

private slots:
    // Edits a mock rule through the panel while the proxy runs. Each request is checked against
    // the latest text.
    void editingAMockWhileRunningChangesTheNextRequest() {
        auto controller = makeController();
        // An empty source-app list applies the proxy to every client, so requests from this test
        // process are handled too.
        controller->configuration()->setSourceApps(QString());  // every client, including this test
        PanelWindow panel(*controller, QStringLiteral("adaptive"), QSize(760, 900));
        panel.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel.view));
        QQuickItem* root = panel.root();

        QQuickItem* toggle = findItem(root, QStringLiteral("toggleButton"));
        // The proxy is started through the toggle button, so the button's own texts can be checked
        // once it runs.
        press(&panel.view, toggle);
        QTRY_VERIFY_WITH_TIMEOUT(controller->run()->isRunning(), 30000);
        QVERIFY(!controller->actions()->isToggling());
        const int port = controller->run()->activeListenPortValue();
        QVERIFY(port > 0);
        QCOMPARE(toggle->property("text").toString(), QStringLiteral("关闭代理"));
        QCOMPARE(toggle->property("systemName").toString(), QStringLiteral("stop.fill"));
        QCOMPARE(findItem(root, QStringLiteral("statusPillText"))->property("text").toString(), QStringLiteral("ON"));

        root->setProperty("selectedTab", QStringLiteral("mock"));
        QQuickItem* section = findItem(root, QStringLiteral("mockSection"));
        QTRY_VERIFY(findItem(section, QStringLiteral("runningLine"))->isVisible());
        // Rows are counted before adding, so the new rule is recognised as the last row.
        const int before = findItems(section, QStringLiteral("mockRuleRow")).size();
        press(&panel.view, findItem(section, QStringLiteral("addButton")));
        QList<QQuickItem*> rows;
        // The assignment inside QTRY_COMPARE refreshes the row list on every retry.
        QTRY_COMPARE((rows = findItems(section, QStringLiteral("mockRuleRow"))).size(), before + 1);
        QQuickItem* row = rows.last();

        // Each input of the row wraps an inner "field" or "editor" item, and that inner item takes
        // the keystrokes.
        typeInto(&panel.view, findItem(findItem(row, QStringLiteral("urlContains")), QStringLiteral("field")),
                 QStringLiteral("/ui-live-check"));
        typeInto(&panel.view, findItem(findItem(row, QStringLiteral("statusCode")), QStringLiteral("field")),
                 QStringLiteral("201"));
        typeInto(&panel.view, findItem(findItem(row, QStringLiteral("responseBody")), QStringLiteral("editor")),
                 QStringLiteral("first"));
        // Waits until the typed body reaches the configuration, so the first request cannot race
        // the edit.
        QTRY_COMPARE(controller->configuration()->lists().mockRules.back().responseBody, std::string("first"));

        // The mock answers for any host; without it the request goes on to a loopback port
        // that refuses, which the proxy answers with its 502.
        ClosedPort refusing;
        // A port of 0 would leave the URL without a usable target.
        QVERIFY(refusing.port() != 0);
        const QByteArray url = "http://127.0.0.1:" + QByteArray::number(refusing.port()) + "/ui-live-check";
        // The mock matches on "/ui-live-check" in the URL and answers with the typed status and
        // body.
        auto [status, body] = requestThroughProxy(port, url);
        QCOMPARE(status, 201);
        QCOMPARE(body, QByteArray("first"));

        // One more keystroke, and the next request already sees it.
        typeText(&panel.view, QStringLiteral("!"));
        // The body editor still has focus, so the "!" typed just before extends the body to
        // "first!".
        std::tie(status, body) = requestThroughProxy(port, url);
        QCOMPARE(status, 201);
        QCOMPARE(body, QByteArray("first!"));

        // Switching the rule off through its toggle lets the request pass to the (absent) origin.
        press(&panel.view, findItem(row, QStringLiteral("enabledToggle")));
        // The request is sent only after the configuration shows the rule switched off.
        QTRY_VERIFY(!controller->configuration()->lists().mockRules.back().isEnabled);
        std::tie(status, body) = requestThroughProxy(port, url);
        // With no mock, the request reaches the refusing port, and the proxy answers 502 with a
        // "Bad Gateway: " body.
        QCOMPARE(status, 502);
        QVERIFY2(body.startsWith("Bad Gateway: "), body.constData());

        // The toggle button also stops the proxy, and the mock section's running line then hides.
        press(&panel.view, toggle);
        QTRY_VERIFY_WITH_TIMEOUT(!controller->run()->isRunning() && !controller->actions()->isToggling(), 30000);
        QTRY_VERIFY(!findItem(section, QStringLiteral("runningLine"))->isVisible());
    }
};

// Returns a new instance with no parent; the caller owns it.
QObject* makeLiveEditTests() { return new LiveEditTests; }

} // namespace quorvel::test

#include "LiveEditTests.moc"
