// Runs one panel test class, named by the first argument, in the Fusion style.
#include <QApplication>
#include <QQuickStyle>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

// Links the statically built QML plugin into the binary so that its module is registered before
// any test loads the panel.
Q_IMPORT_QML_PLUGIN(Varnock_UIPlugin)

namespace quorvel::test {
QObject* makePanelTests();
QObject* makeAppSelectionTests();
QObject* makeLiveEditTests();
QObject* makeClientReachTests();
QObject* makeDevicesSectionTests();
} // namespace quorvel::test

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Set right after the application is built and before any suite runs, so every QML view the
    // tests create uses Fusion.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    // Maps each accepted first argument to a factory that builds that suite's QObject.
    const std::map<std::string, std::function<QObject*()>> suites = {
        {"PanelTests", &quorvel::test::makePanelTests},
        {"AppSelectionTests", &quorvel::test::makeAppSelectionTests},
        {"LiveEditTests", &quorvel::test::makeLiveEditTests},
        {"ClientReachTests", &quorvel::test::makeClientReachTests},
        {"DevicesSectionTests", &quorvel::test::makeDevicesSectionTests}};
    // A missing or unknown suite name prints the accepted names and exits with status 2, without
    // running anything.
    if (argc < 2 || !suites.count(argv[1])) {
        std::fprintf(stderr, "usage: UITests <PanelTests|AppSelectionTests|LiveEditTests|ClientReachTests|DevicesSectionTests> [QTest options]\n");
        return 2;
    }
    std::unique_ptr<QObject> suite(suites.at(argv[1])());
    // Shifting argv by one puts the suite name where QTest expects the program name, so any later
    // arguments reach QTest as its own options; the unique_ptr deletes the suite after the run.
    return QTest::qExec(suite.get(), argc - 1, argv + 1);
}
