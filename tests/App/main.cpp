// Runs one test class, named by the first argument; "--shell-child" runs the application shell
// for ShellTests in a process of its own.
#include <QApplication>
#include <QtQml/qqmlextensionplugin.h>
#include <QTest>

#include <cstring>
#include <functional>
#include <map>

#include "AppTestSupport.hpp"

Q_IMPORT_QML_PLUGIN(Varnock_UIPlugin)

int main(int argc, char* argv[]) {
    if (argc > 1 && std::strcmp(argv[1], "--shell-child") == 0) return quorvel::test::runShellChild(argc, argv);

    QApplication app(argc, argv);
    const std::map<std::string, std::function<QObject*()>> suites = quorvel::test::suites();
    if (argc < 2 || !suites.count(argv[1])) {
        std::fprintf(stderr, "usage: AppTests <suite> [QTest options]; suites:");
        for (const auto& [name, make] : suites) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::unique_ptr<QObject> suite(suites.at(argv[1])());
    // QTest reads the remaining arguments; the suite name stands in for argv[0].
    return QTest::qExec(suite.get(), argc - 1, argv + 1);
}
