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
#include "Varnock/App/RuleListsViewModel.hpp"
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
        RuleListModel* headers = model(vm.ruleLists()->rules(QStringLiteral("headers")));
        const int headerRows = headers->count();
        vm.ruleLists()->addRule(QStringLiteral("headers"));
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

        vm.ruleLists()->addRule(QStringLiteral("cors"));
        QCOMPARE(role(model(vm.ruleLists()->rules(QStringLiteral("cors"))), 0, "urlContains").toString(), QString());
        QCOMPARE(role(model(vm.ruleLists()->rules(QStringLiteral("cors"))), 0, "isEnabled").toBool(), true);

        vm.ruleLists()->addRule(QStringLiteral("mock"));
        const QVariantMap mock = model(vm.ruleLists()->rules(QStringLiteral("mock")))->get(0);
        QCOMPARE(mock.value("statusCodeText").toString(), QStringLiteral("200"));
        QCOMPARE(mock.value("responseBody").toString(), QStringLiteral("{\n  \"ok\": true\n}"));
        QCOMPARE(mock.value("methods").toString(), QString());
        QCOMPARE(mock.value("isEnabled").toBool(), true);

        // A local file row starts empty and enabled; filled in, it is stored.
        RuleListModel* locals = model(vm.ruleLists()->rules(QStringLiteral("local")));
        vm.ruleLists()->addRule(QStringLiteral("local"));
        QCOMPARE(locals->count(), 1);
        const QVariantMap local = locals->get(0);
        for (const char* name : {"urlContains", "path", "methods", "excludeFilter"})
            QCOMPARE(local.value(name).toString(), QString());
        QCOMPARE(local.value("isEnabled").toBool(), true);
        QVERIFY(locals->setField(0, "urlContains", "shop.example.com/static"));
        QVERIFY(locals->setField(0, "path", "/srv/build"));
        QTRY_COMPARE(t.configuration->load().localFileRules.size(), size_t(1));
        QCOMPARE(t.configuration->load().localFileRules.at(0).path, std::string("/srv/build"));
        const QStringList keys = [&] {
            QStringList list;
            for (const QVariant& kind : vm.ruleLists()->kinds()) list.append(kind.toMap().value("key").toString());
            return list;
        }();
        QCOMPARE(keys, (QStringList{"forwarding", "headers", "cors", "mock", "local"}));

        // Group names count the groups present; deleted ones free their numbers.
        RuleListModel* groups = model(vm.ruleLists()->rules(QStringLiteral("forwarding")));
        vm.ruleLists()->addRule(QStringLiteral("forwarding"));
        vm.ruleLists()->addRule(QStringLiteral("forwarding"));
        vm.ruleLists()->addRule(QStringLiteral("forwarding"));
        QCOMPARE(role(groups, 0, "name").toString(), QStringLiteral("转发规则 1"));
        QCOMPARE(role(groups, 2, "name").toString(), QStringLiteral("转发规则 3"));
        vm.ruleLists()->deleteRule(QStringLiteral("forwarding"), role(groups, 0, "id").toString());
        vm.ruleLists()->addRule(QStringLiteral("forwarding"));
        QCOMPARE(groups->count(), 3);
        QCOMPARE(role(groups, 2, "name").toString(), QStringLiteral("转发规则 3"));
        auto* entries = qobject_cast<RuleListModel*>(role(groups, 2, "rules").value<QObject*>());
        QVERIFY(entries);
        QCOMPARE(entries->count(), 1);
        QCOMPARE(role(entries, 0, "matchText").toString(), QString());
        QCOMPARE(role(groups, 2, "isEnabled").toBool(), true);
    }

    // A kind is one registration: its model, add and delete work through the kind's key alone,
    // and its edits are saved. An unknown key has no model and edits nothing.
    void everyRegisteredKindAddsAndDeletesByItsKey() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QVERIFY(!ruleKinds().empty());
        QCOMPARE(vm.ruleLists()->kinds().size(), qsizetype(ruleKinds().size()));
        for (const RuleKind& kind : ruleKinds()) {
            RuleListModel* rules = model(vm.ruleLists()->rules(kind.key));
            QVERIFY2(rules, qPrintable(kind.key));
            const int before = rules->count();
            vm.configuration()->flush();
            const int saves = t.configuration->saves;
            vm.ruleLists()->addRule(kind.key);
            QCOMPARE(rules->count(), before + 1);
            vm.configuration()->flush();
            QVERIFY2(t.configuration->saves > saves, qPrintable(kind.key));
            vm.ruleLists()->deleteRule(kind.key, role(rules, before, "id").toString());
            QCOMPARE(rules->count(), before);
        }
        QVERIFY(!vm.ruleLists()->rules(QStringLiteral("nope")));
        vm.configuration()->flush();
        const int saves = t.configuration->saves;
        vm.ruleLists()->addRule(QStringLiteral("nope"));
        vm.ruleLists()->deleteRule(QStringLiteral("nope"), QStringLiteral("00000000-0000-0000-0000-000000000000"));
        vm.configuration()->flush();
        QCOMPARE(t.configuration->saves.load(), saves);
    }

    void everyBurstOfAssignmentsSavesOnce() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.configuration()->setSourceApps(QString());
        vm.ruleLists()->addRule(QStringLiteral("mock"));
        vm.configuration()->flush();
        RuleListModel* mocks = model(vm.ruleLists()->rules(QStringLiteral("mock")));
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
        vm.ruleLists()->deleteRule(QStringLiteral("mock"), QStringLiteral("00000000-0000-0000-0000-000000000000"));
        QCOMPARE(mocks->count(), 1);
        vm.configuration()->flush();
        QCOMPARE(t.configuration->saves.load(), saves + 1);

        vm.ruleLists()->deleteRule(QStringLiteral("mock"), role(mocks, 0, "id").toString());
        QCOMPARE(mocks->count(), 0);
        QCOMPARE(removals.count(), 1);
        vm.configuration()->flush();
        QVERIFY(t.configuration->load().mockRules.empty());
    }

    void invalidEditIsShownButNotSaved() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.ruleLists()->addRule(QStringLiteral("headers"));
        RuleListModel* headers = model(vm.ruleLists()->rules(QStringLiteral("headers")));
        const int row = headers->count() - 1;
        QVERIFY(headers->setField(row, "headersText", "X-Good: yes"));
        vm.configuration()->flush();
        const auto storedBefore = t.configuration->load();
        QVERIFY(headers->setField(row, "headersText", "not a header line"));
        QCOMPARE(role(headers, row, "headersText").toString(), QStringLiteral("not a header line"));
        vm.configuration()->flush();
        QCOMPARE(t.configuration->load(), storedBefore);
        QVERIFY(headers->setField(row, "stage", "response"));
        QCOMPARE(role(headers, row, "stage").toString(), QStringLiteral("response"));
        QVERIFY(!headers->setField(row, "stage", "sideways"));
        // A later edit of the same rule does not smuggle the invalid text into the store, nor
        // drop it from what the user sees.
        vm.ruleLists()->clearHeaderRuleConditions(role(headers, row, "id").toString());
        QCOMPARE(role(headers, row, "headersText").toString(), QStringLiteral("not a header line"));
        QCOMPARE(t.configuration->load(), storedBefore);
    }

    void forwardRowsAndImport() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.ruleLists()->addRule(QStringLiteral("forwarding"));
        RuleListModel* groups = model(vm.ruleLists()->rules(QStringLiteral("forwarding")));
        const QString groupId = role(groups, 0, "id").toString();
        auto* entries = qobject_cast<RuleListModel*>(role(groups, 0, "rules").value<QObject*>());

        QVERIFY(entries->setField(0, "matchText", "app.example.test"));
        QVERIFY(entries->setField(0, "targetURL", "http://127.0.0.1:3000"));
        QCOMPARE(role(groups, 0, "rulesText").toString(), QString());  // a row edit writes the row only
        vm.ruleLists()->addForwardRuleEntry(groupId);
        QCOMPARE(entries->count(), 2);
        QCOMPARE(role(groups, 0, "rulesText").toString(), QStringLiteral("app.example.test http://127.0.0.1:3000"));

        QVariantMap report = vm.ruleLists()->importForwardRules(groupId, "a.example.test http://127.0.0.1:3001\n"
                                                           "nonsense\n"
                                                           "b.example.test https://127.0.0.1:3002");
        QCOMPARE(report.value("importedCount").toInt(), 2);
        QCOMPARE(report.value("errorText").toString(), QStringLiteral("已导入 2 条，跳过第 2 行无效内容。"));
        QCOMPARE(report.value("clearText").toBool(), true);
        QCOMPARE(report.value("shouldClose").toBool(), false);
        QCOMPARE(entries->count(), 4);
        QVERIFY(role(groups, 0, "rulesText").toString().contains("b.example.test https://127.0.0.1:3002"));

        report = vm.ruleLists()->importForwardRules(groupId, "c.example.test http://127.0.0.1:3003");
        QCOMPARE(report.value("shouldClose").toBool(), true);
        QCOMPARE(report.value("errorText").toString(), QString());

        report = vm.ruleLists()->importForwardRules(groupId, "nothing useful");
        QVERIFY(report.value("errorText").toString().startsWith(QStringLiteral("未识别到有效规则。示例：")));
        QCOMPARE(entries->count(), 5);

        vm.ruleLists()->deleteForwardRuleEntry(groupId, role(entries, 0, "id").toString());
        QCOMPARE(entries->count(), 4);
        QVERIFY(!role(groups, 0, "rulesText").toString().contains("app.example.test"));
    }

    void typingWhileRunningChangesTheNextRequest() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.configuration()->setSourceApps(QString());
        vm.ruleLists()->addRule(QStringLiteral("mock"));
        RuleListModel* mocks = model(vm.ruleLists()->rules(QStringLiteral("mock")));
        QVERIFY(mocks->setField(0, "urlContains", "mock.quorvel.test"));
        vm.run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.actions()->isToggling(), kTimeout);
        QVERIFY(vm.run()->isRunning());
        const ProxyServerHandlePtr server = t.serverLog->servers().back();
        const uint16_t port = *vm.run()->activeListenPort();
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
        QCOMPARE(live.listenPort, *vm.run()->activeListenPort());
        QCOMPARE(t.serverLog->count(), size_t(1));
        QVERIFY(mocks->setField(0, "responseBody", "teapot"));
        std::tie(status, body) = requestThroughProxy(port, "http://mock.quorvel.test/ping");
        QCOMPARE(status, 418);
        QCOMPARE(body, QByteArray("teapot"));

        // An edit that fails validation leaves the running rules as they were.
        QVERIFY(mocks->setField(0, "statusCodeText", "999"));
        QCOMPARE(server->liveConfiguration().mockRules.at(0).statusCodeText, std::string("418"));
        QCOMPARE(requestThroughProxy(port, "http://mock.quorvel.test/ping").first, 418);

        vm.run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.actions()->isToggling(), kTimeout);
    }

    // An agent without a session bus: quorvelctl saves, but its announcement reaches nobody. The
    // next keystroke in the panel must not erase what it reported as done.
    void commandLineChangeWithoutAnnouncementSurvivesThePanelsNextEdit() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.ruleLists()->addRule(QStringLiteral("mock"));
        vm.configuration()->flush();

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
        RuleListModel* cors = model(vm.ruleLists()->rules(QStringLiteral("cors")));
        QCOMPARE(cors->count(), 0);  // nothing told the app

        RuleListModel* mocks = model(vm.ruleLists()->rules(QStringLiteral("mock")));
        QVERIFY(mocks->setField(0, "urlContains", "typed.quorvel.test"));
        vm.configuration()->flush();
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
        vm.configuration()->flush();
        QCOMPARE(t.configuration->load().cors.rules.size(), size_t(1));
    }

    void commandLineChangeReachesTheRunningServer() {
        TestServices t;
        ProxyViewModel vm(t.services);
        vm.configuration()->setSourceApps(QString());
        vm.run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.actions()->isToggling(), kTimeout);
        QVERIFY(vm.run()->isRunning());
        const ProxyServerHandlePtr server = t.serverLog->servers().back();

        // What quorvelctl does: save through its own repository, then announce.
        QuorvelConfigurationRepository tool(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter());
        ProxyConfiguration changed = tool.loadConfiguration();
        changed.sourceApps = "";
        changed.mockRules = {mockRule("cli.quorvel.test", "201", "from the tool")};
        vm.configuration()->flush();
        const int saves = t.configuration->saves;
        const auto posted = tool.saveConfiguration(changed, true);
        QVERIFY(posted && posted->posted);

        RuleListModel* mocks = model(vm.ruleLists()->rules(QStringLiteral("mock")));
        QTRY_COMPARE_WITH_TIMEOUT(mocks->count(), 1, kTimeout);
        QCOMPARE(role(mocks, 0, "urlContains").toString(), QStringLiteral("cli.quorvel.test"));
        vm.configuration()->flush();
        QCOMPARE(t.configuration->saves.load(), saves);  // the reload never writes back

        const ProxyConfiguration live = server->liveConfiguration();
        QCOMPARE(live.mockRules.size(), size_t(1));
        QCOMPARE(live.mockRules.at(0).responseBody, std::string("from the tool"));
        const auto [status, body] = requestThroughProxy(*vm.run()->activeListenPort(), "http://cli.quorvel.test/x");
        QCOMPARE(status, 201);
        QCOMPARE(body, QByteArray("from the tool"));

        vm.run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.actions()->isToggling(), kTimeout);
    }

    void upstreamSettingsAreSavedKeptByRuleEditsAndReloaded() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QSignalSpy changed(vm.upstream(), &UpstreamSettingsViewModel::upstreamSettingsChanged);
        vm.upstream()->setAcceptLoopbackCertificates(true);
        QCOMPARE(vm.upstream()->setExplicitUpstreamProxy(QStringLiteral("http://Proxy.Corp:3128/")), QString());
        vm.upstream()->setUpstreamNoProxy(QStringLiteral(".corp, 10.0.0.5"));
        // Refused values name the problem and change nothing; a password is never repeated.
        const QString refused = vm.upstream()->setExplicitUpstreamProxy(QStringLiteral("http://alice:s3cret@proxy:1"));
        QVERIFY(!refused.isEmpty());
        QVERIFY(!refused.contains(QStringLiteral("s3cret")));
        QVERIFY(!vm.upstream()->addUpstreamCAFile(QStringLiteral("/nonexistent/dev-ca.pem")).isEmpty());
        QCOMPARE(vm.upstream()->upstreamProxyURL(), QStringLiteral("http://proxy.corp:3128"));
        QCOMPARE(changed.count(), 3);

        // A rule edit saves the whole configuration: the upstream settings stay as they are.
        vm.ruleLists()->addRule(QStringLiteral("mock"));
        vm.configuration()->flush();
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
        QTRY_COMPARE_WITH_TIMEOUT(vm.upstream()->upstreamProxyMode(), QStringLiteral("none"), kTimeout);
        QCOMPARE(vm.upstream()->acceptLoopbackCertificates(), true);
    }

    void keepAliveSwitchIsSavedAppliedAndFollowsTheCommandLine() {
        TestServices t;
        ProxyViewModel vm(t.services);
        QCOMPARE(vm.configuration()->keepClientConnectionsAlive(), false);
        vm.configuration()->setSourceApps(QString());
        vm.run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.actions()->isToggling(), kTimeout);
        QVERIFY(vm.run()->isRunning());
        const ProxyServerHandlePtr server = t.serverLog->servers().back();

        QSignalSpy changed(vm.configuration(), &ConfigurationSession::keepClientConnectionsAliveChanged);
        vm.configuration()->setKeepClientConnectionsAlive(true);
        QCOMPARE(changed.count(), 1);
        QVERIFY(server->liveConfiguration().keepClientConnectionsAlive);
        vm.configuration()->flush();
        QVERIFY(t.configuration->load().keepClientConnectionsAlive);

        // quorvelctl turns it off again: the switch and the running server follow.
        QuorvelConfigurationRepository tool(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter());
        ProxyConfiguration off = tool.loadConfiguration();
        off.sourceApps = "";
        off.keepClientConnectionsAlive = false;
        const auto posted = tool.saveConfiguration(off, true);
        QVERIFY(posted && posted->posted);
        QTRY_COMPARE_WITH_TIMEOUT(vm.configuration()->keepClientConnectionsAlive(), false, kTimeout);
        QVERIFY(!server->liveConfiguration().keepClientConnectionsAlive);

        vm.run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.actions()->isToggling(), kTimeout);
    }

    // The "网络模拟" section's own view model: its edits are validated, saved and applied to the
    // running server, its switch works in QML, and changes from the command line reach it.
    void networkConditionsAreSavedAppliedAndFollowTheCommandLine() {
        TestServices t;
        ProxyViewModel vm(t.services);
        auto* section = qobject_cast<NetworkConditionsViewModel*>(vm.networkConditionsObject());
        QVERIFY(section);
        QCOMPARE(section->enabled(), false);
        vm.configuration()->setSourceApps(QString());
        vm.run()->startProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.actions()->isToggling(), kTimeout);
        QVERIFY(vm.run()->isRunning());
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
        vm.configuration()->flush();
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

        vm.run()->stopProxy();
        QTRY_VERIFY_WITH_TIMEOUT(!vm.actions()->isToggling(), kTimeout);
    }
};

QObject* makeRuleEditingTests() { return new RuleEditingTests; }

} // namespace quorvel::test

#include "RuleEditingTests.moc"
