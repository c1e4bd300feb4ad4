/*
 * Builds the list models for the header, forwarding, CORS and mock rule lists of a ProxyViewModel,
 * and implements that view model's add, delete and import actions. Each model is a
 * TypedRuleListModel given a field table built from the textField, boolField and idField helpers.
 * Each also gets an Assign callback that writes the edited vector back through
 * owner.assignRuleList for its RuleList. Forwarding groups use a subclass that keeps one nested
 * entries model per group id, created lazily when the rules role is read and re-synced or dropped
 * in afterSync. The action methods build an edit on ProxyConfiguration and hand it to
 * assignRuleList, the same path a model edit takes.
 */
#include "Varnock/App/RuleModels.hpp"

#include <algorithm>

#include "VarnockCore/CORSAndMockRules.hpp"
#include "VarnockCore/ForwardRules.hpp"
#include "VarnockCore/HeaderRules.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {

using RuleList = ProxyViewModel::RuleList;

QString qs(const std::string& text) { return QString::fromStdString(text); }

template <class Rule>
typename TypedRuleListModel<Rule>::Field textField(const char* name, std::string Rule::*member) {
    return {name, [member](const Rule& r) { return QVariant(qs(r.*member)); },
            [member](Rule& r, const QVariant& v) {
                r.*member = v.toString().toStdString();
                return true;
            }};
}

template <class Rule>
typename TypedRuleListModel<Rule>::Field boolField(const char* name, bool Rule::*member) {
    // The setter never rejects; any QVariant is coerced with toBool.
    return {name, [member](const Rule& r) { return QVariant(r.*member); },
            [member](Rule& r, const QVariant& v) {
                r.*member = v.toBool();
                return true;
            }};
}

template <class Rule>
typename TypedRuleListModel<Rule>::Field idField() {
    return {"id", [](const Rule& r) { return QVariant(qs(r.id.string())); }, {}};
}

std::optional<Uuid> parseId(const QString& id) { return Uuid::parse(id.toStdString()); }

// MARK: Header rules

std::vector<TypedRuleListModel<HTTPHeader>::Field> headerFields() {
    using F = TypedRuleListModel<HTTPHeader>::Field;
    // Maps one string member of the nested HeaderMatchRules to a role, reading and writing h.rules
    // rather than the header itself.
    auto condition = [](const char* name, std::string HeaderMatchRules::*member) {
        return F{name, [member](const HTTPHeader& h) { return QVariant(qs(h.rules.*member)); },
                 [member](HTTPHeader& h, const QVariant& v) {
                     h.rules.*member = v.toString().toStdString();
                     return true;
                 }};
    };
    return {
        idField<HTTPHeader>(),
        textField<HTTPHeader>("name", &HTTPHeader::name),
        textField<HTTPHeader>("value", &HTTPHeader::value),
        textField<HTTPHeader>("headersText", &HTTPHeader::headersText),
        F{"stage", [](const HTTPHeader& h) { return QVariant(qs(std::string(rawValue(h.stage)))); },
          [](HTTPHeader& h, const QVariant& v) {
              // An unrecognised stage string makes the setter return false, so setData fails and
              // nothing is assigned.
              const auto stage = headerInjectionStage(v.toString().toStdString());
              if (!stage) return false;
              h.stage = *stage;
              return true;
          }},
        boolField<HTTPHeader>("isEnabled", &HTTPHeader::isEnabled),
        condition("urlContains", &HeaderMatchRules::urlContains),
        condition("methods", &HeaderMatchRules::methods),
        condition("sourceApps", &HeaderMatchRules::sourceApps),
        F{"summary", [](const HTTPHeader& h) { return QVariant(qs(h.rules.summary().value_or(std::string()))); }, {}},
    };
}

// MARK: CORS and mock rules

std::vector<TypedRuleListModel<CORSRule>::Field> corsFields() {
    return {idField<CORSRule>(), textField<CORSRule>("urlContains", &CORSRule::urlContains),
            boolField<CORSRule>("isEnabled", &CORSRule::isEnabled)};
}

std::vector<TypedRuleListModel<MockRule>::Field> mockFields() {
    return {idField<MockRule>(),
            textField<MockRule>("urlContains", &MockRule::urlContains),
            textField<MockRule>("methods", &MockRule::methods),
            textField<MockRule>("statusCodeText", &MockRule::statusCodeText),
            textField<MockRule>("responseBody", &MockRule::responseBody),
            boolField<MockRule>("isEnabled", &MockRule::isEnabled)};
}

// MARK: Forwarding groups and their rows

std::vector<TypedRuleListModel<ForwardRuleEntry>::Field> entryFields() {
    return {idField<ForwardRuleEntry>(),
            textField<ForwardRuleEntry>("matchText", &ForwardRuleEntry::matchText),
            textField<ForwardRuleEntry>("targetURL", &ForwardRuleEntry::targetURL),
            textField<ForwardRuleEntry>("methods", &ForwardRuleEntry::methods),
            textField<ForwardRuleEntry>("excludeFilter", &ForwardRuleEntry::excludeFilter)};
}

// Replaces the group with that id through `edit`; other groups stay as they are.
void editGroup(ProxyViewModel& owner, const Uuid& groupId, const std::function<void(ForwardRuleGroup&)>& edit) {
    // A group id that matches no group still calls assignRuleList with the list unchanged.
    owner.assignRuleList(RuleList::forwardRuleGroups, [&](ProxyConfiguration& lists) {
        for (ForwardRuleGroup& group : lists.forwardRuleGroups)
            if (group.id == groupId) edit(group);
    });
}

class ForwardRuleGroupListModel : public TypedRuleListModel<ForwardRuleGroup> {
public:
    // The model's own Assign replaces the whole forwardRuleGroups vector. groupFields receives
    // this so the rules role can reach entriesModel.
    ForwardRuleGroupListModel(ProxyViewModel& owner, QObject* parent)
        : TypedRuleListModel(groupFields(this),
                             [&owner](std::vector<ForwardRuleGroup> groups) {
                                 owner.assignRuleList(RuleList::forwardRuleGroups, [&](ProxyConfiguration& lists) {
                                     lists.forwardRuleGroups = std::move(groups);
                                 });
                             },
                             parent),
          owner_(owner) {}

    /// The rows of one group as a model of their own; lives as long as the group does.
    RuleListModel* entriesModel(const ForwardRuleGroup& group) const {
        // The id is copied because the lambda below outlives the group reference.
        const Uuid groupId = group.id;
        auto it = entries_.find(groupId);
        // Each group id always yields the same cached pointer, so fieldsDiffer sees the rules role
        // unchanged for a group; its rows are refreshed in afterSync instead.
        if (it != entries_.end()) return it->second;
        ProxyViewModel* owner = &owner_;
        // This model is the Qt parent, so nested models go away with it. const_cast is needed
        // because the method is const, as it is called from data().
        auto* model = new TypedRuleListModel<ForwardRuleEntry>(
            entryFields(),
            [owner, groupId](std::vector<ForwardRuleEntry> entries) {
                // Editing a row writes the row only; the text mirror follows on add/delete/import.
                editGroup(*owner, groupId, [&](ForwardRuleGroup& g) { g.rules = std::move(entries); });
            },
            const_cast<ForwardRuleGroupListModel*>(this));
        // Filled before it is cached, so the first reader sees the group's current rows.
        model->sync(group.rules);
        entries_.emplace(groupId, model);
        return model;
    }

protected:
    // Runs after rows_ is replaced but before the insert, remove, reset or dataChanged signals.
    // Each cached model is re-synced with its group's rows, or dropped if the group is gone.
    void afterSync() override {
        for (auto it = entries_.begin(); it != entries_.end();) {
            const auto group = std::find_if(rows().begin(), rows().end(),
                                            [&](const ForwardRuleGroup& g) { return g.id == it->first; });
            if (group == rows().end()) {
                // Destruction waits until control returns to the event loop instead of happening
                // in the middle of this sync.
                it->second->deleteLater();
                // erase returns the next iterator, which keeps the loop valid while it removes
                // entries.
                it = entries_.erase(it);
            } else {
                it->second->sync(group->rules);
                ++it;
            }
        }
    }

private:
    // Static so it can run in the member-initialiser list; the rules role has no setter and hands
    // QML the nested model as a QObject.
    static std::vector<Field> groupFields(const ForwardRuleGroupListModel* self) {
        return {idField<ForwardRuleGroup>(),
                textField<ForwardRuleGroup>("name", &ForwardRuleGroup::name),
                textField<ForwardRuleGroup>("rulesText", &ForwardRuleGroup::rulesText),
                boolField<ForwardRuleGroup>("isEnabled", &ForwardRuleGroup::isEnabled),
                Field{"rules",
                      [self](const ForwardRuleGroup& g) { return QVariant::fromValue<QObject*>(self->entriesModel(g)); },
                      {}}};
    }

    ProxyViewModel& owner_;
    // Mutable because entriesModel, a const method, fills it on first read.
    mutable std::map<Uuid, TypedRuleListModel<ForwardRuleEntry>*> entries_;
};

// All four models are parented to the owner and never replaced, so model() returns stable
// pointers.
class StandardRuleModels : public RuleModels {
public:
    explicit StandardRuleModels(ProxyViewModel& owner)
        : header_(new TypedRuleListModel<HTTPHeader>(
              headerFields(),
              [&owner](std::vector<HTTPHeader> rules) {
                  owner.assignRuleList(RuleList::headerRules,
                                       [&](ProxyConfiguration& l) { l.additionalHeaders = std::move(rules); });
              },
              &owner)),
          forward_(new ForwardRuleGroupListModel(owner, &owner)),
          cors_(new TypedRuleListModel<CORSRule>(
              corsFields(),
              [&owner](std::vector<CORSRule> rules) {
                  owner.assignRuleList(RuleList::corsRules, [&](ProxyConfiguration& l) { l.cors.rules = std::move(rules); });
              },
              &owner)),
          mock_(new TypedRuleListModel<MockRule>(
              mockFields(),
              [&owner](std::vector<MockRule> rules) {
                  owner.assignRuleList(RuleList::mockRules, [&](ProxyConfiguration& l) { l.mockRules = std::move(rules); });
              },
              &owner)) {}

    // sourceApps has no model here, so it gives null like an unlisted value.
    RuleListModel* model(RuleList which) const override {
        switch (which) {
        case RuleList::headerRules: return header_;
        case RuleList::forwardRuleGroups: return forward_;
        case RuleList::corsRules: return cors_;
        case RuleList::mockRules: return mock_;
        case RuleList::sourceApps: return nullptr;
        }
        return nullptr;
    }

    void sync(RuleList which, const ProxyConfiguration& lists) override {
        switch (which) {
        case RuleList::headerRules: header_->sync(lists.additionalHeaders); break;
        case RuleList::forwardRuleGroups: forward_->sync(lists.forwardRuleGroups); break;
        case RuleList::corsRules: cors_->sync(lists.cors.rules); break;
        case RuleList::mockRules: mock_->sync(lists.mockRules); break;
        // sourceApps is left to other code; nothing is synced for it.
        case RuleList::sourceApps: break;
        }
    }

private:
    TypedRuleListModel<HTTPHeader>* header_;
    ForwardRuleGroupListModel* forward_;
    TypedRuleListModel<CORSRule>* cors_;
    TypedRuleListModel<MockRule>* mock_;
};

template <class Rule>
void removeId(std::vector<Rule>& rules, const std::optional<Uuid>& id) {
    // An empty id removes nothing; otherwise every rule with that id is erased.
    if (!id) return;
    std::erase_if(rules, [&](const Rule& rule) { return rule.id == *id; });
}

} // namespace

std::unique_ptr<RuleModels> createRuleModels(ProxyViewModel& owner) {
    return std::make_unique<StandardRuleModels>(owner);
}

// MARK: - Adding and deleting

void ProxyViewModel::addHeaderRule() {
    // New header rules start with empty name and value, the request stage, enabled, and no match
    // conditions.
    HTTPHeader rule(Uuid::random(), "", "", std::nullopt, HeaderInjectionStage::request, true, HeaderMatchRules{});
    assignRuleList(RuleList::headerRules, [&](ProxyConfiguration& l) { l.additionalHeaders.push_back(rule); });
}

void ProxyViewModel::deleteHeaderRule(const QString& id) {
    // An unparsable id leaves the list as it is, but assignRuleList is still called.
    assignRuleList(RuleList::headerRules, [&](ProxyConfiguration& l) { removeId(l.additionalHeaders, parseId(id)); });
}

void ProxyViewModel::clearHeaderRuleConditions(const QString& id) {
    const std::optional<Uuid> ruleId = parseId(id);
    assignRuleList(RuleList::headerRules, [&](ProxyConfiguration& l) {
        // An unparsable id matches no rule, so the conditions of all rules stay as they are.
        for (HTTPHeader& rule : l.additionalHeaders)
            if (ruleId && rule.id == *ruleId) rule.rules = HeaderMatchRules{};
    });
}

void ProxyViewModel::addForwardRuleGroup() {
    // Named after the count, not a running number: deleted groups free their numbers.
    const std::string name = "转发规则 " + std::to_string(lists_.forwardRuleGroups.size() + 1);
    // A new group starts enabled with one default entry and an empty rulesText.
    ForwardRuleGroup group(Uuid::random(), name, "", std::vector<ForwardRuleEntry>{ForwardRuleEntry()}, true);
    assignRuleList(RuleList::forwardRuleGroups, [&](ProxyConfiguration& l) { l.forwardRuleGroups.push_back(group); });
}

void ProxyViewModel::deleteForwardRuleGroup(const QString& id) {
    assignRuleList(RuleList::forwardRuleGroups,
                   [&](ProxyConfiguration& l) { removeId(l.forwardRuleGroups, parseId(id)); });
}

void ProxyViewModel::addForwardRuleEntry(const QString& groupId) {
    const std::optional<Uuid> id = parseId(groupId);
    // Only an unparsable group id returns; a well-formed unknown id still reaches editGroup.
    if (!id) return;
    editGroup(*this, *id, [](ForwardRuleGroup& group) {
        group.rules.push_back(ForwardRuleEntry());
        // Rebuilding rulesText here keeps the text mirror in step with the added row.
        group.rulesText = group.normalizedRulesText();
    });
}

void ProxyViewModel::deleteForwardRuleEntry(const QString& groupId, const QString& entryId) {
    const std::optional<Uuid> id = parseId(groupId);
    if (!id) return;
    const std::optional<Uuid> entry = parseId(entryId);
    editGroup(*this, *id, [&](ForwardRuleGroup& group) {
        // An unparsable entry id removes nothing, yet the text mirror is still rebuilt.
        removeId(group.rules, entry);
        group.rulesText = group.normalizedRulesText();
    });
}

QVariantMap ProxyViewModel::importForwardRules(const QString& groupId, const QString& text) {
    QVariantMap report{{"importedCount", 0}, {"skippedLineNumbers", QVariantList()}, {"errorText", QString()},
                       {"shouldClose", false}, {"clearText", false}};
    const std::optional<Uuid> id = parseId(groupId);
    const ForwardRuleImportResult result = ForwardRuleEntry::importResult(text.toStdString());
    // The check reads lists_ before any write, so an unknown group returns the error report with
    // nothing changed.
    const bool groupExists = id && std::any_of(lists_.forwardRuleGroups.begin(), lists_.forwardRuleGroups.end(),
                                               [&](const ForwardRuleGroup& g) { return g.id == *id; });
    if (result.entries.empty() || !groupExists) {
        report["errorText"] = QStringLiteral("未识别到有效规则。示例：api.example.com http://127.0.0.1:3000 "
                                             "method://GET excludeFilter://skip");
        return report;
    }
    // Two writes, as the import window makes them: the rows, then the text mirror.
    editGroup(*this, *id, [&](ForwardRuleGroup& group) {
        group.rules.insert(group.rules.end(), result.entries.begin(), result.entries.end());
    });
    editGroup(*this, *id, [](ForwardRuleGroup& group) { group.rulesText = group.normalizedRulesText(); });

    QVariantList skipped;
    QStringList numbers;
    // Each skipped line number goes both into the report list and into the text joined for the
    // message.
    for (int line : result.skippedLineNumbers) {
        skipped.append(line);
        numbers.append(QString::number(line));
    }
    report["importedCount"] = int(result.entries.size());
    report["skippedLineNumbers"] = skipped;
    // No skipped lines means shouldClose is set; otherwise clearText is set and errorText gives
    // the counts.
    if (result.skippedCount() < 1) {
        report["shouldClose"] = true;
    } else {
        report["clearText"] = true;
        report["errorText"] = QStringLiteral("已导入 %1 条，跳过第 %2 行无效内容。")
                                  .arg(result.entries.size())
                                  .arg(numbers.join(QStringLiteral("、")));
    }
    return report;
}

void ProxyViewModel::addCORSRule() {
    // New CORS rules are enabled with an empty urlContains and a fresh random id.
    CORSRule rule;
    rule.id = Uuid::random();
    rule.urlContains = "";
    rule.isEnabled = true;
    assignRuleList(RuleList::corsRules, [&](ProxyConfiguration& l) { l.cors.rules.push_back(rule); });
}

void ProxyViewModel::deleteCORSRule(const QString& id) {
    assignRuleList(RuleList::corsRules, [&](ProxyConfiguration& l) { removeId(l.cors.rules, parseId(id)); });
}

void ProxyViewModel::addMockRule() {
    MockRule rule;
    rule.id = Uuid::random();
    rule.urlContains = "";
    rule.methods = "";
    // New mock rules default to status text "200" and a small JSON body, enabled, with no URL or
    // method filter.
    rule.statusCodeText = "200";
    rule.responseBody = "{\n  \"ok\": true\n}";
    rule.isEnabled = true;
    assignRuleList(RuleList::mockRules, [&](ProxyConfiguration& l) { l.mockRules.push_back(rule); });
}

void ProxyViewModel::deleteMockRule(const QString& id) {
    // An unparsable id leaves mockRules unchanged, but assignRuleList still runs.
    assignRuleList(RuleList::mockRules, [&](ProxyConfiguration& l) { removeId(l.mockRules, parseId(id)); });
}

} // namespace quorvel
