#pragma once

// RuleListsViewModel — the panel's rule lists, one per registered kind (RuleKinds.hpp).
//
// QML surface (the controller's `ruleLists`):
//   kinds                            CONSTANT: per kind, in tab order, a map of key, tabTitle,
//                                    symbol, title, showTitle, descriptions, runningLine, addTitle,
//                                    emptyTitle, emptyHint, row (the QML row component)
//   rules(kind)                      the kind's list model ("forwarding", "headers", "cors", "mock")
//   addRule(kind), deleteRule(kind, id)
//   clearHeaderRuleConditions(id)
//   addForwardRuleEntry(groupId), deleteForwardRuleEntry(groupId, entryId)
//   importForwardRules(groupId, text) -> { importedCount: int, skippedLineNumbers: [int],
//                                          errorText: string ("" when none),
//                                          shouldClose: bool, clearText: bool }
//
//   Every model has `count`, `indexOfId(id)`, `get(row)` (all roles as a map) and
//   `setField(row, roleName, value)`. Writing a role (`model.name = text` in a delegate, or
//   setField) assigns the whole list once: the configuration is saved and, while running, applied.
//   Roles, named after the members of the rule records:
//     headers:     id, name, value, headersText, stage ("request" | "response"), isEnabled,
//                  urlContains, methods, sourceApps (the three match conditions of `rules`),
//                  summary (read-only: the conditions in one line, "" when none)
//     forwarding:  id, name, rulesText, isEnabled,
//                  rules (read-only: the group's rows as a model of its own, roles
//                  id, matchText, targetURL, methods, excludeFilter; writing a row role
//                  edits that entry only)
//     cors:        id, urlContains, isEnabled
//     mock:        id, urlContains, methods, statusCodeText, responseBody, isEnabled
//     local:       id, urlContains, path, methods, excludeFilter, isEnabled
//   chooseFile(current), chooseFolder(current) -> the absolute path picked in the system's
//                                    dialog (starting beside `current`), "" when cancelled

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <vector>

#include "Varnock/App/RuleKinds.hpp"

namespace quorvel {

class RuleListsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList kinds READ kinds CONSTANT)
public:
    /// `lists` is the edited configuration of the owner; `edited` saves and applies it.
    RuleListsViewModel(ProxyConfiguration& lists, std::function<void()> edited, QObject* parent = nullptr);

    QVariantList kinds() const;
    /// The model of a kind; null for an unknown kind.
    RuleListModel* model(const QString& kind) const;
    Q_INVOKABLE QObject* rules(const QString& kind) const { return model(kind); }
    Q_INVOKABLE void addRule(const QString& kind);
    Q_INVOKABLE void deleteRule(const QString& kind, const QString& id);

    Q_INVOKABLE void clearHeaderRuleConditions(const QString& id);
    Q_INVOKABLE void addForwardRuleEntry(const QString& groupId);
    Q_INVOKABLE void deleteForwardRuleEntry(const QString& groupId, const QString& entryId);
    Q_INVOKABLE QVariantMap importForwardRules(const QString& groupId, const QString& text);
    /// The local file rows' pickers (modal).
    Q_INVOKABLE QString chooseFile(const QString& current) const;
    Q_INVOKABLE QString chooseFolder(const QString& current) const;

    /// Replaces one kind's list: edits the lists, refreshes its model, publishes it, then saves
    /// and applies.
    void assign(const QString& kind, const RuleListEdit& edit);
    /// Mirrors every list into its model without saving (a reload or a merged save).
    void syncAll();

signals:
    void rulesChanged(const QString& kind);

private:
    void publish(size_t index);

    ProxyConfiguration& lists_;
    std::function<void()> edited_;
    /// One per entry of ruleKinds(), in the same order.
    std::vector<RuleListModel*> models_;
};

} // namespace quorvel
