#include "UITestSupport.hpp"

#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QTest>

namespace quorvel::test {

std::unique_ptr<ProxyViewModel> makeController() {
    return std::make_unique<ProxyViewModel>(ControllerServices::standard());
}

namespace {

QObject* model(ProxyViewModel& controller, const char* name) {
    return controller.property(name).value<QObject*>();
}

void set(QObject* model, int row, const char* role, const QVariant& value) {
    QMetaObject::invokeMethod(model, "setField", Q_ARG(int, row), Q_ARG(QString, QString::fromLatin1(role)),
                              Q_ARG(QVariant, value));
}

QString idOf(QObject* model, int row) {
    QVariantMap map;
    QMetaObject::invokeMethod(model, "get", Q_RETURN_ARG(QVariantMap, map), Q_ARG(int, row));
    return map.value(QStringLiteral("id")).toString();
}

} // namespace

void fillRealisticRules(ProxyViewModel& controller) {
    QObject* groups = model(controller, "forwardRuleGroups");
    controller.addForwardRuleGroup();
    set(groups, 0, "name", QStringLiteral("本地调试"));
    controller.importForwardRules(idOf(groups, 0),
                                  QStringLiteral("shop.example.com/api http://127.0.0.1:3000 method://GET,POST\n"
                                                 "static.example.com https://localhost:5173 excludeFilter://remoteEntry.js"));
    controller.addForwardRuleGroup();
    set(groups, 1, "name", QStringLiteral("预发环境"));
    set(groups, 1, "isEnabled", false);

    QObject* headers = model(controller, "headerRules");
    controller.addHeaderRule();
    set(headers, 0, "headersText", QStringLiteral("X-Trace-Id: local-debug\nX-Debug-Mode: on"));
    set(headers, 0, "urlContains", QStringLiteral("api.example.com"));
    set(headers, 0, "methods", QStringLiteral("GET, POST"));
    controller.addHeaderRule();
    set(headers, 1, "headersText", QStringLiteral("Cache-Control: no-store"));
    set(headers, 1, "stage", QStringLiteral("response"));

    QObject* cors = model(controller, "corsRules");
    controller.addCORSRule();
    set(cors, 0, "urlContains", QStringLiteral("api.example.com"));
    controller.addCORSRule();
    set(cors, 1, "urlContains", QStringLiteral("/graphql"));
    set(cors, 1, "isEnabled", false);

    QObject* mocks = model(controller, "mockRules");
    controller.addMockRule();
    set(mocks, 0, "urlContains", QStringLiteral("/api/user/profile"));
    set(mocks, 0, "methods", QStringLiteral("GET"));
    set(mocks, 0, "statusCodeText", QStringLiteral("200"));
    set(mocks, 0, "responseBody", QStringLiteral("{\n  \"id\": 42,\n  \"name\": \"测试用户\",\n  \"vip\": true\n}"));
    controller.addMockRule();
    set(mocks, 1, "urlContains", QStringLiteral("/api/orders"));
    set(mocks, 1, "statusCodeText", QStringLiteral("503"));
    set(mocks, 1, "responseBody", QStringLiteral("{\"error\": \"maintenance\"}"));
}

void installDesktopEntries(const QString& dataHome) {
    const QString folder = dataHome + QStringLiteral("/applications");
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
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nIcon=%3\nCategories=%4\n")
                       .arg(QLatin1String(entry.name), QLatin1String(entry.exec), QLatin1String(entry.icon),
                            QLatin1String(entry.categories))
                       .toUtf8());
    }
    qputenv("XDG_DATA_HOME", dataHome.toUtf8());
    qputenv("XDG_DATA_DIRS", (dataHome + QStringLiteral("/none")).toUtf8());
}

PanelWindow::PanelWindow(ProxyViewModel& controller, const QString& widthMode, QSize size) {
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&controller)},
                               {QStringLiteral("widthMode"), widthMode}});
    view.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/Main.qml")));
    for (const QQmlError& error : view.errors()) qWarning("%s", qPrintable(error.toString()));
    view.resize(size);
}

void typeText(QWindow* window, const QString& text) {
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
}

QList<QQuickItem*> findItems(QQuickItem* from, const QString& objectName) {
    QList<QQuickItem*> found;
    if (!from) return found;
    for (QQuickItem* child : from->childItems()) {
        if (child->objectName() == objectName) found.append(child);
        found.append(findItems(child, objectName));
    }
    return found;
}

QQuickItem* findItem(QQuickItem* from, const QString& objectName) {
    const QList<QQuickItem*> items = findItems(from, objectName);
    return items.isEmpty() ? nullptr : items.first();
}

} // namespace quorvel::test
