// The breakpoints view model on the app's own engine: a breakpoint rule over a loopback origin
// holds real exchanges, the view model lists them live and resumes them with edits, or aborts.
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <future>

#include "AppTestSupport.hpp"
#include "Varnock/App/BreakpointsViewModel.hpp"
#include "Varnock/App/ProxyViewModel.hpp"
#include "support/TestOrigins.hpp"

namespace quorvel::test {

namespace {

// Upper bound in milliseconds for every wait here: the QTRY polls, started(), the destructor's
// wait and take(). The RawClient itself is built with 20 seconds, which is shorter.
constexpr int kTimeout = 30000;

/// The answer a client gets for `request` through the proxy, read on a thread of its own so the
/// UI thread keeps serving the view model; `closed` says the proxy closed after it.
struct Answer {
    // Whatever readAll returned, which is status line, headers and body as raw bytes, or nothing
    // when the proxy closed without answering.
    std::string raw;
    // Set when the read ended by end of stream or by reset; take() leaves it false when no answer
    // came in time.
    bool closed = false;
};
// std::launch::async forces a real thread. A deferred task would never run, because take() only
// calls wait_for, which would report deferred. The request is moved into the lambda so it outlives
// the caller's string.
std::future<Answer> sendInBackground(uint16_t port, std::string request) {
    return std::async(std::launch::async, [port, request = std::move(request)] {
        RawClient client(port, std::chrono::seconds(20));
        client.send(request);
        Answer answer;
        answer.raw = client.readAll();
        // Either kind of end counts as closed, so the abort and stop cases pass whether the proxy
        // closed cleanly or reset the connection.
        answer.closed = client.lastEnd() == ReadEnd::endOfStream || client.lastEnd() == ReadEnd::reset;
        return answer;
    });
}

// Waits at most kTimeout. On timeout it returns the placeholder "<no answer>" with closed false,
// so a held exchange that never ends fails the following comparisons instead of blocking on get().
Answer take(std::future<Answer>& future) {
    if (future.wait_for(std::chrono::milliseconds(kTimeout)) != std::future_status::ready) return {"<no answer>", false};
    return future.get();
}

std::string proxiedGet(uint16_t origin, const std::string& path, const std::string& extraHeaders = {}) {
    const std::string host = "127.0.0.1:" + std::to_string(origin);
    return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "\r\n";
}

/// A controller serving with one breakpoint rule and the switch on.
struct BreakingProxy {
    // Resets the GNOME proxy settings, saves one rule for URLs containing /api/ at the given
    // stage, turns the switch on and starts the proxy. The start finishes later, so callers must
    // check started() before sending.
    explicit BreakingProxy(BreakpointStage stage) {
        resetGnomeProxySettings();
        controller.configuration()->setSourceApps(QString());  // every application, this test included
        BreakpointRule rule;
        rule.urlContains = "/api/";
        rule.stage = stage;
        controller.configuration()->editableLists().breakpointRules = {rule};
        controller.configuration()->save();
        // The controller hands the view model out as a QObject. qobject_cast gives null for any
        // other type, which the first test checks.
        breakpoints = qobject_cast<BreakpointsViewModel*>(controller.breakpointsObject());
        breakpoints->setEnabled(true);
        controller.run()->startProxy();
    }
    // Stops the proxy and waits for the toggle to settle before the members go away. The wait
    // result is dropped, because a destructor cannot fail a test.
    ~BreakingProxy() {
        controller.run()->stopProxy();
        (void)QTest::qWaitFor([this] { return !controller.actions()->isToggling(); }, kTimeout);
    }
    // True only if the start settled within kTimeout and the proxy reports running. A failed start
    // gives false instead of a hang.
    bool started() {
        return QTest::qWaitFor([this] { return !controller.actions()->isToggling(); }, kTimeout) &&
               controller.run()->isRunning();
    }
    // The listening port narrowed to 16 bits. It is only meaningful after started() returned true.
    uint16_t port() { return uint16_t(controller.run()->activeListenPortValue()); }
    // The first held exchange, or an empty map when none is held, since QVariantList::value(0) on
    // an empty list yields a default QVariant.
    QVariantMap first() const { return breakpoints->paused().value(0).toMap(); }

    // Declared before controller because members are built in declaration order and controller is
    // constructed from services.services. For the same reason it is destroyed after controller.
    TestServices services;
    ProxyViewModel controller{services.services};
    BreakpointsViewModel* breakpoints = nullptr;
};

// Depth-first search over visual children (childItems), testing each child before its own
// descendants and returning the first objectName match. A null start gives null.
QQuickItem* findByName(QQuickItem* from, const QString& name) {
    if (!from) return nullptr;
    for (QQuickItem* child : from->childItems()) {
        if (child->objectName() == name) return child;
        if (QQuickItem* found = findByName(child, name)) return found;
    }
    return nullptr;
}

} // namespace

class BreakpointsViewModelTests : public QObject {
    Q_OBJECT

private slots:
    // Held before it goes upstream, listed with its headers, sent on with another method, URL,
    // header and body; a late action says why; with the switch off nothing is held.
    void aRequestIsListedAndResumedWithEdits() {
        // Origin that answers "ok"; its recorded requests show exactly what the proxy forwarded.
        TestOrigin origin(TestOrigin::fixed("ok"));
        BreakingProxy proxy(BreakpointStage::request);
        QVERIFY(proxy.breakpoints);
        QVERIFY(proxy.started());
        QVERIFY(proxy.breakpoints->enabled());

        // Sent from another thread because the exchange stays held until resume, and the UI thread
        // must keep running the event loop for the view model to list it.
        auto answer = sendInBackground(proxy.port(), proxiedGet(origin.port(), "/api/users", "X-Drop: 1\r\n"));
        // QTRY polls while spinning the event loop, which is what lets the paused exchange reach
        // the view model.
        QTRY_COMPARE_WITH_TIMEOUT(proxy.breakpoints->count(), 1, kTimeout);
        const QVariantMap held = proxy.first();
        QCOMPARE(held.value("stage").toString(), QStringLiteral("request"));
        QCOMPARE(held.value("method").toString(), QStringLiteral("GET"));
        QCOMPARE(held.value("breakpoint").toString(), QStringLiteral("/api/"));
        QVERIFY2(held.value("url").toString().endsWith(QStringLiteral("/api/users")), qPrintable(held.value("url").toString()));
        // Held at the request stage, so the origin has received nothing yet.
        QVERIFY(origin.requests().empty());

        const qulonglong id = held.value("id").toULongLong();
        QVariantMap detail = proxy.breakpoints->detail(id);
        // detail() is re-read until it reports bodyComplete, and only then are its headers taken
        // for editing.
        QTRY_VERIFY_WITH_TIMEOUT((detail = proxy.breakpoints->detail(id)).value("bodyComplete").toBool(), kTimeout);
        // Header lines come as one text with a plain newline after each line, not CRLF. The edits
        // remove and append lines in that form.
        QString headers = detail.value("headers").toString();
        QVERIFY2(headers.contains(QStringLiteral("X-Drop: 1\n")), qPrintable(headers));
        headers.remove(QStringLiteral("X-Drop: 1\n"));
        headers += QStringLiteral("X-Edited: yes\n");

        // A line that is no header is refused and the exchange stays held.
        const QString refused = proxy.breakpoints->resume(id, QVariantMap{{"headers", QStringLiteral("no colon here")}});
        // The refusal names the offending line, here the first, and the exchange is not released.
        QVERIFY2(refused.contains(QStringLiteral("第 1 行")), qPrintable(refused));
        QCOMPARE(proxy.breakpoints->count(), 1);

        const QString url = QStringLiteral("http://127.0.0.1:%1/api/other").arg(origin.port());
        const QVariantMap edits{{"method", "PUT"}, {"url", url}, {"headers", headers}, {"body", R"({"a":1})"}};
        // An empty string from resume means the edits were accepted.
        QCOMPARE(proxy.breakpoints->resume(id, edits), QString());
        const Answer got = take(answer);
        QCOMPARE(parseResponse(got.raw).status, 200);
        QVERIFY(origin.waitForRequests(1));
        const std::string sent = origin.requests().at(0);
        // The origin sees origin-form "PUT /api/other", so the method and URL edits both took
        // effect.
        QVERIFY2(sent.starts_with("PUT /api/other HTTP/1.1\r\n"), sent.c_str());
        QVERIFY2(sent.find("X-Edited: yes\r\n") != std::string::npos, sent.c_str());
        QVERIFY2(sent.find("X-Drop") == std::string::npos, sent.c_str());
        // 7 is the byte length of {"a":1}. The proxy frames the edited body itself, even though
        // the original GET carried no Content-Length.
        QVERIFY2(sent.find("Content-Length: 7\r\n") != std::string::npos, sent.c_str());
        QCOMPARE(requestBody(sent), std::string(R"({"a":1})"));
        // The list empties after the exchange goes on, not at once, hence the poll.
        QTRY_COMPARE_WITH_TIMEOUT(proxy.breakpoints->count(), 0, kTimeout);

        // Once it went on, acting again is refused with the reason.
        QVERIFY(!proxy.breakpoints->resumeUnchanged(id).isEmpty());
        QVERIFY(!proxy.breakpoints->problem().isEmpty());

        // The switch is stored with the configuration; off, the same request passes.
        proxy.breakpoints->setEnabled(false);
        // Flushed so the stored configuration can be read back through services.configuration.
        // Only the switch is off; the rule list survives.
        proxy.controller.configuration()->flush();
        QVERIFY(!proxy.services.configuration->load().breakpoints.enabled);
        QVERIFY(!proxy.controller.configuration()->lists().breakpointRules.empty());
        // The same rule-matching path now passes straight to the origin and nothing is listed.
        auto passed = sendInBackground(proxy.port(), proxiedGet(origin.port(), "/api/users"));
        QCOMPARE(parseResponse(take(passed).raw).status, 200);
        QCOMPARE(proxy.breakpoints->count(), 0);
    }

    // Abort answers 502 naming the breakpoint or closes, and nothing reaches the origin; stopping
    // the proxy ends a pause without a hang and empties the list.
    void abortAnswers502OrClosesAndStopEndsAPause() {
        TestOrigin origin(TestOrigin::fixed("ok"));
        BreakingProxy proxy(BreakpointStage::request);
        QVERIFY(proxy.started());

        // Aborted with false: the client gets a 502 whose body contains the matching rule text
        // "/api/".
        auto answered = sendInBackground(proxy.port(), proxiedGet(origin.port(), "/api/a"));
        QTRY_COMPARE_WITH_TIMEOUT(proxy.breakpoints->count(), 1, kTimeout);
        QCOMPARE(proxy.breakpoints->abort(proxy.first().value("id").toULongLong(), false), QString());
        const Answer badGateway = take(answered);
        const ParsedResponse response = parseResponse(badGateway.raw);
        QCOMPARE(response.status, 502);
        QVERIFY2(response.body.find("/api/") != std::string::npos, badGateway.raw.c_str());
        QTRY_COMPARE_WITH_TIMEOUT(proxy.breakpoints->count(), 0, kTimeout);

        auto closing = sendInBackground(proxy.port(), proxiedGet(origin.port(), "/api/b"));
        QTRY_COMPARE_WITH_TIMEOUT(proxy.breakpoints->count(), 1, kTimeout);
        // Aborted with true: the client reads no bytes and sees the connection end.
        QCOMPARE(proxy.breakpoints->abort(proxy.first().value("id").toULongLong(), true), QString());
        const Answer closed = take(closing);
        QVERIFY(closed.closed);
        QCOMPARE(closed.raw, std::string());
        QTRY_COMPARE_WITH_TIMEOUT(proxy.breakpoints->count(), 0, kTimeout);
        // Neither aborted request reached the origin.
        QVERIFY(origin.requests().empty());

        auto stopped = sendInBackground(proxy.port(), proxiedGet(origin.port(), "/api/c"));
        QTRY_COMPARE_WITH_TIMEOUT(proxy.breakpoints->count(), 1, kTimeout);
        // Stopping while an exchange is held must end the pause. The toggle settles within
        // kTimeout, the list is empty and the client sees the connection closed.
        proxy.controller.run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!proxy.controller.actions()->isToggling(), kTimeout);
        QCOMPARE(proxy.breakpoints->count(), 0);
        QVERIFY(take(stopped).closed);
    }

    // Held before it goes to the client: the JSON body is shown indented; a bad status is refused;
    // the status, one of two Set-Cookie lines and the body are changed, and the framing follows.
    void aResponseIsEditedWithItsRepeatedHeadersKept() {
        // Sends two Set-Cookie lines so the edit can show repeated headers staying separate.
        // Content-Length is computed from the body, 21 bytes for {"user":"ada","id":7}.
        TestOrigin origin([](const std::string&) {
            const std::string body = R"({"user":"ada","id":7})";
            return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        });
        BreakingProxy proxy(BreakpointStage::response);
        QVERIFY(proxy.started());

        auto answer = sendInBackground(proxy.port(), proxiedGet(origin.port(), "/api/me"));
        QTRY_COMPARE_WITH_TIMEOUT(proxy.breakpoints->count(), 1, kTimeout);
        QCOMPARE(proxy.first().value("stage").toString(), QStringLiteral("response"));
        QCOMPARE(proxy.first().value("status").toInt(), 200);
        const qulonglong id = proxy.first().value("id").toULongLong();
        QVariantMap detail;
        // As in the request test, detail() is polled until bodyComplete before the body is
        // checked.
        QTRY_VERIFY_WITH_TIMEOUT((detail = proxy.breakpoints->detail(id)).value("bodyComplete").toBool(), kTimeout);
        QVERIFY(detail.value("bodyEditable").toBool());
        // The JSON body is shown re-indented, two spaces and one member per line, not as the
        // origin's compact bytes.
        QCOMPARE(detail.value("body").toString(), QStringLiteral("{\n  \"user\": \"ada\",\n  \"id\": 7\n}"));
        QString headers = detail.value("headers").toString();
        QVERIFY2(headers.contains(QStringLiteral("Set-Cookie: b=2\n")), qPrintable(headers));

        // A non-numeric status and 99 are both refused, and the exchange stays held afterwards.
        for (const QString& status : {QStringLiteral("abc"), QStringLiteral("99")}) {
            const QVariantMap badStatus{{"status", status}};
            QVERIFY(!proxy.breakpoints->resume(id, badStatus).isEmpty());
        }
        QCOMPARE(proxy.breakpoints->count(), 1);

        const QString body = QStringLiteral(R"({"user": "eve"})");
        // jsonProblem only reports: empty for valid JSON, a message for broken JSON, with no
        // effect on the held exchange.
        QCOMPARE(proxy.breakpoints->jsonProblem(body), QString());
        QVERIFY(!proxy.breakpoints->jsonProblem(QStringLiteral("{\"user\": }")).isEmpty());
        // Only the second cookie changes; the first must pass through untouched.
        headers.replace(QStringLiteral("Set-Cookie: b=2"), QStringLiteral("Set-Cookie: b=3"));
        const QVariantMap edits{{"status", "503"}, {"headers", headers}, {"body", body}};
        QCOMPARE(proxy.breakpoints->resume(id, edits), QString());

        const Answer got = take(answer);
        const ParsedResponse response = parseResponse(got.raw);
        QCOMPARE(response.status, 503);
        QCOMPARE(response.body, body.toStdString());
        // Content-Length follows the edited body: {"user": "eve"} is 15 bytes in UTF-8, replacing
        // the origin's 21.
        QCOMPARE(response.header("Content-Length").value_or(""), std::to_string(body.toUtf8().size()));
        QCOMPARE(response.count("Set-Cookie"), size_t(2));
        QVERIFY2(got.raw.find("Set-Cookie: a=1\r\n") != std::string::npos, got.raw.c_str());
        QVERIFY2(got.raw.find("Set-Cookie: b=3\r\n") != std::string::npos, got.raw.c_str());
        QTRY_COMPARE_WITH_TIMEOUT(proxy.breakpoints->count(), 0, kTimeout);
    }

    // The traffic window: a held response appears at the top with its badge, the switch shows
    // the setting, the body is edited in place and Ctrl+Return sends it on.
    void theTrafficWindowEditsAHeldResponse() {
        TestOrigin origin(TestOrigin::fixed(R"({"on":true})", "Content-Type: application/json\r\n"));
        BreakingProxy proxy(BreakpointStage::response);
        QVERIFY(proxy.started());

        QQuickView window;
        // Properties are set before setSource so the QML root receives log and breakpoints when it
        // is created.
        window.setInitialProperties({{"log", QVariant::fromValue<QObject*>(proxy.controller.trafficLogObject())},
                                     {"breakpoints", QVariant::fromValue<QObject*>(proxy.breakpoints)}});
        window.setResizeMode(QQuickView::SizeRootObjectToView);
        window.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/TrafficLogView.qml")));
        // A QML load error fails here with its first message, instead of as a null item later.
        QVERIFY2(window.errors().isEmpty(), qPrintable(window.errors().value(0).toString()));
        window.resize(1180, 720);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QQuickItem* root = window.rootObject();
        // The switch mirrors the enabled state BreakingProxy turned on.
        QVERIFY(findByName(root, QStringLiteral("trafficBreakpointSwitch"))->property("checked").toBool());
        QQuickItem* paused = findByName(root, QStringLiteral("pausedExchanges"));
        QVERIFY(paused);
        // The paused panel stays hidden while nothing is held.
        QVERIFY(!paused->isVisible());

        auto answer = sendInBackground(proxy.port(), proxiedGet(origin.port(), "/api/flags"));
        QTRY_VERIFY_WITH_TIMEOUT(paused->isVisible(), kTimeout);
        QQuickItem* badge = findByName(paused, QStringLiteral("pausedBadge"));
        // The badge's first child carries the held count as text, here one exchange.
        QCOMPARE(badge->childItems().value(0)->property("text").toString(), QStringLiteral("1"));
        // The editable text item sits inside the item named pausedBodyEditor, so the search runs
        // twice.
        QQuickItem* bodyEditor = findByName(findByName(paused, QStringLiteral("pausedBodyEditor")), QStringLiteral("editor"));
        QVERIFY(bodyEditor);
        QTRY_COMPARE_WITH_TIMEOUT(bodyEditor->property("text").toString(), QStringLiteral("{\n  \"on\": true\n}"), kTimeout);

        // A broken edit shows the note and is not refused for it.
        bodyEditor->setProperty("text", QStringLiteral("{\"on\": false"));
        // Broken JSON only changes the note; nothing is sent or refused until the user acts.
        QVERIFY(findByName(paused, QStringLiteral("pausedJsonNote"))->property("text").toString().startsWith(QStringLiteral("JSON 无效")));
        bodyEditor->setProperty("text", QStringLiteral("{\"on\": false}"));
        QCOMPARE(findByName(paused, QStringLiteral("pausedJsonNote"))->property("text").toString(), QStringLiteral("JSON 有效"));

        // Key clicks go to the active window, so it is activated before Ctrl+Return.
        window.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier);
        const Answer got = take(answer);
        // The client receives the body exactly as typed, not re-indented.
        QCOMPARE(parseResponse(got.raw).body, std::string(R"({"on": false})"));
        QTRY_VERIFY_WITH_TIMEOUT(!paused->isVisible(), kTimeout);
    }
};

// Returns a new test object that the caller owns.
QObject* makeBreakpointsViewModelTests() { return new BreakpointsViewModelTests; }

} // namespace quorvel::test

#include "BreakpointsViewModelTests.moc"
