// The traffic log's list model and its window: batches from engine threads, the bounds kept in
// step with the log, filters, pause and clear, the detail view's formatting, curl and HAR; then
// the window under Xvfb with real exchanges through the app's engine.
#include <QClipboard>
#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <thread>

#include "AppTestSupport.hpp"
#include "Varnock/App/ProxyViewModel.hpp"
#include "Varnock/App/RuleListsViewModel.hpp"
#include "Varnock/App/TrafficLogModel.hpp"
#include "Varnock/App/VarnockApp.hpp"
#include "Varnock/App/WorkbenchViewModel.hpp"
#include "support/TestOrigins.hpp"
#include "support/WebSocketFrameOrigin.hpp"
#include "support/WebSocketFrames.hpp"

namespace quorvel::test {

namespace {

// One 30-second limit serves every wait and QTRY poll in this file.
constexpr int kTimeout = 30000;

// Describes one exchange for finishOnEngineThread. A status of 0 means no response: the helper
// then skips the response fields and finishes the exchange as an upstream error.
struct Sample {
    std::string method;
    std::string url;
    int status = 200;
    std::string app;
    std::vector<ExchangeRule> rules = {};
    std::string responseType = "text/plain";
    std::string responseBody = "ok";
};

// Finishes one exchange the way the engine does: on a thread of its own.
void finishOnEngineThread(ExchangeLog& log, const Sample& sample) {
    // The thread captures log and sample by reference. join() waits for it, so both references
    // stay valid and the exchange is finished before the call returns. The model still picks the
    // exchange up later, through its batching or refresh().
    std::thread([&] {
        // The log numbers the records; in a fresh log the first one is id 1, as the expected id
        // lists in these tests show.
        auto record = log.begin(ExchangeKind::http);
        record->method = sample.method;
        record->url = sample.url;
        // Every sample gets these request headers. copyCurl keeps Accept and leaves out Host, as
        // exportsTheShownExchangesAsHARAndCopiesCurl shows.
        record->requestHeaders = {{"Host", "example.test"}, {"Accept", "*/*"}};
        if (!sample.app.empty()) record->app = sample.app;
        record->rules = sample.rules;
        record->status = sample.status;
        if (sample.status) {
            record->reason = "Reason";
            record->responseHeaders = {{"Content-Type", sample.responseType}};
            // The body is limited to the record's bodyCap.
            record->responseBody.append(sample.responseBody, record->bodyCap);
            // Both timing marks are set only for samples with a response. The detail test expects
            // the phases decide, wait and receive for such a record.
            record->mark(&ExchangeTimings::decided);
            record->mark(&ExchangeTimings::firstResponseByte);
        }
        log.finish(record, sample.status ? ExchangeOutcome::completed : ExchangeOutcome::upstreamError);
    }).join();
}

// Collects the ExchangeIdRole of each visible row, in row order, for comparison with the expected
// id lists.
QList<qulonglong> shownIds(const TrafficLogModel& model) {
    QList<qulonglong> ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids.append(model.data(model.index(row), TrafficLogModel::ExchangeIdRole).toULongLong());
    return ids;
}

// Finished in order into a fresh log, these become ids 1 to 5. The filter rows depend on this:
// api.test appears in 1, 2 and 5; only 2 is 4xx; 4 has no answer and no app; Firefox sent 1 and 3;
// 5 is the only Chromium 5xx with "boom".
const Sample kSamples[] = {
    {"GET", "http://api.test/users", 200, "Firefox", {{"forward", "api.test", "dev"}}, "application/json", R"({"b":1,"a":2})"},
    {"POST", "http://api.test/login", 401, "Chromium", {{"cors", "api.test", {}}}},
    {"GET", "http://cdn.test/app.js", 304, "Firefox"},
    {"GET", "http://down.test/", 0, ""},
    {"GET", "http://api.test/boom", 503, "Chromium", {{"mock", "/boom", {}}}},
};

// Searches depth first through visual children only (childItems), not QObject children, and
// returns the first match in pre-order. It returns null for a null root or when nothing matches.
QQuickItem* findByName(QQuickItem* from, const QString& name) {
    if (!from) return nullptr;
    for (QQuickItem* child : from->childItems()) {
        if (child->objectName() == name) return child;
        if (QQuickItem* found = findByName(child, name)) return found;
    }
    return nullptr;
}

void clickItem(QQuickWindow* window, QQuickItem* item) {
    // Maps the item's centre into scene coordinates, which is where QTest expects a
    // window-relative click point.
    const QPointF center = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, center.toPoint());
}

} // namespace

class TrafficLogTests : public QObject {
    Q_OBJECT

private slots:
    void newExchangesArriveInBatchesAndTheOldestLeaveWithTheLog() {
        // The log keeps at most five exchanges, so ids 1 and 2 fall out once 3 to 7 arrive.
        auto log = std::make_shared<ExchangeLog>(ExchangeLog::Limits{.maximumExchanges = 5});
        TrafficLogModel model(log, 50);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

        for (int i = 0; i < 3; ++i) finishOnEngineThread(*log, kSamples[0]);
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 3, kTimeout);
        QCOMPARE(inserted.count(), 1);  // three exchanges inside one batch window: one insert

        // This brings the total to 7; with a cap of 5 the model drops 1 and 2 in one removal,
        // appends the new rows, and never resets.
        for (int i = 0; i < 4; ++i) finishOnEngineThread(*log, kSamples[2]);
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 5, kTimeout);
        QCOMPARE(shownIds(model), (QList<qulonglong>{3, 4, 5, 6, 7}));
        // The model's total follows the log's own count, here 5.
        QCOMPARE(model.totalCount(), int(log->count()));
        QCOMPARE(removed.count(), 1);
        QCOMPARE(reset.count(), 0);
        QCOMPARE(model.data(model.index(4), TrafficLogModel::HostPathRole).toString(), QStringLiteral("cdn.test/app.js"));
    }

    void filtersByURLTextStatusClassAndApplication_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("app");
        QTest::addColumn<QList<qulonglong>>("ids");
        QTest::newRow("everything") << "" << "" << "" << QList<qulonglong>{1, 2, 3, 4, 5};
        QTest::newRow("text ignores case") << "API.TEST" << "" << "" << QList<qulonglong>{1, 2, 5};
        QTest::newRow("4xx") << "" << "4xx" << "" << QList<qulonglong>{2};
        QTest::newRow("no answer") << "" << "none" << "" << QList<qulonglong>{4};
        QTest::newRow("app") << "" << "" << "Firefox" << QList<qulonglong>{1, 3};
        // The three filters combine: only id 5 has "boom", a 503 and Chromium.
        QTest::newRow("all three") << "boom" << "5xx" << "Chromium" << QList<qulonglong>{5};
        QTest::newRow("nothing matches") << "nowhere" << "" << "" << QList<qulonglong>{};
    }
    void filtersByURLTextStatusClassAndApplication() {
        QFETCH(QString, text);
        QFETCH(QString, status);
        QFETCH(QString, app);
        QFETCH(QList<qulonglong>, ids);
        auto log = std::make_shared<ExchangeLog>();
        TrafficLogModel model(log, 10);
        // refresh() pulls the finished exchanges at once instead of waiting for the batch.
        for (const Sample& sample : kSamples) finishOnEngineThread(*log, sample);
        model.refresh();
        // The app list is sorted and deduplicated, and leaves out exchange 4, which has no app.
        QCOMPARE(model.apps(), (QStringList{QStringLiteral("Chromium"), QStringLiteral("Firefox")}));
        model.setFilterText(text);
        model.setStatusFilter(status);
        model.setAppFilter(app);
        QCOMPARE(shownIds(model), ids);
        // The total ignores the filters: all five exchanges count.
        QCOMPARE(model.totalCount(), 5);
        // New exchanges pass through the same filter.
        finishOnEngineThread(*log, kSamples[4]);
        model.refresh();
        // A sixth exchange, a copy of sample 4, adds a row only where the filter kept id 5. For
        // example, the "4xx" row stays at 1 row, while "all three" goes from 1 row to 2.
        QCOMPARE(model.rowCount(), int(ids.size()) + (ids.contains(5) ? 1 : 0));
    }

    void pauseHoldsTheListAndClearEmptiesTheLog() {
        auto log = std::make_shared<ExchangeLog>();
        TrafficLogModel model(log, 10);
        finishOnEngineThread(*log, kSamples[0]);
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 1, kTimeout);

        model.setPaused(true);
        finishOnEngineThread(*log, kSamples[1]);
        finishOnEngineThread(*log, kSamples[2]);
        // Gives the model's batching time to run; while paused the list must still hold one row.
        QTest::qWait(100);
        QCOMPARE(model.rowCount(), 1);
        model.setPaused(false);  // catches up at once
        QCOMPARE(shownIds(model), (QList<qulonglong>{1, 2, 3}));

        // Clearing empties both the model and the shared log and forgets the apps.
        model.clear();
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(log->count(), size_t(0));
        QVERIFY(model.apps().isEmpty());
        // Ids keep counting after the clear: the next exchange is id 4, not 1.
        finishOnEngineThread(*log, kSamples[3]);
        QTRY_COMPARE_WITH_TIMEOUT(shownIds(model), (QList<qulonglong>{4}), kTimeout);
    }

    void aPausedListKeepsNothingTheLogDropped() {
        ExchangeLog::Limits limits;
        limits.maximumExchanges = 2;
        auto log = std::make_shared<ExchangeLog>(limits);
        TrafficLogModel model(log, 10);
        finishOnEngineThread(*log, kSamples[0]);
        finishOnEngineThread(*log, kSamples[1]);
        model.refresh();
        QCOMPARE(shownIds(model), (QList<qulonglong>{1, 2}));
        // A weak reference to id 1's record; it expires only once both the model and the log have
        // let the record go.
        std::weak_ptr<const ExchangeRecord> first = model.recordAt(0);

        model.setPaused(true);
        // With a cap of 2, this third exchange pushes id 1 out of the log.
        finishOnEngineThread(*log, kSamples[2]);
        model.refresh();
        // New rows wait for the resume; the one the log dropped leaves at once and is freed.
        QCOMPARE(shownIds(model), (QList<qulonglong>{2}));
        // The paused model must not keep its own reference to the dropped record.
        QVERIFY(first.expired());
        model.setPaused(false);
        QCOMPARE(shownIds(model), (QList<qulonglong>{2, 3}));
    }

    void detailShowsBodiesRulesAndTimings() {
        auto log = std::make_shared<ExchangeLog>();
        TrafficLogModel model(log, 10);
        finishOnEngineThread(*log, kSamples[0]);
        // The byte string is given with an explicit length because it contains NUL bytes, which
        // would otherwise end the literal early.
        const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
        finishOnEngineThread(*log, {"GET", "http://img.test/a.png", 200, "", {}, "image/png", png});
        finishOnEngineThread(*log, {"GET", "http://bin.test/blob", 200, "", {}, "application/octet-stream",
                                    std::string("\0\1\2", 3)});
        model.refresh();

        // Row 0 is kSamples[0]: a JSON answer with a forward rule in the group "dev".
        const QVariantMap json = model.detail(0);
        QCOMPARE(json.value("url").toString(), QStringLiteral("http://api.test/users"));
        const QVariantMap jsonBody = json.value("responseBody").toMap();
        QCOMPARE(jsonBody.value("kind").toString(), QStringLiteral("json"));
        // The JSON body is pretty-printed with a two-space indent, and its keys keep their order,
        // b before a.
        QCOMPARE(jsonBody.value("text").toString(), QStringLiteral("{\n  \"b\": 1,\n  \"a\": 2\n}"));
        const QVariantMap rule = json.value("rules").toList().value(0).toMap();
        QCOMPARE(rule.value("label").toString(), QStringLiteral("转发"));
        // The group is the third field of the sample's rule.
        QCOMPARE(rule.value("group").toString(), QStringLiteral("dev"));
        QStringList phases;
        for (const QVariant& phase : json.value("phases").toList()) phases.append(phase.toMap().value("name").toString());
        QCOMPARE(phases, (QStringList{"decide", "wait", "receive"}));
        QVERIFY(json.value("curl").toString().startsWith(QStringLiteral("curl ")));

        const QVariantMap image = model.detail(1).value("responseBody").toMap();
        QCOMPARE(image.value("kind").toString(), QStringLiteral("image"));
        // The image body becomes a base64 data URL with the response's content type.
        QVERIFY(image.value("image").toString().startsWith(QStringLiteral("data:image/png;base64,iVBORw0KGgo")));
        const QVariantMap binary = model.detail(2).value("responseBody").toMap();
        QCOMPARE(binary.value("kind").toString(), QStringLiteral("hex"));
        // The hex view starts each line with an eight-digit offset, followed by the bytes.
        QVERIFY(binary.value("text").toString().startsWith(QStringLiteral("00000000  00 01 02")));
        // There is no row 7, so detail() returns an empty map.
        QVERIFY(model.detail(7).isEmpty());
    }

    void webSocketMessagesAreListedFilteredAndShown() {
        auto log = std::make_shared<ExchangeLog>();
        TrafficLogModel model(log, 10);
        std::thread([&] {
            auto record = log->begin(ExchangeKind::websocket);
            record->method = "GET";
            record->url = "http://dev.test/hmr";
            record->status = 101;
            // The record keeps only two messages; three are added below, so the oldest is left out
            // and counted, and the note reports 1.
            record->webSocket.limits.messages = 2;
            auto message = [](bool fromClient, WebSocketOpcode opcode, std::string payload) {
                WebSocketMessage m;
                m.fromClient = fromClient;
                m.opcode = opcode;
                m.time = 1'700'000'000'000'000;
                // Size and wire size are both the payload length here, with no compression in
                // between.
                m.size = m.wireSize = payload.size();
                m.payload = std::move(payload);
                return m;
            };
            record->webSocket.add(message(true, WebSocketOpcode::text, "hello"));
            record->webSocket.add(message(false, WebSocketOpcode::text, "{\"b\":1,\"a\":2}"));
            record->webSocket.add(message(false, WebSocketOpcode::binary, std::string("\0\1", 2)));
            log->finish(record, ExchangeOutcome::completed);
        }).join();
        model.refresh();

        QVERIFY(model.detail(0).value("messageNote").toString().contains(QStringLiteral("较早的 1 条消息")));
        // An empty filter returns every kept message, oldest first: the JSON message, then the
        // binary one.
        const QVariantList all = model.webSocketMessages(0, {});
        QCOMPARE(all.size(), 2);
        const QVariantMap json = all[0].toMap();
        // The arrow shows the JSON message's direction: it came from the server, fromClient false.
        QCOMPARE(json.value("arrow").toString(), QStringLiteral("↓"));
        QCOMPARE(json.value("preview").toString(), QStringLiteral("{\"b\":1,\"a\":2}"));
        // The preview keeps the compact JSON, while the body is pretty-printed like an HTTP body.
        QCOMPARE(json.value("body").toMap().value("text").toString(), QStringLiteral("{\n  \"b\": 1,\n  \"a\": 2\n}"));
        QCOMPARE(all[1].toMap().value("body").toMap().value("kind").toString(), QStringLiteral("hex"));
        // The message filter ignores case: "\"A\"" finds the JSON message through its "a" key.
        QCOMPARE(model.webSocketMessages(0, QStringLiteral("\"A\"")).size(), 1);
        QVERIFY(model.webSocketMessages(0, QStringLiteral("nothing")).isEmpty());
    }

    // An open WebSocket is listed from its first message and grows while it lives, within the
    // same caps; when it finishes, its record takes the row's place.
    void anOpenWebSocketIsListedAndGrowsLive() {
        auto log = std::make_shared<ExchangeLog>();
        TrafficLogModel model(log, 10);
        // The first spy records the live id of each growing WebSocket row; the second records each
        // hand-over from a live id to a finished id.
        QSignalSpy grown(&model, &TrafficLogModel::webSocketMessagesAdded);
        QSignalSpy handedOver(&model, &TrafficLogModel::liveExchangeFinished);
        std::shared_ptr<ExchangeRecord> record;
        // Runs one step on a thread of its own and joins it, the way finishOnEngineThread does.
        auto onEngine = [](auto step) { std::thread(step).join(); };
        auto publish = [&](bool fromClient, std::string payload) {
            onEngine([&] {
                WebSocketMessage m;
                m.fromClient = fromClient;
                m.size = m.wireSize = payload.size();
                m.payload = payload;
                // The message is published to the log for live viewers first, and only then added
                // to the record's own list.
                log->publishMessage(*record, m);
                record->webSocket.add(std::move(m));
            });
        };
        onEngine([&] {
            record = log->begin(ExchangeKind::websocket);
            record->method = "GET";
            record->url = "http://dev.test/hmr";
            record->status = 101;
            // Caps the record at three messages; the live row must keep the same cap.
            record->webSocket.limits.messages = 3;
        });
        // A finished exchange before it, to see that finished rows stay in front.
        finishOnEngineThread(*log, kSamples[0]);
        publish(false, R"({"type":"connected"})");
        model.refresh();
        QCOMPARE(model.rowCount(), 2);
        const qulonglong liveId = model.data(model.index(1), TrafficLogModel::ExchangeIdRole).toULongLong();
        // Ids of live rows start at liveIdBase, which keeps them apart from the log's finished
        // ids. The row's outcome is pending.
        QVERIFY(liveId >= TrafficLogModel::liveIdBase);
        QCOMPARE(model.data(model.index(1), TrafficLogModel::OutcomeRole).toString(), QStringLiteral("pending"));
        QCOMPARE(model.rowOf(liveId), 1);
        QCOMPARE(model.webSocketMessages(1, {}).size(), 1);

        // Four more messages, alternating between client and server (client when i is even). That
        // makes five in all, so three are kept and two are counted.
        for (int i = 0; i < 4; ++i) publish(i % 2 == 0, "update " + std::to_string(i));
        finishOnEngineThread(*log, kSamples[1]);
        model.refresh();
        QCOMPARE(model.rowCount(), 3);
        // A newly finished exchange goes before the live row, which moves to row 2 and stays last.
        QCOMPARE(model.rowOf(liveId), 2);
        QVERIFY(grown.count() >= 1);
        // Each growth signal carries the live id as its first argument.
        QCOMPARE(grown.last().at(0).toULongLong(), liveId);
        // The same caps as the record: the newest three, the rest counted.
        const QVariantList messages = model.webSocketMessages(2, {});
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages.last().toMap().value("preview").toString(), QStringLiteral("update 3"));
        QVERIFY(model.detail(2).value("messageNote").toString().contains(QStringLiteral("较早的 2 条消息")));

        // Paused: nothing moves until resumed.
        model.setPaused(true);
        publish(false, "while paused");
        model.refresh();
        QCOMPARE(model.webSocketMessages(2, {}).last().toMap().value("preview").toString(), QStringLiteral("update 3"));
        model.setPaused(false);
        QCOMPARE(model.webSocketMessages(2, {}).last().toMap().value("preview").toString(), QStringLiteral("while paused"));

        // Finishing the record hands the live row over to the finished exchange; record.reset()
        // drops the test's own reference.
        onEngine([&] { log->finish(record, ExchangeOutcome::completed); });
        const uint64_t finishedId = record->id;
        record.reset();
        model.refresh();
        QCOMPARE(model.rowCount(), 3);
        // The live id no longer maps to a row, and the finished id takes row 2. The hand-over
        // signal fires once, with the live id first and the finished id second.
        QCOMPARE(model.rowOf(liveId), -1);
        QCOMPARE(model.rowOf(finishedId), 2);
        QCOMPARE(handedOver.count(), 1);
        QCOMPARE(handedOver.at(0).at(0).toULongLong(), liveId);
        QCOMPARE(handedOver.at(0).at(1).toULongLong(), qulonglong(finishedId));
        QCOMPARE(model.data(model.index(2), TrafficLogModel::OutcomeRole).toString(), QStringLiteral("completed"));
    }

    void exportsTheShownExchangesAsHARAndCopiesCurl() {
        auto log = std::make_shared<ExchangeLog>();
        TrafficLogModel model(log, 10);
        for (const Sample& sample : kSamples) finishOnEngineThread(*log, sample);
        model.refresh();
        // With the Chromium filter only ids 2 and 5 are shown, and the export writes only the
        // shown rows.
        model.setAppFilter(QStringLiteral("Chromium"));

        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("shown.har"));
        // exportHAR returns an empty string on success and an error message otherwise.
        QCOMPARE(model.exportHAR(path), QString());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Reads log.entries from the written HAR document.
        const QJsonArray entries = QJsonDocument::fromJson(file.readAll()).object()["log"].toObject()["entries"].toArray();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0].toObject()["request"].toObject()["url"].toString(), QStringLiteral("http://api.test/login"));
        // Each entry carries the app under the "_app" field.
        QCOMPARE(entries[1].toObject()["_app"].toString(), QStringLiteral("Chromium"));
        QVERIFY(model.exportMessage().contains(QStringLiteral("2 条")));

        // A folder that does not exist: an error, and nothing written.
        const QString bad = folder.filePath(QStringLiteral("missing/x.har"));
        QVERIFY(!model.exportHAR(bad).isEmpty());
        // A failed export must leave no file behind.
        QVERIFY(!QFile::exists(bad));

        // Row 0 of the filtered list is id 2, the POST to /login. The curl line carries its method
        // and the Accept header, but not the Host header.
        QVERIFY(model.copyCurl(0));
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("curl -X POST -H 'Accept: */*' http://api.test/login"));
        // There is no row 9, so copyCurl reports false.
        QVERIFY(!model.copyCurl(9));
    }

    // The window under Xvfb, fed by real exchanges through the app's engine: a forwarded request
    // with a JSON answer, a mock, and an origin that is not there.
    void theWindowShowsRealTrafficThroughTheEngine() {
        resetGnomeProxySettings();
        TestOrigin origin(TestOrigin::fixed(R"({"user":"ada","id":7})", "Content-Type: application/json\r\n"));
        // A port with nothing listening; a request to it must come back as 502.
        ClosedPort closed;
        TestServices services;
        ProxyViewModel controller(services.services);
        controller.configuration()->setSourceApps(QString());  // rules for every application, this test included
        controller.ruleLists()->addRule(QStringLiteral("forwarding"));
        QObject* groups = controller.ruleLists()->rules(QStringLiteral("forwarding"));
        QVariantMap group;
        // Reads row 0 of the forwarding groups through the QML-facing get(); its id names the
        // group that the imported rule joins.
        QMetaObject::invokeMethod(groups, "get", Q_RETURN_ARG(QVariantMap, group), Q_ARG(int, 0));
        controller.ruleLists()->importForwardRules(group.value("id").toString(),
                                      QStringLiteral("api.example.test http://127.0.0.1:%1").arg(origin.port()));
        controller.ruleLists()->addRule(QStringLiteral("mock"));
        QObject* mocks = controller.ruleLists()->rules(QStringLiteral("mock"));
        // Goes through invokeMethod, the same path QML uses, to set row 0 of the mock list.
        QMetaObject::invokeMethod(mocks, "setField", Q_ARG(int, 0), Q_ARG(QString, "urlContains"), Q_ARG(QVariant, "/mocked"));
        QMetaObject::invokeMethod(mocks, "setField", Q_ARG(int, 0), Q_ARG(QString, "responseBody"),
                                  Q_ARG(QVariant, "{\"mocked\":true}"));
        controller.run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!controller.actions()->isToggling(), kTimeout);
        QVERIFY(controller.run()->isRunning());
        const uint16_t port = uint16_t(controller.run()->activeListenPortValue());

        // The three exchanges: forwarded to the origin (200), answered by the mock (200), and sent
        // to the closed port (502).
        QCOMPARE(requestThroughProxy(port, "http://api.example.test/users/7").first, 200);
        QCOMPARE(requestThroughProxy(port, "http://anything.test/mocked").first, 200);
        QCOMPARE(requestThroughProxy(port, QByteArray("http://127.0.0.1:") + QByteArray::number(closed.port()) + "/gone").first,
                 502);
        TrafficLogModel* model = controller.trafficLogModel();
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 3, kTimeout);

        // The panel's button asks the shell for the window.
        QSignalSpy requested(&controller, &ProxyViewModel::trafficLogRequested);
        QQuickView panel;
        // Initial properties are set before setSource, so viewModel is already there when Main.qml
        // is created.
        panel.setInitialProperties({{"viewModel", QVariant::fromValue<QObject*>(&controller)}});
        panel.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/Main.qml")));
        panel.resize(760, 680);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QQuickItem* button = findByName(panel.rootObject(), QStringLiteral("trafficLogButton"));
        QVERIFY(button);
        clickItem(&panel, button);
        QTRY_COMPARE_WITH_TIMEOUT(requested.count(), 1, kTimeout);

        QQuickView window;
        window.setInitialProperties({{"log", QVariant::fromValue<QObject*>(model)}});
        window.setResizeMode(QQuickView::SizeRootObjectToView);
        window.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/TrafficLogView.qml")));
        // A load error would show here, right after setSource.
        QVERIFY2(window.errors().isEmpty(), qPrintable(window.errors().value(0).toString()));
        window.resize(1180, 720);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QQuickItem* root = window.rootObject();
        QQuickItem* list = findByName(root, QStringLiteral("trafficList"));
        QVERIFY(list);
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 3, kTimeout);

        // Clicking the first row shows it in detail: status, the forwarding rule, the JSON body.
        QQuickItem* firstRow = nullptr;
        // itemAtIndex is a QML method of the list, so it is called through invokeMethod.
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, firstRow), Q_ARG(int, 0));
        QVERIFY(firstRow);
        clickItem(&window, firstRow);
        QTRY_COMPARE_WITH_TIMEOUT(root->property("detail").toMap().value("url").toString(),
                                  QStringLiteral("http://api.example.test/users/7"), kTimeout);
        const QVariantMap detail = root->property("detail").toMap();
        QCOMPARE(findByName(root, QStringLiteral("detailStatus"))->property("text").toString(), QStringLiteral("200 OK"));
        QCOMPARE(detail.value("rules").toList().value(0).toMap().value("type").toString(), QStringLiteral("forward"));
        QCOMPARE(detail.value("responseBody").toMap().value("kind").toString(), QStringLiteral("json"));
        QQuickItem* body = findByName(findByName(root, QStringLiteral("responseBodyView")), QStringLiteral("bodyText"));
        QVERIFY(body);
        QVERIFY(body->property("text").toString().contains(QStringLiteral("\"user\": \"ada\"")));

        // The clipboard is cleared first, so the check below can only pass on text copied by this
        // click.
        QGuiApplication::clipboard()->clear();
        clickItem(&window, findByName(root, QStringLiteral("copyCurlButton")));
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("curl ")), kTimeout);
        QVERIFY(QGuiApplication::clipboard()->text().endsWith(QStringLiteral("http://api.example.test/users/7")));

        // Typing into the filter narrows the list to the mock; the failure reads as one.
        QQuickItem* filter = findByName(root, QStringLiteral("trafficFilterField"));
        filter->forceActiveFocus();
        // Types one key at a time into the focused field, as a user would.
        for (char c : std::string("mocked")) QTest::keyClick(&window, c);
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 1, kTimeout);
        // On failure, the message lists the row's actual tags.
        QVERIFY2(model->data(model->index(0), TrafficLogModel::TagsRole).toStringList().contains(QStringLiteral("MOCK")),
                 qPrintable(model->data(model->index(0), TrafficLogModel::TagsRole).toStringList().join(',')));
        // Setting the text directly clears the filter, and all three rows come back. Row 2, the
        // closed-port request, shows 502 and counts as failed.
        filter->setProperty("text", QString());
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 3, kTimeout);
        QCOMPARE(model->data(model->index(2), TrafficLogModel::StatusTextRole).toString(), QStringLiteral("502"));
        QVERIFY(model->data(model->index(2), TrafficLogModel::FailedRole).toBool());

        controller.run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!controller.actions()->isToggling(), kTimeout);
    }

    // "重发", "标记比较" and "比较" in the window, through the app's engine; then the search toggle
    // and "打开 HAR".
    void theWindowResendsAndComparesExchanges() {
        resetGnomeProxySettings();
        // Atomic because the origin answers on its own thread. Each answer carries the next value
        // of n, so the first response and the resent one differ only at /n.
        std::atomic<int> served{0};
        TestOrigin origin([&](const std::string&) {
            const std::string body = "{\"n\":" + std::to_string(++served) + ",\"same\":true}";
            return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body;
        });
        TestServices services;
        ProxyViewModel controller(services.services);
        controller.configuration()->setSourceApps(QString());
        controller.run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!controller.actions()->isToggling(), kTimeout);
        QVERIFY(controller.run()->isRunning());
        const uint16_t port = uint16_t(controller.run()->activeListenPortValue());
        QCOMPARE(requestThroughProxy(port, QByteArray("http://127.0.0.1:") + QByteArray::number(origin.port()) + "/count").first, 200);
        TrafficLogModel* model = controller.trafficLogModel();
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 1, kTimeout);

        QQuickView window;
        // The workbench is passed in as well, since resend, compare and opening a HAR go through
        // it.
        window.setInitialProperties({{"log", QVariant::fromValue<QObject*>(model)},
                                     {"workbench", QVariant::fromValue<QObject*>(controller.workbenchObject())}});
        window.setResizeMode(QQuickView::SizeRootObjectToView);
        window.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/TrafficLogView.qml")));
        QVERIFY2(window.errors().isEmpty(), qPrintable(window.errors().value(0).toString()));
        window.resize(1180, 720);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QQuickItem* root = window.rootObject();
        QQuickItem* list = findByName(root, QStringLiteral("trafficList"));
        QQuickItem* firstRow = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, firstRow), Q_ARG(int, 0));
        QVERIFY(firstRow);
        clickItem(&window, firstRow);
        // Waits until the click has selected exchange 1.
        QTRY_VERIFY_WITH_TIMEOUT(root->property("detail").toMap().value("id").toULongLong() == 1, kTimeout);

        clickItem(&window, findByName(root, QStringLiteral("markCompareButton")));
        // Marking records exchange 1 as the one to compare against.
        QTRY_COMPARE_WITH_TIMEOUT(root->property("compareId").toULongLong(), 1ull, kTimeout);
        clickItem(&window, findByName(root, QStringLiteral("resendButton")));
        // The repeat reaches the origin again and its new row is selected.
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 2, kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(root->property("detail").toMap().value("id").toULongLong(), 2ull, kTimeout);
        QCOMPARE(served.load(), 2);
        // The resent exchange, id 2, records that it repeats id 1, and comes from the app
        // "quorvelctl".
        QVERIFY(model->log()->find(2)->replayOf == std::optional<uint64_t>(1));
        QVERIFY(model->log()->find(2)->app == std::optional<std::string>("quorvelctl"));

        clickItem(&window, findByName(root, QStringLiteral("compareButton")));
        QQuickWindow* compare = nullptr;
        // Finds the compare window among the root's child windows by its empty object name and its
        // title prefix.
        for (auto* candidate : root->findChildren<QQuickWindow*>())
            if (candidate->objectName().isEmpty() && candidate->title().startsWith(QStringLiteral("比较"))) compare = candidate;
        QVERIFY(compare);
        QTRY_VERIFY_WITH_TIMEOUT(compare->isVisible(), kTimeout);
        const QVariantMap result = compare->property("result").toMap();
        const QVariantList bodyDifferences = result.value("responseBody").toMap().value("differences").toList();
        // The only difference between the two bodies is at /n.
        QCOMPARE(bodyDifferences.size(), 1);
        QCOMPARE(bodyDifferences[0].toMap().value("path").toString(), QStringLiteral("/n"));
        compare->close();

        // The filter searches the bodies too once the toggle is on.
        QQuickItem* filter = findByName(root, QStringLiteral("trafficFilterField"));
        // By default the filter text does not search bodies, so "\"n\":2" matches no row until the
        // content toggle is on.
        filter->setProperty("text", QStringLiteral("\"n\":2"));
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 0, kTimeout);
        clickItem(&window, findByName(root, QStringLiteral("trafficSearchContentCheckBox")));
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 1, kTimeout);
        filter->setProperty("text", QString());

        auto* workbench = qobject_cast<WorkbenchViewModel*>(controller.workbenchObject());
        // Opening the fixture HAR adds rows until there are five. Row id 5 comes from the import
        // and is marked as imported.
        workbench->openHAR(QStringLiteral(QUORVEL_FIXTURES_DIR "/har/chromium-devtools.har"));
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 5, kTimeout);
        QVERIFY(model->log()->find(5)->imported);

        controller.run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!controller.actions()->isToggling(), kTimeout);
    }

    // A WebSocket through the app's engine that stays open: its row and its "消息" list grow in the
    // window while it lives, and the detail stays on it when it closes.
    void theWindowFollowsAnOpenWebSocket() {
        resetGnomeProxySettings();
        WebSocketFrameOrigin origin;
        TestServices services;
        ProxyViewModel controller(services.services);
        controller.run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!controller.actions()->isToggling(), kTimeout);
        QVERIFY(controller.run()->isRunning());
        TrafficLogModel* model = controller.trafficLogModel();

        QQuickView window;
        window.setInitialProperties({{"log", QVariant::fromValue<QObject*>(model)}});
        window.setResizeMode(QQuickView::SizeRootObjectToView);
        window.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/TrafficLogView.qml")));
        QVERIFY2(window.errors().isEmpty(), qPrintable(window.errors().value(0).toString()));
        window.resize(1180, 720);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QQuickItem* root = window.rootObject();

        // A raw socket talks to the proxy: an absolute-form request with upgrade headers, so the
        // proxy relays a WebSocket handshake to the origin.
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(controller.run()->activeListenPortValue()));
        QVERIFY(socket.waitForConnected(5000));
        const QByteArray host = "127.0.0.1:" + QByteArray::number(origin.port());
        socket.write("GET http://" + host + "/hmr HTTP/1.1\r\nHost: " + host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
        QByteArray received;
        // Reads into received until the predicate holds or the limit passes, and returns the
        // predicate's final value.
        auto readUntil = [&](const std::function<bool()>& done) {
            QDeadlineTimer deadline(kTimeout);
            while (!done() && !deadline.hasExpired())
                if (socket.bytesAvailable() > 0 || socket.waitForReadyRead(100)) received += socket.readAll();
            return done();
        };
        QVERIFY2(readUntil([&] { return received.contains("\r\n\r\n"); }), received.constData());
        QVERIFY2(received.startsWith("HTTP/1.1 101"), received.constData());
        // Removes the handshake response, so received holds only frames from here on.
        received.remove(0, received.indexOf("\r\n\r\n") + 4);
        auto sendText = [&](const std::string& text) {
            // The frame sent and the echo expected are built by the same helper and differ only in
            // its last argument. Each echo is checked byte for byte, then consumed.
            const std::string bytes = wsframes::frame(true, 0x1, text, true);
            socket.write(bytes.data(), qint64(bytes.size()));
            const std::string echoed = wsframes::frame(true, 0x1, text);
            QVERIFY(readUntil([&] { return received.size() >= qsizetype(echoed.size()); }));
            QCOMPARE(received.left(qsizetype(echoed.size())), QByteArray::fromStdString(echoed));
            received.remove(0, qsizetype(echoed.size()));
        };
        sendText(R"({"type":"connected"})");

        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 1, kTimeout);
        QCOMPARE(model->data(model->index(0), TrafficLogModel::KindRole).toString(), QStringLiteral("websocket"));
        QCOMPARE(model->data(model->index(0), TrafficLogModel::OutcomeRole).toString(), QStringLiteral("pending"));
        // Selects row 0 through the view's own select function.
        QMetaObject::invokeMethod(root, "select", Q_ARG(QVariant, 0));
        QQuickItem* detailView = findByName(root, QStringLiteral("exchangeDetail"));
        // Switches the detail pane to its messages section, so the message list exists to be
        // found.
        detailView->setProperty("section", QStringLiteral("messages"));
        QQuickItem* messages = findByName(root, QStringLiteral("messageListView"));
        QVERIFY(messages);
        QTRY_COMPARE_WITH_TIMEOUT(messages->property("count").toInt(), 2, kTimeout); // sent and echoed

        sendText("update 1");
        sendText("update 2");
        // Six messages: three sent and three echoed.
        QTRY_COMPARE_WITH_TIMEOUT(messages->property("count").toInt(), 6, kTimeout);
        QCOMPARE(model->rowCount(), 1);
        // The detail shows the live row, whose id is at or above liveIdBase.
        const qulonglong liveId = root->property("detail").toMap().value("id").toULongLong();
        QVERIFY(liveId >= TrafficLogModel::liveIdBase);

        socket.disconnectFromHost();
        // After the disconnect, the detail's id falls below liveIdBase: the finished record has
        // replaced the live row while staying selected, and it keeps all six messages.
        QTRY_VERIFY_WITH_TIMEOUT(root->property("detail").toMap().value("id").toULongLong() < TrafficLogModel::liveIdBase,
                                 kTimeout);
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(messages->property("count").toInt(), 6);
        controller.run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!controller.actions()->isToggling(), kTimeout);
    }

    // The shell answers the panel's (and the tray's) request with one window on the controller's list.
    void theShellShowsOneTrafficWindow() {
        TestServices t;
        VarnockApp shell([&] { return t.services; });
        shell.launch();
        // The shell makes no traffic window until one is first asked for.
        QVERIFY(!shell.trafficLogWindow());
        shell.viewModel()->showTrafficLog();
        QQuickView* window = shell.trafficLogWindow();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The window's log is the controller's own traffic-log model.
        QCOMPARE(window->rootObject()->property("log").value<QObject*>(), shell.viewModel()->trafficLogObject());
        window->close();
        shell.viewModel()->showTrafficLog();
        // After the window is closed, asking again reuses the same window and shows it again.
        QCOMPARE(shell.trafficLogWindow(), window);
        QVERIFY(window->isVisible());
    }
};

// Returns a heap-allocated test object; the caller takes ownership.
QObject* makeTrafficLogTests() { return new TrafficLogTests; }

} // namespace quorvel::test

#include "TrafficLogTests.moc"
