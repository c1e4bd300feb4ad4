// The app picker: the row's derived texts, the sheet's filter, ticking, the three bottom buttons,
// refresh and the keyboard.
#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QTest>

#include "UITestSupport.hpp"

namespace quorvel::test {

namespace {

// Returns the environment value as it stands, empty when unset.
QString dataHome() { return QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")); }

} // namespace

class AppSelectionTests : public QObject {
    Q_OBJECT

private slots:
    // Installs the fixture desktop entries once for the whole class.
    void initTestCase() { installDesktopEntries(dataHome()); }

    void init() {
        // Removes the entry refreshRescansAndUpdatesTheRow writes, so every test starts from the
        // fixture set alone.
        QFile::remove(dataHome() + QStringLiteral("/applications/org.example.Late.desktop"));
        controller_ = makeController();
        controller_->configuration()->setSourceApps(QString());
        panel_ = std::make_unique<PanelWindow>(*controller_, QStringLiteral("adaptive"), QSize(760, 900));
        panel_->view.show();
        // Items are looked up only after the window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&panel_->view));
        field_ = findItem(panel_->root(), QStringLiteral("appSelectionField"));
        QVERIFY(field_);
        // The sheet is reached through the field's "sheet" property.
        sheet_ = field_->property("sheet").value<QObject*>();
        QVERIFY(sheet_);
    }

    void cleanup() {
        // The panel was built on the controller, so it is destroyed first.
        panel_.reset();
        controller_.reset();
    }

    void rowTexts_data() {
        QTest::addColumn<QString>("sourceApps");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("sheetStatus");
        QTest::newRow("nothing chosen") << "" << "所有 App" << "所有 App" << "所有 App";
        // Names are sorted by executable name, shown by display name where one is known, and
        // unknown names are kept as typed.
        QTest::newRow("display names in executable order, strangers as they are")
            << "zed\nfirefox, chromium" << "已选 3 个" << "Chromium、Firefox、zed" << "已选择 3 个 App";
        QTest::newRow("duplicates count once") << "firefox\nfirefox" << "已选 1 个" << "Firefox" << "已选择 1 个 App";
        // Digits sort by value, so app9 comes before app10.
        QTest::newRow("numbers by value") << "app10\napp9" << "已选 2 个" << "app9、app10" << "已选择 2 个 App";
    }
    void rowTexts() {
        QFETCH(QString, sourceApps);
        QFETCH(QString, count);
        QFETCH(QString, title);
        QFETCH(QString, sheetStatus);
        controller_->configuration()->setSourceApps(sourceApps);
        // QTRY waits because the labels update after the configuration change, not at once.
        QTRY_COMPARE(findItem(field_, QStringLiteral("selectionCount"))->property("text").toString(), count);
        QCOMPARE(findItem(field_, QStringLiteral("selectionTitle"))->property("text").toString(), title);
        QCOMPARE(sheet_->property("statusText").toString(), sheetStatus);
    }

    void opensFromTheRowAndClosesWithEscapeOrEnter() {
        QQuickItem* button = findItem(field_, QStringLiteral("appSelectionButton"));
        press(&panel_->view, button);
        QTRY_VERIFY(sheet_->property("visible").toBool());
        QTest::keyClick(&panel_->view, Qt::Key_Escape);
        QTRY_VERIFY(!sheet_->property("visible").toBool());
        QVERIFY(!field_->property("isShowingAppSelection").toBool());

        press(&panel_->view, button);
        QTRY_VERIFY(sheet_->property("visible").toBool());
        // The search field has focus; Enter finishes.
        typeText(&panel_->view, QStringLiteral("fire"));
        QTRY_COMPARE(sheet_->property("searchText").toString(), QStringLiteral("fire"));
        QTest::keyClick(&panel_->view, Qt::Key_Return);
        QTRY_VERIFY(!sheet_->property("visible").toBool());
        // The query starts empty on every opening.
        press(&panel_->view, button);
        QTRY_VERIFY(sheet_->property("visible").toBool());
        QCOMPARE(sheet_->property("searchText").toString(), QString());
    }

    void filter_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        // The sheet's full list for the fixture entries, in its own order.
        const QStringList all{"chromium", "firefox", "postman", "gnome-terminal", "gnome-text-editor", "code"};
        QTest::newRow("empty") << "" << all;
        QTest::newRow("spaces only") << "   " << all;
        // "visual STUDIO" matches the display name of code whatever the case.
        QTest::newRow("display name, any case") << "visual STUDIO" << QStringList{"code"};
        QTest::newRow("executable name") << "gnome-te" << QStringList{"gnome-terminal", "gnome-text-editor"};
        // "getpostman" appears only in postman's desktop id.
        QTest::newRow("desktop id only") << "getpostman" << QStringList{"postman"};
        QTest::newRow("nothing") << "nothing-like-this" << QStringList{};
    }
    void filter() {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        // Opening by the property skips the button, which the previous test covers.
        field_->setProperty("isShowingAppSelection", true);
        QTRY_VERIFY(sheet_->property("visible").toBool());
        sheet_->setProperty("searchText", query);
        QStringList names;
        for (const QVariant& app : sheet_->property("filteredApps").toList())
            names.append(app.toMap().value(QStringLiteral("executableName")).toString());
        QCOMPARE(names, expected);
        QQuickItem* content = sheet_->property("contentItem").value<QQuickItem*>();
        QQuickItem* empty = findItem(content, QStringLiteral("emptyListText"));
        QTRY_COMPARE(empty->isVisible(), expected.isEmpty());
        if (expected.isEmpty()) QCOMPARE(empty->property("text").toString(), QStringLiteral("没有匹配的应用"));
    }

    void tickingAndTheBottomButtons() {
        // Mixed separators, including a full-width comma, are all rewritten to new lines on the
        // next tick.
        controller_->configuration()->setSourceApps(QStringLiteral("firefox, zed，chromium"));
        field_->setProperty("isShowingAppSelection", true);
        QTRY_VERIFY(sheet_->property("visible").toBool());
        QQuickItem* content = sheet_->property("contentItem").value<QQuickItem*>();
        QQuickItem* postman = nullptr;
        // The assignment inside QTRY_VERIFY retries until the row delegate exists.
        QTRY_VERIFY((postman = findItem(content, QStringLiteral("appRow_postman"))));
        QCOMPARE(postman->property("chosen").toBool(), false);

        // Ticking appends on a new line and rewrites the other separators.
        QMetaObject::invokeMethod(postman, "clicked");
        QTRY_COMPARE(controller_->configuration()->sourceApps(), QStringLiteral("firefox\nzed\nchromium\npostman"));
        QTRY_VERIFY(postman->property("chosen").toBool());
        // Unticking removes it and keeps the order of the rest.
        QQuickItem* firefox = findItem(content, QStringLiteral("appRow_firefox"));
        QMetaObject::invokeMethod(firefox, "clicked");
        QTRY_COMPARE(controller_->configuration()->sourceApps(), QStringLiteral("zed\nchromium\npostman"));

        press(&panel_->view, findItem(content, QStringLiteral("allAppsButton")));
        QTRY_COMPARE(controller_->configuration()->sourceApps(), QString());
        QCOMPARE(sheet_->property("statusText").toString(), QStringLiteral("所有 App"));

        press(&panel_->view, findItem(content, QStringLiteral("resetBrowsersButton")));
        // Reset sets exactly chromium and firefox, whatever was chosen before.
        QTRY_COMPARE(controller_->configuration()->sourceApps(), QStringLiteral("chromium\nfirefox"));

        press(&panel_->view, findItem(content, QStringLiteral("doneButton")));
        QTRY_VERIFY(!sheet_->property("visible").toBool());
    }

    void refreshRescansAndUpdatesTheRow() {
        controller_->configuration()->setSourceApps(QStringLiteral("late-tool"));
        // Until the entry exists, the title shows the raw executable name.
        QTRY_COMPARE(findItem(field_, QStringLiteral("selectionTitle"))->property("text").toString(), QStringLiteral("late-tool"));
        QFile file(dataHome() + QStringLiteral("/applications/org.example.Late.desktop"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Desktop Entry]\nType=Application\nName=Late Tool\nExec=late-tool\n");
        file.close();

        field_->setProperty("isShowingAppSelection", true);
        QTRY_VERIFY(sheet_->property("visible").toBool());
        QQuickItem* content = sheet_->property("contentItem").value<QQuickItem*>();
        // The entry was written after the last scan, so it appears only once refresh rescans.
        QVERIFY(!findItem(content, QStringLiteral("appRow_late-tool")));
        press(&panel_->view, findItem(content, QStringLiteral("refreshButton")));
        QTRY_VERIFY(findItem(content, QStringLiteral("appRow_late-tool")));
        QTRY_COMPARE(findItem(field_, QStringLiteral("selectionTitle"))->property("text").toString(), QStringLiteral("Late Tool"));
    }

    void noAppsFound() {
        // An empty app list shows a different message from a filter that matches nothing.
        field_->setProperty("apps", QVariantList());
        field_->setProperty("isShowingAppSelection", true);
        QTRY_VERIFY(sheet_->property("visible").toBool());
        QQuickItem* content = sheet_->property("contentItem").value<QQuickItem*>();
        QTRY_COMPARE(findItem(content, QStringLiteral("emptyListText"))->property("text").toString(),
                     QStringLiteral("未扫描到可用应用"));
    }

private:
    std::unique_ptr<ProxyViewModel> controller_;
    std::unique_ptr<PanelWindow> panel_;
    // Points into panel_'s item tree and is valid only until cleanup resets the panel.
    QQuickItem* field_ = nullptr;
    QObject* sheet_ = nullptr;
};

// Returns a new instance; the caller owns it.
QObject* makeAppSelectionTests() { return new AppSelectionTests; }

} // namespace quorvel::test

#include "AppSelectionTests.moc"
