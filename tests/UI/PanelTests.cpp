// The panel over a real controller: derived texts, colours, adding and deleting rows, tab order,
// the header settings, the import report and the mock body window.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "UITestSupport.hpp"
#include "Varnock/App/DesktopAppearance.hpp"
#include "Varnock/UI/PanelSupport.hpp"

namespace quorvel::test {

namespace {

// Returns the rule-list model for one kind key such as "mock".
QObject* listModel(ProxyViewModel& controller, const char* kind) {
    return controller.ruleLists()->rules(QString::fromLatin1(kind));
}

int countOf(QObject* model) { return model->property("count").toInt(); }

// Calls the model's invokable get. If the call fails, the returned map is empty.
QVariantMap rowOf(QObject* model, int row) {
    QVariantMap map;
    QMetaObject::invokeMethod(model, "get", Q_RETURN_ARG(QVariantMap, map), Q_ARG(int, row));
    return map;
}

// The name a focused control is known by in the panel: its own object name, or that of the
// nearest named ancestor for the text fields inside the titled inputs.
QString focusName(QQuickItem* item) {
    // Climbs past unnamed items and inner items named "field" or "editor". Focus inside the
    // urlContains input therefore reports "urlContains". With no named ancestor the result is an
    // empty string.
    while (item && (item->objectName().isEmpty() || item->objectName() == QLatin1String("field") ||
                    item->objectName() == QLatin1String("editor")))
        item = item->parentItem();
    return item ? item->objectName() : QString();
}

// Returns the first visible top-level window with this exact title. Returns null when there is
// none or it is not a QQuickWindow.
QQuickWindow* windowTitled(const QString& title) {
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->title() == title && window->isVisible()) return qobject_cast<QQuickWindow*>(window);
    return nullptr;
}

// Counts visible windows with this title, so a test can require exactly one.
int visibleWindowsTitled(const QString& title) {
    int count = 0;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->title() == title && window->isVisible()) ++count;
    return count;
}

} // namespace

class PanelTests : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function: a fresh controller and a shown, exposed adaptive panel of
    // 760 by 900.
    void init() {
        controller_ = makeController();
        panel_ = std::make_unique<PanelWindow>(*controller_, QStringLiteral("adaptive"), QSize(760, 900));
        panel_->view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel_->view));
        QVERIFY(panel_->root());
    }

    // Closes every window other than the panel, such as import or mock-body windows. The panel is
    // dropped before the controller it was built over. The light palette is restored so a dark
    // test cannot affect the next one.
    void cleanup() {
        for (QWindow* window : QGuiApplication::topLevelWindows())
            if (window != &panel_->view) window->close();
        panel_.reset();
        controller_.reset();
        DesktopAppearance::applyPalette(false);
    }

    // Cases for parseThemeColor. "#fa3" doubles each digit to FF AA 33. "80FF0000" puts alpha 0x80
    // first and leaves pure red. Separators are dropped. Five digits, non-hex or empty text give
    // opaque black.
    void colourParser_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("six digits") << "D7603F" << QColor(0xD7, 0x60, 0x3F);
        QTest::newRow("hash and lower case") << "#f7e8e1" << QColor(0xF7, 0xE8, 0xE1);
        QTest::newRow("three digits doubled") << "#fa3" << QColor(0xFF, 0xAA, 0x33);
        QTest::newRow("eight digits carry alpha first") << "80FF0000" << QColor(0xFF, 0, 0, 0x80);
        QTest::newRow("separators dropped") << "1D-1C 1A" << QColor(0x1D, 0x1C, 0x1A);
        QTest::newRow("five digits") << "12345" << QColor(0, 0, 0);
        QTest::newRow("not hexadecimal") << "GGGGGG" << QColor(0, 0, 0);
        QTest::newRow("letters that are not digits, three of them") << "xyz" << QColor(0, 0, 0);
        QTest::newRow("empty") << "" << QColor(0, 0, 0);
    }
    void colourParser() {
        QFETCH(QString, text);
        QFETCH(QColor, expected);
        const QColor color = parseThemeColor(text);
        // rgba() is compared rather than the colours themselves, so alpha must match too.
        QCOMPARE(color.rgba(), expected.rgba());
    }

    void coloursFollowTheScheme() {
        QCOMPARE(panel_->root()->property("color").value<QColor>(), QColor(0xFA, 0xF8, 0xF4));
        DesktopAppearance::applyPalette(true);
        // QTRY is used because the root's colour follows the palette change only after events are
        // processed.
        QTRY_COMPARE(panel_->root()->property("color").value<QColor>(), QColor(0x1D, 0x1C, 0x1A));
        DesktopAppearance::applyPalette(false);
        QTRY_COMPARE(panel_->root()->property("color").value<QColor>(), QColor(0xFA, 0xF8, 0xF4));
    }

    void stoppedStateTexts() {
        QQuickItem* root = panel_->root();
        QQuickItem* toggle = findItem(root, QStringLiteral("toggleButton"));
        QCOMPARE(toggle->property("text").toString(), QStringLiteral("开启代理"));
        QCOMPARE(toggle->property("systemName").toString(), QStringLiteral("play.fill"));
        QCOMPARE(findItem(root, QStringLiteral("statusPillText"))->property("text").toString(), QStringLiteral("OFF"));
        // The version text must be the controller's own text and must start with the "版本 " prefix.
        QCOMPARE(findItem(root, QStringLiteral("versionText"))->property("text").toString(), controller_->versionText());
        QVERIFY(findItem(root, QStringLiteral("versionText"))->property("text").toString().startsWith(QStringLiteral("版本 ")));
        QCOMPARE(findItem(root, QStringLiteral("endpointText"))->property("text").toString(),
                 controller_->run()->proxyEndpointText());
        // Not trusted in a fresh folder: only the install button.
        QVERIFY(findItem(root, QStringLiteral("installCertificateButton"))->isVisible());
        QVERIFY(!findItem(root, QStringLiteral("deleteCertificateButton"))->isVisible());
        // In the adaptive layout the panel reports a minimum width of 620.
        QCOMPARE(root->property("minimumWidth").toInt(), 620);
    }

    // The tabs and the sections come from the registration list, in its order.
    void everyRegisteredKindHasATabAndASection() {
        QQuickItem* root = panel_->root();
        QQuickItem* previousTab = nullptr;
        // For each registered kind, the tab is named "tab_" plus the key and the section is the
        // key plus "Section". Increasing x means the tabs run left to right in registration order.
        for (const RuleKind& kind : ruleKinds()) {
            QQuickItem* tab = findItem(root, QStringLiteral("tab_") + kind.key);
            QVERIFY2(tab, qPrintable(kind.key));
            if (previousTab) QVERIFY(previousTab->x() < tab->x());
            previousTab = tab;
            QVERIFY2(findItem(root, kind.key + QStringLiteral("Section")), qPrintable(kind.key));
        }
    }

    void popupIsExactly540Wide() {
        // The popup is never shown; its width properties are read straight from the fixed layout.
        PanelWindow popup(*controller_, QStringLiteral("fixed"), QSize(540, 680));
        QCOMPARE(popup.root()->property("minimumWidth").toInt(), 540);
        QCOMPARE(popup.root()->implicitWidth(), 540.0);
    }

    // Each row gives the tab, the section name, the row's object name, the model key and the empty
    // view's name.
    void addAndDeleteThroughTheUI_data() {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("rowName");
        QTest::addColumn<QString>("modelName");
        QTest::addColumn<QString>("emptyView");
        QTest::newRow("forwarding") << "forwarding" << "forwardingSection" << "forwardRuleGroupRow" << "forwarding" << "emptyRulesView";
        QTest::newRow("headers") << "headers" << "headersSection" << "headerRuleRow" << "headers" << "emptyRulesView";
        QTest::newRow("cors") << "cors" << "corsSection" << "corsRuleRow" << "cors" << "emptyRulesView";
        QTest::newRow("mock") << "mock" << "mockSection" << "mockRuleRow" << "mock" << "emptyRulesView";
        QTest::newRow("local") << "local" << "localSection" << "localFileRuleRow" << "local" << "emptyRulesView";
    }
    void addAndDeleteThroughTheUI() {
        QFETCH(QString, tab);
        QFETCH(QString, section);
        QFETCH(QString, rowName);
        QFETCH(QString, modelName);
        QFETCH(QString, emptyView);
        QQuickItem* root = panel_->root();
        // Switches tab by pressing its button. The selectedTab property must follow.
        press(&panel_->view, findItem(root, QStringLiteral("tab_") + tab));
        QTRY_COMPARE(root->property("selectedTab").toString(), tab);
        QQuickItem* sectionItem = findItem(root, section);
        QVERIFY(sectionItem->isVisible());
        QObject* model = listModel(*controller_, modelName.toLatin1().constData());

        // Empty the list through the rows' delete buttons first (the defaults may hold rules).
        while (countOf(model) > 0) {
            // Deletes through a row's delete button and waits for the count to drop by one. A
            // press still being processed therefore cannot cause a second delete.
            const int before = countOf(model);
            press(&panel_->view, findItem(findItem(sectionItem, rowName), QStringLiteral("deleteButton")));
            QTRY_COMPARE(countOf(model), before - 1);
        }
        // The empty view exists only while the list is empty, so the checks test whether it is
        // present rather than whether it is visible.
        QTRY_VERIFY(findItem(sectionItem, emptyView) != nullptr);
        QTRY_COMPARE(findItems(sectionItem, rowName).size(), 0);

        press(&panel_->view, findItem(sectionItem, QStringLiteral("addButton")));
        QTRY_COMPARE(countOf(model), 1);
        QTRY_COMPARE(findItems(sectionItem, rowName).size(), 1);
        QTRY_VERIFY(findItem(sectionItem, emptyView) == nullptr);

        press(&panel_->view, findItem(findItem(sectionItem, rowName), QStringLiteral("deleteButton")));
        QTRY_COMPARE(countOf(model), 0);
        QTRY_VERIFY(findItem(sectionItem, emptyView) != nullptr);
    }

    // Each row gives the tab, the row, the control that focus starts from, and the names focus
    // must land on after each Tab press. For a cors row: from urlContains to enabledToggle,
    // deleteButton, then the section's addButton.
    void tabOrderOfTheFourFamilies_data() {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("rowName");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("forwarding") << "forwarding" << "forwardRuleGroupRow" << "groupName"
            << QStringList{"enabledToggle", "deleteButton", "importButton", "addEntryButton", "matchText",
                           "targetURL", "deleteEntry", "methods", "excludeFilter", "addButton"};
        QTest::newRow("headers") << "headers" << "headerRuleRow" << "stage_request"
            << QStringList{"stage_response", "enabledToggle", "settingsButton", "deleteButton", "headersText", "addButton"};
        QTest::newRow("cors") << "cors" << "corsRuleRow" << "urlContains"
            << QStringList{"enabledToggle", "deleteButton", "addButton"};
        QTest::newRow("mock") << "mock" << "mockRuleRow" << "urlContains"
            << QStringList{"methods", "statusCode", "enabledToggle", "deleteButton", "fullScreenButton",
                           "responseBody", "addButton"};
        QTest::newRow("local") << "local" << "localFileRuleRow" << "urlContains"
            << QStringList{"path", "chooseFile", "chooseFolder", "enabledToggle", "deleteButton", "methods",
                           "excludeFilter", "addButton"};
    }
    void tabOrderOfTheFourFamilies() {
        QFETCH(QString, tab);
        QFETCH(QString, rowName);
        QFETCH(QString, first);
        QFETCH(QStringList, expected);
        // One rule of the family only, with one forwarding entry.
        for (const char* name : {"forwarding", "headers", "cors", "mock", "local"}) {
            // Clears all five lists through the controller, deleting the rule at row 0 by id until
            // the count is zero.
            QObject* model = listModel(*controller_, name);
            while (countOf(model) > 0) {
                const QString id = rowOf(model, 0).value(QStringLiteral("id")).toString();
                controller_->ruleLists()->deleteRule(QString::fromLatin1(name), id);
            }
        }
        controller_->ruleLists()->addRule(QStringLiteral("forwarding"));
        QObject* groups = listModel(*controller_, "forwarding");
        const QString groupId = rowOf(groups, 0).value(QStringLiteral("id")).toString();
        // Trims the new group to one entry by deleting its first entry while more than one
        // remains.
        while (rowOf(groups, 0).value(QStringLiteral("rules")).value<QObject*>()->property("count").toInt() > 1) {
            QObject* entries = rowOf(groups, 0).value(QStringLiteral("rules")).value<QObject*>();
            controller_->ruleLists()->deleteForwardRuleEntry(groupId, rowOf(entries, 0).value(QStringLiteral("id")).toString());
        }
        // Adds an entry when the group has none, so the forwarding row has exactly one entry to
        // tab through.
        if (rowOf(groups, 0).value(QStringLiteral("rules")).value<QObject*>()->property("count").toInt() == 0)
            controller_->ruleLists()->addForwardRuleEntry(groupId);
        controller_->ruleLists()->addRule(QStringLiteral("headers"));
        controller_->ruleLists()->addRule(QStringLiteral("cors"));
        controller_->ruleLists()->addRule(QStringLiteral("mock"));
        controller_->ruleLists()->addRule(QStringLiteral("local"));

        QQuickItem* root = panel_->root();
        root->setProperty("selectedTab", tab);
        QQuickItem* row = nullptr;
        // The assignment inside QTRY_VERIFY looks the row up again on every retry.
        QTRY_VERIFY((row = findItem(root, rowName)) && row->isVisible());
        QQuickItem* start = findItem(row, first);
        // Titled inputs hold an inner "field", and focus goes there when it exists. Otherwise the
        // control itself takes focus.
        QQuickItem* field = findItem(start, QStringLiteral("field"));
        (field ? field : start)->forceActiveFocus(Qt::TabFocusReason);
        QTRY_COMPARE(focusName(panel_->view.activeFocusItem()), first);

        QStringList order;
        // Presses Tab once per expected name and records where focus lands. Comparing whole lists
        // makes a failure show the full order.
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QTest::keyClick(&panel_->view, Qt::Key_Tab);
            order.append(focusName(panel_->view.activeFocusItem()));
        }
        QCOMPARE(order, expected);
    }

    void headerSettingsOpenAndClose() {
        QObject* headers = listModel(*controller_, "headers");
        while (countOf(headers) < 2) controller_->ruleLists()->addRule(QStringLiteral("headers"));
        QQuickItem* root = panel_->root();
        root->setProperty("selectedTab", QStringLiteral("headers"));
        QList<QQuickItem*> rows;
        // The number of rows on screen must equal the model's count before any row is used.
        QTRY_COMPARE((rows = findItems(root, QStringLiteral("headerRuleRow"))).size(), countOf(headers));
        auto settingsOf = [](QQuickItem* row) { return findItem(row, QStringLiteral("settings")); };
        const QString firstId = rowOf(headers, 0).value(QStringLiteral("id")).toString();

        // The first press opens row 0's settings and sets editingHeaderID to its id. The second
        // press closes them.
        press(&panel_->view, findItem(rows[0], QStringLiteral("settingsButton")));
        QTRY_VERIFY(settingsOf(rows[0])->isVisible());
        QCOMPARE(root->property("editingHeaderID").toString(), firstId);
        press(&panel_->view, findItem(rows[0], QStringLiteral("settingsButton")));
        QTRY_VERIFY(!settingsOf(rows[0])->isVisible());

        press(&panel_->view, findItem(rows[0], QStringLiteral("settingsButton")));
        QTRY_VERIFY(settingsOf(rows[0])->isVisible());
        // Opening row 1's settings closes row 0's, so only one settings panel is open at a time.
        press(&panel_->view, findItem(rows[1], QStringLiteral("settingsButton")));
        QTRY_VERIFY(settingsOf(rows[1])->isVisible());
        QVERIFY(!settingsOf(rows[0])->isVisible());
        // The done button closes the settings and clears editingHeaderID to an empty string.
        press(&panel_->view, findItem(settingsOf(rows[1]), QStringLiteral("doneButton")));
        QTRY_VERIFY(!settingsOf(rows[1])->isVisible());
        QCOMPARE(root->property("editingHeaderID").toString(), QString());

        // Typing into the URL condition writes the rule; "清空规则" empties all three at once.
        press(&panel_->view, findItem(rows[0], QStringLiteral("settingsButton")));
        QQuickItem* url = findItem(findItem(settingsOf(rows[0]), QStringLiteral("urlContains")), QStringLiteral("field"));
        url->forceActiveFocus();
        typeText(&panel_->view, QStringLiteral("api.example.com"));
        // Each typed character is written to the rule, so the model holds the full URL condition.
        QTRY_COMPARE(rowOf(headers, 0).value(QStringLiteral("urlContains")).toString(), QStringLiteral("api.example.com"));
        QQuickItem* methods = findItem(findItem(settingsOf(rows[0]), QStringLiteral("methods")), QStringLiteral("field"));
        methods->forceActiveFocus();
        typeText(&panel_->view, QStringLiteral("GET"));
        QTRY_COMPARE(rowOf(headers, 0).value(QStringLiteral("methods")).toString(), QStringLiteral("GET"));
        // With conditions set, the rule's summary becomes non-empty.
        QTRY_VERIFY(!rowOf(headers, 0).value(QStringLiteral("summary")).toString().isEmpty());
        // The clear button empties the URL, methods and source-app conditions together, and the
        // URL field's text follows.
        press(&panel_->view, findItem(settingsOf(rows[0]), QStringLiteral("clearRulesButton")));
        QTRY_COMPARE(rowOf(headers, 0).value(QStringLiteral("urlContains")).toString(), QString());
        QCOMPARE(rowOf(headers, 0).value(QStringLiteral("methods")).toString(), QString());
        QCOMPARE(rowOf(headers, 0).value(QStringLiteral("sourceApps")).toString(), QString());
        QTRY_COMPARE(url->property("text").toString(), QString());
    }

    void upstreamSectionEditsTheSettings() {
        // Leaves no CA files, loopback certificates off and the mode set to systemPrevious. It
        // runs at the start and the end, so state left by other tests does not matter.
        auto resetUpstream = [&] {
            for (const QString& file : controller_->upstream()->upstreamCAFiles()) controller_->upstream()->removeUpstreamCAFile(file);
            controller_->upstream()->setAcceptLoopbackCertificates(false);
            controller_->upstream()->setUpstreamProxyMode(QStringLiteral("systemPrevious"));
        };
        resetUpstream();
        QQuickItem* section = findItem(panel_->root(), QStringLiteral("upstreamSettings"));
        QVERIFY(section);
        // A file that holds no certificate is refused with the reason; a PEM CA file is listed.
        const QString notPEM = QDir::temp().filePath(QStringLiteral("quorvel-panel-not-a-ca.txt"));
        const QString pem = QDir::temp().filePath(QStringLiteral("quorvel-panel-dev-ca.pem"));
        // Writes two temporary files: plain text, and a block shaped like a PEM certificate.
        for (const auto& [path, content] : {std::pair{notPEM, QByteArray("hello\n")},
                                            std::pair{pem, QByteArray("-----BEGIN CERTIFICATE-----\nMIIB\n"
                                                                      "-----END CERTIFICATE-----\n")}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        QQuickItem* field = findItem(section, QStringLiteral("upstreamCAFileField"));
        QQuickItem* add = findItem(section, QStringLiteral("upstreamCAFileAddButton"));
        field->setProperty("text", notPEM);
        // The add button's clicked signal is invoked directly, without a mouse press.
        QMetaObject::invokeMethod(add, "clicked");
        // The refused file is named in the problem text, and the list stays empty.
        QVERIFY(findItem(section, QStringLiteral("upstreamProblem"))->property("text").toString().contains(notPEM));
        QVERIFY(controller_->upstream()->upstreamCAFiles().isEmpty());
        field->setProperty("text", pem);
        QMetaObject::invokeMethod(add, "clicked");
        // The PEM file is listed, and the field is cleared for the next path.
        QCOMPARE(controller_->upstream()->upstreamCAFiles(), QStringList{pem});
        QCOMPARE(field->property("text").toString(), QString());

        QQuickItem* loopback = findItem(section, QStringLiteral("acceptLoopbackCertificatesSwitch"));
        QCOMPARE(loopback->property("checked").toBool(), false);
        // The switch follows the setting without any input in the panel.
        controller_->upstream()->setAcceptLoopbackCertificates(true);
        QCOMPARE(loopback->property("checked").toBool(), true);
        // systemPrevious is shown as index 0, and the URL field stays hidden.
        QCOMPARE(findItem(section, QStringLiteral("upstreamProxyModeBox"))->property("currentIndex").toInt(), 0);
        QVERIFY(!findItem(section, QStringLiteral("upstreamProxyURLField"))->isVisible());
        // Setting an explicit proxy moves the mode box to index 1 and shows the URL field.
        controller_->upstream()->setExplicitUpstreamProxy(QStringLiteral("http://proxy.corp:3128"));
        QVERIFY(findItem(section, QStringLiteral("upstreamProxyURLField"))->isVisible());
        QCOMPARE(findItem(section, QStringLiteral("upstreamProxyModeBox"))->property("currentIndex").toInt(), 1);
        resetUpstream();
        QFile::remove(notPEM);
        QFile::remove(pem);
    }

    void runningLineFollowsTheProxy() {
        // Shown only while running; the controller's real start is covered by LiveEditTests.
        QQuickItem* line = findItem(findItem(panel_->root(), QStringLiteral("forwardingSection")), QStringLiteral("runningLine"));
        // The proxy is not running in this test, so the line must be hidden while its text is
        // still set.
        QVERIFY(!line->isVisible());
        QCOMPARE(line->property("text").toString(), QStringLiteral("代理运行中可以编辑转发规则；合法改动会立即生效。"));
    }

    void importWindowReportsSkippedLines() {
        QObject* groups = listModel(*controller_, "forwarding");
        // Makes sure a forwarding group exists for the import button.
        if (countOf(groups) == 0) controller_->ruleLists()->addRule(QStringLiteral("forwarding"));
        QQuickItem* row = nullptr;
        QTRY_VERIFY((row = findItem(panel_->root(), QStringLiteral("forwardRuleGroupRow"))));
        auto entryCount = [&] {
            return rowOf(groups, 0).value(QStringLiteral("rules")).value<QObject*>()->property("count").toInt();
        };
        const int before = entryCount();

        // Pressing import twice opens one window.
        press(&panel_->view, findItem(row, QStringLiteral("importButton")));
        // A second open through the clicked signal must still leave exactly one window.
        QMetaObject::invokeMethod(findItem(row, QStringLiteral("importButton")), "clicked");
        QTRY_COMPARE(visibleWindowsTitled(QStringLiteral("导入转发规则")), 1);
        QQuickWindow* window = windowTitled(QStringLiteral("导入转发规则"));
        QObject* content = window->property("content").value<QObject*>();

        // Nothing valid: the fixed message, nothing added.
        content->setProperty("importText", QStringLiteral("no rule here"));
        press(window, findItem(window->contentItem(), QStringLiteral("importConfirmButton")));
        // Text with no valid line gives the fixed message and adds nothing.
        QTRY_VERIFY(content->property("errorText").toString().startsWith(QStringLiteral("未识别到有效规则。示例：")));
        QCOMPARE(entryCount(), before);

        // The second of three lines is invalid.
        content->setProperty("importText", QStringLiteral("a.example.com http://127.0.0.1:3000\nnot a rule\n"
                                                          "b.example.com http://127.0.0.1:3001 method://GET"));
        press(window, findItem(window->contentItem(), QStringLiteral("importConfirmButton")));
        QTRY_COMPARE(content->property("errorText").toString(), QStringLiteral("已导入 2 条，跳过第 2 行无效内容。"));
        QCOMPARE(entryCount(), before + 2);
        QCOMPARE(content->property("importText").toString(), QString());
        QVERIFY(window->isVisible());
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("importError"))->isVisible());
        // The imported entries appear in the group's rule text.
        QVERIFY(rowOf(groups, 0).value(QStringLiteral("rulesText")).toString().contains(QStringLiteral("b.example.com")));

        // Only valid lines: imported and closed.
        content->setProperty("importText", QStringLiteral("c.example.com http://127.0.0.1:3002"));
        press(window, findItem(window->contentItem(), QStringLiteral("importConfirmButton")));
        // When every line is valid, the import closes the window.
        QTRY_VERIFY(!window->isVisible());
        QCOMPARE(entryCount(), before + 3);

        // Reopening reuses the same window.
        QMetaObject::invokeMethod(findItem(row, QStringLiteral("importButton")), "clicked");
        // Opening again shows the same window object rather than a new one.
        QTRY_VERIFY(window->isVisible());
        QCOMPARE(windowTitled(QStringLiteral("导入转发规则")), window);
    }

    void mockWindowEditsTheRowLive() {
        QObject* mocks = listModel(*controller_, "mock");
        controller_->ruleLists()->addRule(QStringLiteral("mock"));
        // The rule just added is the last row, and its index is used for both the model and the
        // row list.
        const int last = countOf(mocks) - 1;
        panel_->root()->setProperty("selectedTab", QStringLiteral("mock"));
        QList<QQuickItem*> rows;
        QTRY_COMPARE((rows = findItems(panel_->root(), QStringLiteral("mockRuleRow"))).size(), countOf(mocks));
        QQuickItem* row = rows[last];
        press(&panel_->view, findItem(row, QStringLiteral("fullScreenButton")));
        // A second open must still give one window.
        QMetaObject::invokeMethod(findItem(row, QStringLiteral("fullScreenButton")), "clicked");
        QTRY_COMPARE(visibleWindowsTitled(QStringLiteral("MOCK 返回值")), 1);
        QQuickWindow* window = windowTitled(QStringLiteral("MOCK 返回值"));
        QQuickItem* editor = findItem(window->contentItem(), QStringLiteral("responseEditor"));
        // The window is activated before typing, because key events reach only the active window's
        // focus item.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        editor->forceActiveFocus();
        // Select all and delete replace the default body before typing.
        QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Delete);
        typeText(window, QStringLiteral("{\"ok\":true}"));
        // The body typed in the window reaches the model and the row's own editor.
        QTRY_COMPARE(rowOf(mocks, last).value(QStringLiteral("responseBody")).toString(), QStringLiteral("{\"ok\":true}"));
        QQuickItem* rowEditor = findItem(findItem(row, QStringLiteral("responseBody")), QStringLiteral("editor"));
        QTRY_COMPARE(rowEditor->property("text").toString(), QStringLiteral("{\"ok\":true}"));
        // And the other way round.
        panel_->view.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&panel_->view));
        rowEditor->forceActiveFocus();
        // Ctrl+End moves the caret to the end, so the space is appended after the JSON.
        QTest::keyClick(&panel_->view, Qt::Key_End, Qt::ControlModifier);
        typeText(&panel_->view, QStringLiteral(" "));
        // The window's editor follows the row's edit as well.
        QTRY_COMPARE(editor->property("text").toString(), QStringLiteral("{\"ok\":true} "));
    }

private:
    // Recreated in init and dropped in cleanup, so each test function starts from a fresh
    // controller.
    std::unique_ptr<ProxyViewModel> controller_;
    std::unique_ptr<PanelWindow> panel_;
};

// Returns a new instance with no parent; the caller owns it.
QObject* makePanelTests() { return new PanelTests; }

} // namespace quorvel::test

#include "PanelTests.moc"
