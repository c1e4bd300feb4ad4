/*
 * Entry point: answers --version and --help before Qt starts, sets the application's identity and
 * Quick style, claims the single-instance bus name, then launches the app in normal or login mode
 * and runs the event loop.
 */
#include <QApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstring>

#include "Varnock/App/VarnockApp.hpp"

// Registers the statically linked Varnock_UIPlugin QML plugin so the panel's QML types resolve.
Q_IMPORT_QML_PLUGIN(Varnock_UIPlugin)

namespace {

// Exact match anywhere after the program name; no prefixes or "=" forms, so "--autostart=1" does
// not count.
bool hasArgument(int argc, char* argv[], const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

} // namespace

int main(int argc, char* argv[]) {
    // Answered before Qt starts, so they work without a display.
    if (hasArgument(argc, argv, "--version")) {
        std::printf("quorvel %s (build %s)\n", QUORVEL_VERSION, QUORVEL_BUILD_NUMBER);
        return 0;
    }
    if (hasArgument(argc, argv, "--help") || hasArgument(argc, argv, "-h")) {
        std::printf("Usage: quorvel [--autostart] [Qt options]\n"
                    "       quorvel --version | --help\n\n"
                    "  --autostart  start as at login: stay in the tray, start the proxy only if it\n"
                    "               was running when the last session ended\n"
                    "  --version    print the version and exit\n"
                    "  --help       print this help and exit\n");
        return 0;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
    QApplication::setOrganizationDomain(QStringLiteral("ostrevane.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.ostrevane.quorvel"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorvel/icons/quorvel.png")));
    // A style already chosen by the environment or the command line is kept; Fusion is only the
    // fallback.
    if (QQuickStyle::name().isEmpty()) QQuickStyle::setStyle(QStringLiteral("Fusion"));

    const bool atLogin = hasArgument(argc, argv, "--autostart");
    // At login a second instance stays quiet instead of raising the first one's window.
    if (!quorvel::VarnockApp::claimSingleInstance(!atLogin)) return 0;

    // The app must outlive exec(): its aboutToQuit handler runs the blocking proxy stop while the
    // loop ends.
    quorvel::VarnockApp app;
    app.launch(atLogin ? quorvel::VarnockApp::LaunchMode::atLogin : quorvel::VarnockApp::LaunchMode::normal);
    return application.exec();
}
