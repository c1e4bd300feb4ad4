#include <QApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

#include "Varnock/App/VarnockApp.hpp"

Q_IMPORT_QML_PLUGIN(Varnock_UIPlugin)

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setOrganizationDomain(QStringLiteral("ostrevane.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.ostrevane.quorvel"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorvel/icons/quorvel.png")));
    if (QQuickStyle::name().isEmpty()) QQuickStyle::setStyle(QStringLiteral("Fusion"));

    if (!quorvel::VarnockApp::claimSingleInstance()) return 0;

    quorvel::VarnockApp app;
    app.launch();
    return application.exec();
}
