// Rule editing through the list models: new values, the save after each assignment, live
// application to the running server and the reload on the command-line tool's announcement.
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include "AppTestSupport.hpp"
#include "Varnock/App/NetworkConditionsViewModel.hpp"
#include "Varnock/App/ProxyViewModel.hpp"
#include "Varnock/App/RuleListModels.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/QuorvelNotifications.hpp"

namespace quorvel::test {

namespace {

constexpr int kTimeout = 30000;

RuleListModel* model(QObject* object) { return qobject_cast<RuleListModel*>(object); }

QVariant role(RuleListModel* m, int row, const char* name) { return m->get(row).value(QString::fromLatin1(name)); }

MockRule mockRule(const std::string& url, const std::string& status, const std::string& body) {
    MockRule rule;
    rule.urlContains = url;
    rule.statusCodeText = status;
    rule.responseBody = body;
    return rule;
}

} // namespace

class RuleEditingTests : public QObject {
    Q_OBJECT

private slots:
    void init() {
        QuorvelConfigurationRepository(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter())
            .reset(false);
        resetGnomeProxySettings();
    }

    void addCreatesTheDocumentedRules() {
        TestServices t;
        ProxyViewModel vm(t.services);
        RuleListModel* headers = model(vm.headerRulesModel());
        const int headerRows = headers->count();
        vm.addHeaderRule();
        QCOMPARE(headers->count(), headerRows + 1);
        const QVariantMap header = headers->get(headerRows);
        QCOMPARE(header.value("name").toString(), QString());
        QCOMPARE(header.value("value").toString(), QString());
        QCOMPARE(header.value("headersText").toString(), QString());
        QCOMPARE(header.value("stage").toString(), QStringLiteral("request"));
        QCOMPARE(header.value("isEnabled").toBool(), true);
        QCOMPARE(header.value("urlContains").toString() + header.value("methods").toString() +
                     header.value("sourceApps").toString(),
                 QString());

        vm.addCORSRule();
        QCOMPARE(role(model(vm.corsRulesModel()), 0, "urlContains").toString(), QString());
        QCOMPARE(role(model(vm.corsRulesModel()), 0, "isEnabled").toBool(), true);

        vm.addMockRule();
        const QVariantMap mock = model(vm.mockRulesModel())->get(0);
        QCOMPARE(mock.value("statusCodeText").toString(), QStringLiteral("200"));
        QCOMPARE(mock.value("responseBody").toString(), QStringLiteral("{\n  \"ok\": true\n}"));
        QCOMPARE(mock.value("methods").toString(), QString());
        QCOMPARE(mock.value("isEnabled").toBool(), true);

        // Group names count the groups present; deleted ones free their numbers.
        RuleListModel* groups = model(vm.forwardRuleGroupsModel());
        vm.addForwardRuleGroup();
        vm.addForwardRuleGroup();
        vm.addForwardRuleGroup();
        QCOMPARE(role(groups, 0, "name").toString(), QStringLiteral("转发规则 1"));
        QCOMPARE(role(groups, 2, "name").toString(), QStringLiteral("转发规则 3"));
        vm.deleteForwardRuleGroup(role(groups, 0, "id").toString());
        vm.addForwardRuleGroup();
        QCOMPARE(groups->count(), 3);
        QCOMPARE(role(groups, 2, "name").toString(), QStringLiteral("转发规则 3"));
        auto* entries = qobject_cast<RuleListModel*>(role(groups, 2, "rules").value<QObject*>());
        QVERIFY(entries);
        QCOMPARE(entries->count(), 1);
        QCOMPARE(role(entries, 0, "matchText").toString(), QString());
        QCOMPARE(role(groups, 2, "isEnabled").toBool(), true);
    }

    void everyBurstOfAssignmentsSavesOnce() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.setSourceApps(QString());
        vm.addMockRule();
        vm.flushConfiguration();
        RuleListModel* mocks = model(vm.mockRulesModel());
        QSignalSpy resets(mocks, &QAbstractItemModel::modelReset);
        QSignalSpy removals(mocks, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changes(mocks, &QAbstractItemModel::dataChanged);

        // Typing: one save for the burst, made off the UI thread.
        int saves = t.configuration->saves;
        QVERIFY(mocks->setField(0, "urlContains", "api.exam"));
        QVERIFY(mocks->setField(0, "urlContains", "api.example.test"));
        QTRY_COMPARE_WITH_TIMEOUT(t.configuration->saves.load(), saves + 1, kTimeout);
        QTest::qWait(300);
        QCOMPARE(t.configuration->saves.load(), saves + 1);
        QCOMPARE(changes.count(), 2);  // the row stays; its delegate (and its text field) survive
        QCOMPARE(resets.count() + removals.count(), 0);
        QCOMPARE(t.configuration->load().mockRules.at(0).urlContains, std::string("api.example.test"));

        // Deleting an unknown id changes nothing but still saves.
        saves = t.configuration->saves;
        vm.deleteMockRule(QStringLiteral("00000000-0000-0000-0000-000000000000"));
        QCOMPARE(mocks->count(), 1);
        vm.flushConfiguration();
        QCOMPARE(t.configuration->saves.load(), saves + 1);

        vm.deleteMockRule(role(mocks, 0, "id").toString());
        QCOMPARE(mocks->count(), 0);
        QCOMPARE(removals.count(), 1);
        vm.flushConfiguration();
        QVERIFY(t.configuration->load().mockRules.empty());
    }

    void invalidEditIsShownButNotSaved() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.addHeaderRule();
        RuleListModel* headers = model(vm.headerRulesModel());
        const int row = headers->count() - 1;
        QVERIFY(headers->setField(row, "headersText", "X-Good: yes"));
        vm.flushConfiguration();
        const auto storedBefore = t.configuration->load();
        QVERIFY(headers->setField(row, "headersText", "not a header line"));
        QCOMPARE(role(headers, row, "headersText").toString(), QStringLiteral("not a header line"));
        vm.flushConfiguration();
        QCOMPARE(t.configuration->load(), storedBefore);
        QVERIFY(headers->setField(row, "stage", "response"));
        QCOMPARE(role(headers, row, "stage").toString(), QStringLiteral("response"));
        QVERIFY(!headers->setField(row, "stage", "sideways"));
        // A later edit of the same rule does not smuggle the invalid text into the store, nor
        // drop it from what the user sees.
        vm.clearHeaderRuleConditions(role(headers, row, "id").toString());
        QCOMPARE(role(headers, row, "headersText").toString(), QStringLiteral("not a header line"));
        QCOMPARE(t.configuration->load(), storedBefore);
    }

    void forwardRowsAndImport() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.addForwardRuleGroup();
        RuleListModel* groups = model(vm.forwardRuleGroupsModel());
        const QString groupId = role(groups, 0, "id").toString();
        auto* entries = qobject_cast<RuleListModel*>(role(groups, 0, "rules").value<QObject*>());

        QVERIFY(entries->setField(0, "matchText", "app.example.test"));
        QVERIFY(entries->setField(0, "targetURL", "http://127.0.0.1:3000"));
        QCOMPARE(role(groups, 0, "rulesText").toString(), QString());  // a row edit writes the row only
        vm.addForwardRuleEntry(groupId);
        QCOMPARE(entries->count(), 2);
        QCOMPARE(role(groups, 0, "rulesText").toString(), QStringLiteral("app.example.test http://127.0.0.1:3000"));

        QVariantMap report = vm.importForwardRules(groupId, "a.example.test http://127.0.0.1:3001\n"
                                                           "nonsense\n"
                                                           "b.example.test https://127.0.0.1:3002");
        QCOMPARE(report.value("importedCount").toInt(), 2);
        QCOMPARE(report.value("errorText").toString(), QStringLiteral("已导入 2 条，跳过第 2 行无效内容。"));
        QCOMPARE(report.value("clearText").toBool(), true);
        QCOMPARE(report.value("shouldClose").toBool(), false);
        QCOMPARE(entries->count(), 4);
        QVERIFY(role(groups, 0, "rulesText").toString().contains("b.example.test https://127.0.0.1:3002"));

        report = vm.importForwardRules(groupId, "c.example.test http://127.0.0.1:3003");
        QCOMPARE(report.value("shouldClose").toBool(), true);
        QCOMPARE(report.value("errorText").toString(), QString());

        report = vm.importForwardRules(groupId, "nothing useful");
        QVERIFY(report.value("errorText").toString().startsWith(QStringLiteral("未识别到有效规则。示例：")));
        QCOMPARE(entries->count(), 5);

        vm.deleteForwardRuleEntry(groupId, role(entries, 0, "id").toString());
        QCOMPARE(entries->count(), 4);
        QVERIFY(!role(groups, 0, "rulesText").toString().contains("app.example.test"));
    }

    void typingWhileRunningChangesTheNextRequest() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.setSourceApps(QString());
        vm.addMockRule();
        RuleListModel* mocks = model(vm.mockRulesModel());
        QVERIFY(mocks->setField(0, "urlContains", "mock.quorvel.test"));
        vm.startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.isToggling(), kTimeout);
        QVERIFY(vm.isRunning());
        const ProxyServerHandlePtr server = t.serverLog->servers().back();
        const uint16_t port = *vm.activeListenPort();
        QCOMPARE(server->liveConfiguration().mockRules.at(0).statusCodeText, std::string("200"));
        auto [status, body] = requestThroughProxy(port, "http://mock.quorvel.test/ping");
        QCOMPARE(status, 200);
        QCOMPARE(body, QByteArray("{\n  \"ok\": true\n}"));

        // Each keystroke reaches the store the next request reads, without a restart.
        QVERIFY(mocks->setField(0, "statusCodeText", "404"));
        QCOMPARE(server->liveConfiguration().mockRules.at(0).statusCodeText, std::string("404"));
        QVERIFY(mocks->setField(0, "statusCodeText", "418"));
        const ProxyConfiguration live = server->liveConfiguration();
        QCOMPARE(live.mockRules.at(0).statusCodeText, std::string("418"));
        QCOMPARE(live.listenPort, *vm.activeListenPort());
        QCOMPARE(t.serverLog->count(), size_t(1));
        QVERIFY(mocks->setField(0, "responseBody", "teapot"));
        std::tie(status, body) = requestThroughProxy(port, "http://mock.quorvel.test/ping");
        QCOMPARE(status, 418);
        QCOMPARE(body, QByteArray("teapot"));

        // An edit that fails validation leaves the running rules as they were.
        QVERIFY(mocks->setField(0, "statusCodeText", "999"));
        QCOMPARE(server->liveConfiguration().mockRules.at(0).statusCodeText, std::string("418"));
        QCOMPARE(requestThroughProxy(port, "http://mock.quorvel.test/ping").first, 418);

        vm.stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.isToggling(), kTimeout);
    }

    // An agent without a session bus: quorvelctl saves, but its announcement reaches nobody. The
    // next keystroke in the panel must not erase what it reported as done.
    void commandLineChangeWithoutAnnouncementSurvivesThePanelsNextEdit() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.addMockRule();
        vm.flushConfiguration();

        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        tool.setProcessEnvironment(environment);
        tool.start(QStringLiteral(QUORVEL_BIN_DIR "/quorvelctl"),
                   {QStringLiteral("cors"), QStringLiteral("add"), QStringLiteral("--url-contains"),
                    QStringLiteral("cli.quorvel.test")});
        QVERIFY(tool.waitForFinished(kTimeout));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardOutput().constData());
        QTest::qWait(200);
        RuleListModel* cors = model(vm.corsRulesModel());
        QCOMPARE(cors->count(), 0);  // nothing told the app

        RuleListModel* mocks = model(vm.mockRulesModel());
        QVERIFY(mocks->setField(0, "urlContains", "typed.quorvel.test"));
        vm.flushConfiguration();
        const ProxyConfiguration stored = t.configuration->load();
        QCOMPARE(stored.cors.rules.size(), size_t(1));
        QCOMPARE(stored.cors.rules.at(0).urlContains, std::string("cli.quorvel.test"));
        QCOMPARE(stored.mockRules.size(), size_t(1));
        QCOMPARE(stored.mockRules.at(0).urlContains, std::string("typed.quorvel.test"));

        // The panel learns of the tool's rule from the save and keeps the user's text.
        QTRY_COMPARE_WITH_TIMEOUT(cors->count(), 1, kTimeout);
        QCOMPARE(role(cors, 0, "urlContains").toString(), QStringLiteral("cli.quorvel.test"));
        QCOMPARE(role(mocks, 0, "urlContains").toString(), QStringLiteral("typed.quorvel.test"));
        QVERIFY(mocks->setField(0, "statusCodeText", "201"));
        vm.flushConfiguration();
        QCOMPARE(t.configuration->load().cors.rules.size(), size_t(1));
    }

    void commandLineChangeReachesTheRunningServer() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.setSourceApps(QString());
        vm.startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.isToggling(), kTimeout);
        QVERIFY(vm.isRunning());
        const ProxyServerHandlePtr server = t.serverLog->servers().back();

        // What quorvelctl does: save through its own repository, then announce.
        QuorvelConfigurationRepository tool(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter());
        ProxyConfiguration changed = tool.loadConfiguration();
        changed.sourceApps = "";
        changed.mockRules = {mockRule("cli.quorvel.test", "201", "from the tool")};
        vm.flushConfiguration();
        const int saves = t.configuration->saves;
        const auto posted = tool.saveConfiguration(changed, true);
        QVERIFY(posted && posted->posted);

        RuleListModel* mocks = model(vm.mockRulesModel());
        QTRY_COMPARE_WITH_TIMEOUT(mocks->count(), 1, kTimeout);
        QCOMPARE(role(mocks, 0, "urlContains").toString(), QStringLiteral("cli.quorvel.test"));
        vm.flushConfiguration();
        QCOMPARE(t.configuration->saves.load(), saves);  // the reload never writes back

        const ProxyConfiguration live = server->liveConfiguration();
        QCOMPARE(live.mockRules.size(), size_t(1));
        QCOMPARE(live.mockRules.at(0).responseBody, std::string("from the tool"));
        const auto [status, body] = requestThroughProxy(*vm.activeListenPort(), "http://cli.quorvel.test/x");
        QCOMPARE(status, 201);
        QCOMPARE(body, QByteArray("from the tool"));

        vm.stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.isToggling(), kTimeout);
    }

    void upstreamSettingsAreSavedKeptByRuleEditsAndReloaded() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QSignalSpy changed(&vm, &ProxyViewModel::upstreamSettingsChanged);
        vm.setAcceptLoopbackCertificates(true);
        QCOMPARE(vm.setExplicitUpstreamProxy(QStringLiteral("http://Proxy.Corp:3128/")), QString());
        vm.setUpstreamNoProxy(QStringLiteral(".corp, 10.0.0.5"));
        // Refused values name the problem and change nothing; a password is never repeated.
        const QString refused = vm.setExplicitUpstreamProxy(QStringLiteral("http://alice:s3cret@proxy:1"));
        QVERIFY(!refused.isEmpty());
        QVERIFY(!refused.contains(QStringLiteral("s3cret")));
        QVERIFY(!vm.addUpstreamCAFile(QStringLiteral("/nonexistent/dev-ca.pem")).isEmpty());
        QCOMPARE(vm.upstreamProxyURL(), QStringLiteral("http://proxy.corp:3128"));
        QCOMPARE(changed.count(), 3);

        // A rule edit saves the whole configuration: the upstream settings stay as they are.
        vm.addMockRule();
        vm.flushConfiguration();
        const ProxyConfiguration stored = t.configuration->load();
        QCOMPARE(stored.upstreamTrust.acceptLoopbackCertificates, true);
        QCOMPARE(stored.upstreamProxy,
                 (UpstreamProxySetting{UpstreamProxySetting::Mode::explicitProxy, "http://proxy.corp:3128", {".corp", "10.0.0.5"}}));

        // A change from the command-line tool reaches the panel.
        QuorvelConfigurationRepository tool(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter());
        ProxyConfiguration fromTool = tool.loadConfiguration();
        fromTool.upstreamProxy.mode = UpstreamProxySetting::Mode::none;
        const auto posted = tool.saveConfiguration(fromTool, true);
        QVERIFY(posted && posted->posted);
        QTRY_COMPARE_WITH_TIMEOUT(vm.upstreamProxyMode(), QStringLiteral("none"), kTimeout);
        QCOMPARE(vm.acceptLoopbackCertificates(), true);
    }

    void keepAliveSwitchIsSavedAppliedAndFollowsTheCommandLine() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QCOMPARE(vm.keepClientConnectionsAlive(), false);
        vm.setSourceApps(QString());
        vm.startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.isToggling(), kTimeout);
        QVERIFY(vm.isRunning());
        const ProxyServerHandlePtr server = t.serverLog->servers().back();

        QSignalSpy changed(&vm, &ProxyViewModel::keepClientConnectionsAliveChanged);
        vm.setKeepClientConnectionsAlive(true);
        QCOMPARE(changed.count(), 1);
        QVERIFY(server->liveConfiguration().keepClientConnectionsAlive);
        vm.flushConfiguration();
        QVERIFY(t.configuration->load().keepClientConnectionsAlive);

        // quorvelctl turns it off again: the switch and the running server follow.
        QuorvelConfigurationRepository tool(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter());
        ProxyConfiguration off = tool.loadConfiguration();
        off.sourceApps = "";
        off.keepClientConnectionsAlive = false;
        const auto posted = tool.saveConfiguration(off, true);
        QVERIFY(posted && posted->posted);
        QTRY_COMPARE_WITH_TIMEOUT(vm.keepClientConnectionsAlive(), false, kTimeout);
        QVERIFY(!server->liveConfiguration().keepClientConnectionsAlive);

        vm.stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.isToggling(), kTimeout);
    }

    // The "网络模拟" section's own view model: its edits are validated, saved and applied to the
    // running server, its switch works in QML, and changes from the command line reach it.
    void networkConditionsAreSavedAppliedAndFollowTheCommandLine() {
        TestServices t;
        ProxyViewModel vm(t.services);
        auto* section = qobject_cast<NetworkConditionsViewModel*>(vm.networkConditionsObject());
        QVERIFY(section);
        QCOMPARE(section->enabled(), false);
        vm.setSourceApps(QString());
        vm.startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.isToggling(), kTimeout);
        QVERIFY(vm.isRunning());
        const ProxyServerHandlePtr server = t.serverLog->servers().back();

        QQuickView view;
        view.setInitialProperties({{"model", QVariant::fromValue<QObject*>(section)}});
        view.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/NetworkConditionsSection.qml")));
        QVERIFY2(view.errors().isEmpty(), qPrintable(view.errors().value(0).toString()));
        QQuickItem* toggle = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("networkConditionsSwitch"));
        QVERIFY(toggle);
        QMetaObject::invokeMethod(toggle, "toggle");
        QMetaObject::invokeMethod(toggle, "toggled");
        QVERIFY(section->enabled());
        QVERIFY(section->summary().contains(QStringLiteral("网络模拟中")));

        section->setProfile(QStringLiteral("4g"));
        section->setHosts(QStringLiteral(" api.test , cdn "));
        QCOMPARE(section->profile(), QStringLiteral("4G"));
        // Refused figures say why and change nothing.
        QVERIFY(!section->setCustom(100, 50, 20000).isEmpty());
        QVERIFY(!section->problem().isEmpty());
        QCOMPARE(section->profile(), QStringLiteral("4G"));
        QVERIFY(!section->setCustom(-1, 50, 200).isEmpty());
        QCOMPARE(section->setCustom(100, 50, 200), QString());
        const NetworkConditions expected{true, "custom", 100, 50, 200, {"api.test", "cdn"}};
        QCOMPARE(server->liveConfiguration().networkConditions, expected);
        vm.flushConfiguration();
        QCOMPARE(t.configuration->load().networkConditions, expected);

        // quorvelctl turns it off: the section and the running server follow.
        QuorvelConfigurationRepository tool(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter());
        ProxyConfiguration off = tool.loadConfiguration();
        off.networkConditions.enabled = false;
        const auto posted = tool.saveConfiguration(off, true);
        QVERIFY(posted && posted->posted);
        QTRY_COMPARE_WITH_TIMEOUT(section->enabled(), false, kTimeout);
        QVERIFY(!server->liveConfiguration().networkConditions.enabled);
        QCOMPARE(toggle->property("checked").toBool(), false);

        vm.stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.isToggling(), kTimeout);
    }
};

QObject* makeRuleEditingTests() { return new RuleEditingTests; }

} // namespace quorvel::test

#include "RuleEditingTests.moc"
