/*
 * Builds fixtures for UI tests: a controller with standard services, sample rules and traffic,
 * fake desktop application entries, a window that loads the main QML with a given view model, and
 * helpers to find items by objectName and drive them with the keyboard. The rule helpers reach the
 * list models only through Qt's meta-object system, calling their invokable methods by name. Rule
 * fillers assume each addRule appends a row, so the row index used afterwards equals the order of
 * the adds for that kind. Traffic goes through the log's begin/finish pair, one record per entry.
 */
#include "UITestSupport.hpp"

#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QTest>

namespace quorvel::test {

// Gives a fresh controller on each call, so tests do not share rule or traffic state.
std::unique_ptr<ProxyViewModel> makeController() {
    return std::make_unique<ProxyViewModel>(ControllerServices::standard());
}

namespace {

// Returns the list model for one rule kind; a pointer fetched before addRule still sees later rows
// because it refers to the same model object.
QObject* model(ProxyViewModel& controller, const char* kind) {
    return controller.ruleLists()->rules(QString::fromLatin1(kind));
}

// Calls the model's setField(row, role, value) by name at runtime, so a misspelled role or method
// is not caught at compile time.
void set(QObject* model, int row, const char* role, const QVariant& value) {
    QMetaObject::invokeMethod(model, "setField", Q_ARG(int, row), Q_ARG(QString, QString::fromLatin1(role)),
                              Q_ARG(QVariant, value));
}

// Reads the row through the model's get(row) map; yields an empty string when the map has no "id"
// key.
QString idOf(QObject* model, int row) {
    QVariantMap map;
    QMetaObject::invokeMethod(model, "get", Q_RETURN_ARG(QVariantMap, map), Q_ARG(int, row));
    return map.value(QStringLiteral("id")).toString();
}

} // namespace

// Adds two rules of each kind, forwarding, headers, cors and mock, and in each kind the second
// rule differs by being disabled, by another stage or by another status.
void fillRealisticRules(ProxyViewModel& controller) {
    QObject* groups = model(controller, "forwarding");
    controller.ruleLists()->addRule(QStringLiteral("forwarding"));
    set(groups, 0, "name", QStringLiteral("本地调试"));
    // The group id is read only after the row exists; each line of the imported text is one
    // forward rule inside that group.
    controller.ruleLists()->importForwardRules(idOf(groups, 0),
                                  QStringLiteral("shop.example.com/api http://127.0.0.1:3000 method://GET,POST\n"
                                                 "static.example.com https://localhost:5173 excludeFilter://remoteEntry.js"));
    controller.ruleLists()->addRule(QStringLiteral("forwarding"));
    set(groups, 1, "name", QStringLiteral("预发环境"));
    set(groups, 1, "isEnabled", false);

    QObject* headers = model(controller, "headers");
    controller.ruleLists()->addRule(QStringLiteral("headers"));
    set(headers, 0, "headersText", QStringLiteral("X-Trace-Id: local-debug\nX-Debug-Mode: on"));
    set(headers, 0, "urlContains", QStringLiteral("api.example.com"));
    set(headers, 0, "methods", QStringLiteral("GET, POST"));
    controller.ruleLists()->addRule(QStringLiteral("headers"));
    set(headers, 1, "headersText", QStringLiteral("Cache-Control: no-store"));
    set(headers, 1, "stage", QStringLiteral("response"));

    QObject* cors = model(controller, "cors");
    controller.ruleLists()->addRule(QStringLiteral("cors"));
    set(cors, 0, "urlContains", QStringLiteral("api.example.com"));
    controller.ruleLists()->addRule(QStringLiteral("cors"));
    set(cors, 1, "urlContains", QStringLiteral("/graphql"));
    set(cors, 1, "isEnabled", false);

    QObject* mocks = model(controller, "mock");
    controller.ruleLists()->addRule(QStringLiteral("mock"));
    set(mocks, 0, "urlContains", QStringLiteral("/api/user/profile"));
    set(mocks, 0, "methods", QStringLiteral("GET"));
    set(mocks, 0, "statusCodeText", QStringLiteral("200"));
    set(mocks, 0, "responseBody", QStringLiteral("{\n  \"id\": 42,\n  \"name\": \"测试用户\",\n  \"vip\": true\n}"));
    controller.ruleLists()->addRule(QStringLiteral("mock"));
    set(mocks, 1, "urlContains", QStringLiteral("/api/orders"));
    set(mocks, 1, "statusCodeText", QStringLiteral("503"));
    set(mocks, 1, "responseBody", QStringLiteral("{\"error\": \"maintenance\"}"));
}

// Appends a fixed set of finished exchanges of every kind (http, https, websocket, tunnel) with
// bodies, matched rules and timings.
void fillRealisticTraffic(ExchangeLog& log) {
    struct Exchange {
        ExchangeKind kind;
        const char* app;
        const char* method;
        const char* url;
        int status;
        const char* reason;
        const char* responseType;
        std::string requestBody;
        std::string responseBody;
        std::vector<ExchangeRule> rules;
        ExchangeTimings timings;
    };
    // The length is given explicitly because the literal holds NUL bytes, which would end a plain
    // C-string construction early.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
    // Shared rule chain for the forwarded request; its last entry decides the x-quorvel-rule
    // value, here "matched=header".
    const std::vector<ExchangeRule> forward = {{"interception", {}, {}}, {"forward", "shop.example.com/api", "本地调试"},
                                               {"header", "X-Trace-Id: local-debug", {}}};
    const Exchange exchanges[] = {
        {ExchangeKind::https, "Firefox", "GET", "https://shop.example.com/", 200, "OK", "text/html; charset=utf-8", "",
         "<!doctype html><html><head><title>Shop</title></head><body><div id=\"app\"></div></body></html>",
         {{"interception", {}, {}}}, {300, 9800, 24100, 61000, 64500}},
        {ExchangeKind::https, "Firefox", "GET", "https://static.example.com/assets/logo.png", 200, "OK", "image/png", "", png,
         {{"interception", {}, {}}}, {200, 4100, 15800, 22400, 23900}},
        {ExchangeKind::https, "Firefox", "OPTIONS", "https://api.example.com/v2/cart", 204, "No Content", "", "", "",
         {{"interception", {}, {}}, {"cors", "api.example.com", {}}, {"preflight", {}, {}}}, {150, -1, -1, -1, 400}},
        {ExchangeKind::https, "Firefox", "GET", "https://shop.example.com/api/products?page=2&size=20", 200, "OK",
         "application/json", "",
         R"({"page":2,"size":20,"total":134,"items":[{"id":2101,"name":"陶瓷马克杯","price":59.0,"tags":["kitchen","gift"]},{"id":2102,"name":"Linen apron","price":129.0,"tags":[]}]})",
         forward, {250, 1200, -1, 18300, 21000}},
        {ExchangeKind::https, "Firefox", "POST", "https://api.example.com/v2/cart", 201, "Created", "application/json",
         R"({"productId":2101,"quantity":2})", R"({"cartId":"c-58f1","items":3,"subtotal":247.0})",
         {{"interception", {}, {}}, {"cors", "api.example.com", {}}}, {180, 8900, 31500, 77200, 78100}},
        {ExchangeKind::https, "Chromium", "GET", "https://shop.example.com/api/user/profile", 200, "OK", "application/json",
         "", "{\n  \"id\": 42,\n  \"name\": \"测试用户\",\n  \"vip\": true\n}",
         {{"interception", {}, {}}, {"mock", "/api/user/profile", {}}}, {160, -1, -1, -1, 350}},
        {ExchangeKind::https, "Chromium", "GET", "https://shop.example.com/api/orders?status=open", 503,
         "Service Unavailable", "application/json", "", R"({"error": "maintenance"})",
         {{"interception", {}, {}}, {"mock", "/api/orders", {}}}, {140, -1, -1, -1, 310}},
        {ExchangeKind::http, "Visual Studio Code", "GET", "http://localhost:5173/src/main.ts", 304, "Not Modified", "", "",
         "", {}, {90, 600, -1, 3100, 3300}},
        {ExchangeKind::https, "Firefox", "GET", "https://cdn.example.com/fonts/inter.woff2", 404, "Not Found",
         "text/plain", "", "Not Found", {{"interception", {}, {}}}, {200, 7700, 20100, 35800, 36200}},
        {ExchangeKind::http, "Postman", "GET", "http://staging.example.com/health", 504, "Gateway Timeout",
         "text/plain; charset=utf-8", "", "上游响应超时：staging.example.com:80", {}, {120, 2100, -1, -1, 30012000}},
        {ExchangeKind::websocket, "Chromium", "GET", "http://localhost:5173/__vite_hmr", 101, "Switching Protocols", "", "",
         "", {}, {100, 700, -1, 2300, 914000}},
        {ExchangeKind::tunnel, "Chromium", "CONNECT", "accounts.google.com:443", 0, "", "", "", "",
         {{"tunnel", {}, {}}}, {120, 16400, -1, -1, 2231000}},
    };
    // Walks the start times forward: first pass 60000 % 7 = 3, so offset drops by 1375 + 333 =
    // 1708 to 58292; the next drop is also 1708, giving 56584. Each record starts later than the
    // previous one.
    int64_t offset = 60000;
    for (const Exchange& exchange : exchanges) {
        auto record = log.begin(exchange.kind);
        // Each step removes between 1375 and 2041, so after all twelve entries offset stays
        // positive.
        offset -= 1375 + (offset % 7) * 111;
        record->startedAt -= offset;
        record->app = exchange.app;
        record->method = exchange.method;
        record->url = exchange.url;
        // The Host header is derived from the url just assigned, so the url must be set first.
        record->requestHeaders = {{"Host", record->host()},
                                  {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
                                  {"Accept", "*/*"},
                                  {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.6"}};
        // Only entries with a request body get a Content-Type, so body-less requests show no such
        // header.
        if (!exchange.requestBody.empty()) record->requestHeaders.add("Content-Type", "application/json");
        // Body data is appended with the record's bodyCap as the limit rather than copied
        // directly.
        record->requestBody.append(exchange.requestBody, record->bodyCap);
        record->status = exchange.status;
        record->reason = exchange.reason;
        // An empty responseType means no upstream response headers at all, as for the 204, 304,
        // 101 and tunnel entries.
        if (*exchange.responseType)
            record->responseHeaders = {{"Content-Type", exchange.responseType},
                                       {"Content-Length", std::to_string(exchange.responseBody.size())},
                                       {"Date", "Sun, 13 Dec 2026 08:40:12 GMT"}};
        // Client headers start as a copy of upstream headers and then get one extra header naming
        // the last matched rule type, or "matched=none" with no rules.
        record->clientResponseHeaders = record->responseHeaders;
        record->clientResponseHeaders.add("x-quorvel-rule", exchange.rules.empty() ? "matched=none" : "matched=" + exchange.rules.back().type);
        record->responseBody.append(exchange.responseBody, record->bodyCap);
        record->rules = exchange.rules;
        // The upstreamConnected timing is -1 in the entries answered locally; the status check
        // keeps the tunnel, whose status is 0, from counting.
        record->localAnswer = exchange.timings.upstreamConnected < 0 && exchange.status > 0;
        record->timings = exchange.timings;
        // The comma operator keeps both byte counters under the same condition.
        if (exchange.kind == ExchangeKind::tunnel) record->bytesUp = 5120, record->bytesDown = 48213;
        if (exchange.kind == ExchangeKind::websocket) record->bytesUp = 312, record->bytesDown = 20877;
        // The 504 entry is marked failed with a timeout outcome, carrying its body text as the
        // message, before finish is called.
        if (exchange.status == 504) record->fail(ExchangeOutcome::timeout, exchange.responseBody);
        log.finish(record, ExchangeOutcome::completed);
    }
}

// Writes one .desktop file per entry under dataHome/applications, then points the XDG lookup
// variables at dataHome so application discovery finds only these.
void installDesktopEntries(const QString& dataHome) {
    const QString folder = dataHome + QStringLiteral("/applications");
    // mkpath also creates dataHome itself if missing, and succeeds when the folder already exists.
    QDir().mkpath(folder);
    struct Entry { const char* id; const char* name; const char* exec; const char* icon; const char* categories; };
    const Entry entries[] = {
        {"firefox", "Firefox", "firefox %u", "firefox", "Network;WebBrowser;"},
        {"chromium", "Chromium", "/usr/bin/chromium %U", "chromium", "Network;WebBrowser;"},
        {"org.gnome.TextEditor", "Text Editor", "gnome-text-editor %U", "accessories-text-editor", "Utility;TextEditor;"},
        {"com.getpostman.Postman", "Postman", "postman", "postman", "Development;"},
        {"code", "Visual Studio Code", "/usr/share/code/code --unity-launch %F", "vscode", "Development;IDE;"},
        {"org.gnome.Terminal", "Terminal", "gnome-terminal", "utilities-terminal", "System;TerminalEmulator;"},
    };
    for (const Entry& entry : entries) {
        QFile file(folder + QLatin1Char('/') + QLatin1String(entry.id) + QStringLiteral(".desktop"));
        // Truncate makes a rerun with the same dataHome overwrite earlier files instead of
        // appending to them.
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nIcon=%3\nCategories=%4\n")
                       .arg(QLatin1String(entry.name), QLatin1String(entry.exec), QLatin1String(entry.icon),
                            QLatin1String(entry.categories))
                       .toUtf8());
    }
    qputenv("XDG_DATA_HOME", dataHome.toUtf8());
    // The directories list points at a subfolder this function never creates, so no system-wide
    // entries are added to the list.
    qputenv("XDG_DATA_DIRS", (dataHome + QStringLiteral("/none")).toUtf8());
}

// Initial properties are set before setSource so the root object is created with viewModel and
// widthMode already bound.
PanelWindow::PanelWindow(ProxyViewModel& controller, const QString& widthMode, QSize size) {
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&controller)},
                               {QStringLiteral("widthMode"), widthMode}});
    view.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/Main.qml")));
    // QML load errors are only printed as warnings; the constructor goes on and the test sees them
    // as a missing or broken root.
    for (const QQmlError& error : view.errors()) qWarning("%s", qPrintable(error.toString()));
    view.resize(size);
}

// QVERIFY macros return from this function on failure, so the caller's test continues unless it
// checks QTest::currentTestFailed.
void press(QQuickWindow* window, QQuickItem* item) {
    QVERIFY2(item, "control not found");
    // The key event goes to the focused item only in an active window, so activation is awaited
    // before focusing.
    if (!window->isActive()) {
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }
    item->forceActiveFocus(Qt::TabFocusReason);
    // Focus can settle after an event loop pass, so this polls rather than checking once.
    QTRY_VERIFY(item->hasActiveFocus());
    QTest::keyClick(window, Qt::Key_Return);
}

void typeText(QWindow* window, const QString& text) {
    // Each character is sent as its Latin-1 code; characters outside Latin-1 become 0.
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
}

// Depth-first, parent before its children; from itself is never included, and a null start returns
// an empty list.
QList<QQuickItem*> findItems(QQuickItem* from, const QString& objectName) {
    QList<QQuickItem*> found;
    if (!from) return found;
    for (QQuickItem* child : from->childItems()) {
        if (child->objectName() == objectName) found.append(child);
        found.append(findItems(child, objectName));
    }
    return found;
}

// Returns the first match in that depth-first order, or nullptr when there is none.
QQuickItem* findItem(QQuickItem* from, const QString& objectName) {
    const QList<QQuickItem*> items = findItems(from, objectName);
    return items.isEmpty() ? nullptr : items.first();
}

} // namespace quorvel::test
