#pragma once

// The rule kinds the panel edits, in tab order. A kind is one entry of ruleKinds(): its key, what
// the panel shows for it (tab, section texts, the QML row component), its list model and how a row
// is added and deleted. Adding a kind is one entry here, its model fields and its row QML.

#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

#include "Varnock/App/RuleListModels.hpp"
#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

using RuleListEdit = std::function<void(ProxyConfiguration&)>;
/// Applies an edit to the kind's list, then the owner publishes, saves and applies it.
using AssignRuleList = std::function<void(const RuleListEdit&)>;

struct RuleKind {
    /// "forwarding", "headers", …: the tab's value, the section's name and the argument of rules(kind).
    QString key;
    /// For the panel: tabTitle, symbol, title, showTitle, descriptions, runningLine, addTitle,
    /// emptyTitle, emptyHint, row (the QML component of one row).
    QVariantMap panel;
    /// The model over the kind's list; its edits go through `assign`.
    std::function<RuleListModel*(AssignRuleList assign, QObject* parent)> makeModel;
    /// Mirrors the kind's list of `lists` into its model.
    std::function<void(RuleListModel& model, const ProxyConfiguration& lists)> sync;
    /// Appends a new row with the kind's defaults.
    std::function<void(ProxyConfiguration& lists)> addRow;
    /// Removes the row with that id (nothing when no row has it).
    std::function<void(ProxyConfiguration& lists, const Uuid& id)> deleteRow;
};

/// Every kind, in tab order.
const std::vector<RuleKind>& ruleKinds();
/// The kind with that key, or null.
const RuleKind* ruleKindNamed(const QString& key);

/// Edits the forwarding group with that id; other groups stay as they are.
void editForwardRuleGroup(ProxyConfiguration& lists, const Uuid& groupId,
                          const std::function<void(ForwardRuleGroup&)>& edit);

} // namespace quorvel
