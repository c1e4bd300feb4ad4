// Renders the panel for the README: each rule tab filled with rules, the app picker open, the
// import window and the traffic log window, in the light or the dark palette. Run in scratch
// HOME / XDG folders (scripts/screenshots.sh).
//   PanelShots <output folder> <light|dark>
#include <QApplication>
#include <QDir>
#include <QQmlProperty>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "UITestSupport.hpp"
#include "Varnock/App/DesktopAppearance.hpp"
#include "Varnock/App/TrafficLogModel.hpp"

// Q_IMPORT_QML_PLUGIN registers the statically linked Varnock_UIPlugin. Without it, the panel's
// QML types could not be loaded.
Q_IMPORT_QML_PLUGIN(Varnock_UIPlugin)

using namespace quorvel;

namespace {

// A zero wait processes pending events, then five 60 ms waits let layouts and canvases finish.
// Returns false when the grab is empty or the file cannot be written.
bool save(QQuickView& view, const QString& path) {
    QTest::qWait(0);
    // Let layouts settle and canvases paint.
    for (int i = 0; i < 5; ++i) QTest::qWait(60);
    const QImage image = view.grabWindow();
    return !image.isNull() && image.save(path);
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // The Fusion style is set before any QML loads, so every shot uses the same controls.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    // Exits with 2 on missing arguments, which is separate from the 1 for a failed save.
    if (argc < 3) {
        std::fprintf(stderr, "usage: PanelShots <output folder> <light|dark>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString scheme = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);
    // Any second argument other than "dark" gives the light palette. It also becomes the file-name
    // suffix as given.
    DesktopAppearance::applyPalette(scheme == QStringLiteral("dark"));

    // Desktop entries go into a temporary folder that is removed at exit. The app picker reads its
    // list from them.
    QTemporaryDir data;
    test::installDesktopEntries(data.path());
    auto controller = test::makeController();
    test::fillRealisticRules(*controller);
    // Two selected apps make the picker and the forwarding tab show a filled selection.
    controller->configuration()->setSourceApps(QStringLiteral("firefox\nchromium"));

    // ok gathers every save result. One failure sets the exit code to 1, but later shots are still
    // taken.
    bool ok = true;
    test::PanelWindow window(*controller, QStringLiteral("adaptive"), QSize(760, 1180));
    window.view.show();
    (void)QTest::qWaitForWindowExposed(&window.view);
    // One shot per rule tab, named panel-<tab>-<scheme>.png, for example panel-cors-dark.png.
    for (const char* tab : {"forwarding", "headers", "cors", "mock"}) {
        window.root()->setProperty("selectedTab", QString::fromLatin1(tab));
        if (QString::fromLatin1(tab) == QStringLiteral("headers")) {
            QVariantMap first;
            // On the headers tab, the first rule's id is set as editingHeaderID so that its
            // settings panel is open in the shot.
            QMetaObject::invokeMethod(controller->ruleLists()->rules(QStringLiteral("headers")), "get", Q_RETURN_ARG(QVariantMap, first), Q_ARG(int, 0));
            window.root()->setProperty("editingHeaderID", first.value(QStringLiteral("id")));
        }
        ok &= save(window.view, QStringLiteral("%1/panel-%2-%3.png").arg(out, QLatin1String(tab), scheme));
    }
    window.root()->setProperty("selectedTab", QStringLiteral("forwarding"));
    // The window is made shorter for the picker shot than for the tab shots.
    window.view.resize(760, 720);
    QQuickItem* field = test::findItem(window.root(), QStringLiteral("appSelectionField"));
    field->setProperty("isShowingAppSelection", true);
    ok &= save(window.view, QStringLiteral("%1/picker-%2.png").arg(out, scheme));
    // The picker is closed again so it does not cover the later windows.
    field->setProperty("isShowingAppSelection", false);

    // The import window with its report of skipped lines.
    QVariantMap group;
    // The group at row 1, the second forwarding group, receives the imported lines.
    QMetaObject::invokeMethod(controller->ruleLists()->rules(QStringLiteral("forwarding")), "get", Q_RETURN_ARG(QVariantMap, group), Q_ARG(int, 1));
    QVariant opened;
    // The window comes back as a QVariant. The qobject_cast below skips the import shot when it is
    // not a QQuickWindow.
    QMetaObject::invokeMethod(window.root(), "openImportWindow", Q_RETURN_ARG(QVariant, opened),
                              Q_ARG(QVariant, group.value(QStringLiteral("id"))));
    QObject* importWindow = opened.value<QObject*>();
    if (auto* quickWindow = qobject_cast<QQuickWindow*>(importWindow)) {
        QObject* content = importWindow->property("content").value<QObject*>();
        // Three lines with an invalid middle one, so the window shows a report of a skipped line.
        content->setProperty("importText", QStringLiteral("app.example.com http://127.0.0.1:8080\nnot a rule\n"
                                                          "cdn.example.com http://127.0.0.1:8081 method://GET"));
        QMetaObject::invokeMethod(content, "importRules");  // the editor is cleared, the report stays
        (void)QTest::qWaitForWindowExposed(quickWindow);
        for (int i = 0; i < 5; ++i) QTest::qWait(60);
        // The import window is grabbed directly rather than through save. Its waits are the five
        // made just above.
        ok &= quickWindow->grabWindow().save(QStringLiteral("%1/import-%2.png").arg(out, scheme));
    }
    // The traffic log window: the list with a JSON answer in detail, then a request's detail.
    TrafficLogModel* traffic = controller->trafficLogModel();
    test::fillRealisticTraffic(*traffic->log());
    // The model is refreshed after the log is filled, so the list shows the new entries.
    traffic->refresh();
    QQuickView trafficWindow;
    trafficWindow.setResizeMode(QQuickView::SizeRootObjectToView);
    trafficWindow.setInitialProperties({{QStringLiteral("log"), QVariant::fromValue<QObject*>(traffic)}});
    trafficWindow.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/TrafficLogView.qml")));
    // QML load errors are printed but do not stop the run or change the exit code.
    for (const QQmlError& error : trafficWindow.errors()) qWarning("%s", qPrintable(error.toString()));
    trafficWindow.resize(1180, 720);
    trafficWindow.show();
    (void)QTest::qWaitForWindowExposed(&trafficWindow);
    QQuickItem* trafficRoot = trafficWindow.rootObject();
    // Row 3 is selected for the list shot, so its detail is shown beside the list.
    QMetaObject::invokeMethod(trafficRoot, "select", Q_ARG(QVariant, 3));
    ok &= save(trafficWindow, QStringLiteral("%1/traffic-list-%2.png").arg(out, scheme));
    QMetaObject::invokeMethod(trafficRoot, "select", Q_ARG(QVariant, 4));
    // The detail of row 4 is switched to its request section for the second shot.
    test::findItem(trafficRoot, QStringLiteral("exchangeDetail"))->setProperty("section", QStringLiteral("request"));
    ok &= save(trafficWindow, QStringLiteral("%1/traffic-detail-%2.png").arg(out, scheme));
    return ok ? 0 : 1;
}
