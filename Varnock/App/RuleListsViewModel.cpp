/*
 * Builds one list model per rule kind and sends every edit through assign. assign runs the edit on
 * the shared configuration, re-syncs that kind's model, emits rulesChanged and then calls the
 * owner's edited_ callback. models_ runs parallel to ruleKinds(), so lookups by position depend on
 * both having the same order. The header and forwarding helpers write their edits as lambdas over
 * ProxyConfiguration. The pickers only work out a start folder before opening a modal Qt dialog.
 */
#include "Varnock/App/RuleListsViewModel.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

#include "VarnockCore/ForwardRules.hpp"
#include "VarnockCore/HeaderRules.hpp"

namespace quorvel {

namespace {

// An unparsable string gives an empty optional; callers either return early or let it match no
// rule.
std::optional<Uuid> parseId(const QString& id) { return Uuid::parse(id.toStdString()); }

const QString kForwarding = QStringLiteral("forwarding");
const QString kHeaders = QStringLiteral("headers");

} // namespace

RuleListsViewModel::RuleListsViewModel(ProxyConfiguration& lists, std::function<void()> edited, QObject* parent)
    : QObject(parent), lists_(lists), edited_(std::move(edited)) {
    // models_ is filled in ruleKinds() order, so position i in models_ belongs to ruleKinds()[i]
    // in model() and publish().
    for (const RuleKind& kind : ruleKinds()) {
        const QString key = kind.key;
        // The key is captured by value, so each model's callback keeps calling assign with its own
        // kind after the loop ends.
        models_.push_back(kind.makeModel([this, key](const RuleListEdit& edit) { assign(key, edit); }, this));
        // The first fill only mirrors lists_; it emits no rulesChanged and does not call edited_.
        kind.sync(*models_.back(), lists_);
    }
}

QVariantList RuleListsViewModel::kinds() const {
    QVariantList kinds;
    for (const RuleKind& kind : ruleKinds()) kinds.append(kind.panel);
    return kinds;
}

RuleListModel* RuleListsViewModel::model(const QString& kind) const {
    // Walks both vectors by the same index, which is correct only because the constructor pushed
    // one model per kind in order.
    for (size_t i = 0; i < models_.size(); ++i)
        if (ruleKinds()[i].key == kind) return models_[i];
    return nullptr;
}

void RuleListsViewModel::assign(const QString& kind, const RuleListEdit& edit) {
    const auto& kinds = ruleKinds();
    const auto it = std::find_if(kinds.begin(), kinds.end(), [&](const RuleKind& k) { return k.key == kind; });
    // An unknown kind ends here, before the edit runs, so nothing changes and edited_ is not
    // called.
    if (it == kinds.end()) return;
    edit(lists_);
    // The model is re-synced and the signal emitted before edited_ runs, so views already show the
    // edit when it is saved.
    publish(size_t(it - kinds.begin()));
    edited_();
}

void RuleListsViewModel::publish(size_t index) {
    ruleKinds()[index].sync(*models_[index], lists_);
    emit rulesChanged(ruleKinds()[index].key);
}

void RuleListsViewModel::syncAll() {
    // Unlike assign, this never calls edited_; it only refreshes models and emits rulesChanged for
    // every kind.
    for (size_t i = 0; i < models_.size(); ++i) publish(i);
}

void RuleListsViewModel::addRule(const QString& kind) {
    // The kind's addRow is itself the edit; an unknown kind is ignored.
    if (const RuleKind* k = ruleKindNamed(kind)) assign(kind, k->addRow);
}

void RuleListsViewModel::deleteRule(const QString& kind, const QString& id) {
    const RuleKind* k = ruleKindNamed(kind);
    if (!k) return;
    // An unparsable id still goes through assign with an edit that does nothing, so the model is
    // re-synced and edited_ runs.
    const std::optional<Uuid> ruleId = parseId(id);
    // An unknown id still publishes and saves, as the delete buttons always did.
    assign(kind, [&](ProxyConfiguration& lists) {
        if (ruleId) k->deleteRow(lists, *ruleId);
    });
}

// MARK: - Header rules

void RuleListsViewModel::clearHeaderRuleConditions(const QString& id) {
    // Here too, an unparsable or unmatched id still triggers assign with the list unchanged.
    const std::optional<Uuid> ruleId = parseId(id);
    assign(kHeaders, [&](ProxyConfiguration& l) {
        for (HTTPHeader& rule : l.additionalHeaders)
            if (ruleId && rule.id == *ruleId) rule.rules = HeaderMatchRules{};
    });
}

// MARK: - Forwarding entries

void RuleListsViewModel::addForwardRuleEntry(const QString& groupId) {
    const std::optional<Uuid> id = parseId(groupId);
    // Only an unparsable group id returns early; a well-formed id that names no group still goes
    // through assign.
    if (!id) return;
    assign(kForwarding, [&](ProxyConfiguration& l) {
        editForwardRuleGroup(l, *id, [](ForwardRuleGroup& group) {
            group.rules.push_back(ForwardRuleEntry());
            // rulesText is rebuilt after the push, so the text mirror includes the new default
            // row.
            group.rulesText = group.normalizedRulesText();
        });
    });
}

void RuleListsViewModel::deleteForwardRuleEntry(const QString& groupId, const QString& entryId) {
    const std::optional<Uuid> id = parseId(groupId);
    if (!id) return;
    const std::optional<Uuid> entry = parseId(entryId);
    assign(kForwarding, [&](ProxyConfiguration& l) {
        editForwardRuleGroup(l, *id, [&](ForwardRuleGroup& group) {
            // An unparsable entry id removes nothing, but the text mirror is still rebuilt from
            // the existing rows.
            if (entry) std::erase_if(group.rules, [&](const ForwardRuleEntry& e) { return e.id == *entry; });
            group.rulesText = group.normalizedRulesText();
        });
    });
}

QVariantMap RuleListsViewModel::importForwardRules(const QString& groupId, const QString& text) {
    // Every key is present from the start, so QML can read each field even on the error path.
    QVariantMap report{{"importedCount", 0}, {"skippedLineNumbers", QVariantList()}, {"errorText", QString()},
                       {"shouldClose", false}, {"clearText", false}};
    const std::optional<Uuid> id = parseId(groupId);
    const ForwardRuleImportResult result = ForwardRuleEntry::importResult(text.toStdString());
    const bool groupExists = id && std::any_of(lists_.forwardRuleGroups.begin(), lists_.forwardRuleGroups.end(),
                                               [&](const ForwardRuleGroup& g) { return g.id == *id; });
    // No usable entries and an unknown group give the same error text, and nothing is written.
    if (result.entries.empty() || !groupExists) {
        report["errorText"] = QStringLiteral("未识别到有效规则。示例：api.example.com http://127.0.0.1:3000 "
                                             "method://GET excludeFilter://skip");
        return report;
    }
    // Two writes, as the import window makes them: the rows, then the text mirror.
    assign(kForwarding, [&](ProxyConfiguration& l) {
        editForwardRuleGroup(l, *id, [&](ForwardRuleGroup& group) {
            group.rules.insert(group.rules.end(), result.entries.begin(), result.entries.end());
        });
    });
    assign(kForwarding, [&](ProxyConfiguration& l) {
        editForwardRuleGroup(l, *id, [](ForwardRuleGroup& group) { group.rulesText = group.normalizedRulesText(); });
    });

    QVariantList skipped;
    QStringList numbers;
    for (int line : result.skippedLineNumbers) {
        skipped.append(line);
        numbers.append(QString::number(line));
    }
    report["importedCount"] = int(result.entries.size());
    report["skippedLineNumbers"] = skipped;
    // With nothing skipped the window may close and errorText stays empty; otherwise the text is
    // cleared and the message gives both counts.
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

namespace {

// Where a picker opens: the current path's folder when it has one, else the home folder.
QString pickerStart(const QString& current) {
    const QFileInfo info(current.trimmed());
    // A blank or relative path opens at home, e.g. "notes.txt" leads to QDir::homePath().
    if (current.trimmed().isEmpty() || !info.isAbsolute()) return QDir::homePath();
    // An existing folder "/srv/site" opens itself. A file or a missing path like
    // "/srv/site/a.json" opens its parent "/srv/site", because isDir is false for missing paths.
    return info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

} // namespace

QString RuleListsViewModel::chooseFile(const QString& current) const {
    // No parent window is given; Qt returns an empty string when the dialog is cancelled.
    return QFileDialog::getOpenFileName(nullptr, QStringLiteral("选择本地文件"), pickerStart(current));
}

QString RuleListsViewModel::chooseFolder(const QString& current) const {
    return QFileDialog::getExistingDirectory(nullptr, QStringLiteral("选择本地文件夹"), pickerStart(current));
}

} // namespace quorvel
