// Stand-in until the rule records land in the core: empty models with the final role names.
#include "Varnock/App/RuleModels.hpp"

namespace quorvel {

namespace {

// A list model that always reports zero rows and no data, yet publishes role names so views can
// bind to them. The role at position i of the given list gets the id Qt::UserRole + i.
class PendingModel : public RuleListModel {
public:
    PendingModel(QList<QByteArray> roles, QObject* parent) : RuleListModel(parent), roles_(std::move(roles)) {}
    int rowCount(const QModelIndex& = {}) const override { return 0; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
    QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        // For the CORS list {"id", "urlContains", "isEnabled"}, this gives UserRole → "id",
        // UserRole + 1 → "urlContains" and UserRole + 2 → "isEnabled".
        for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + i, roles_[i]);
        return names;
    }

protected:
    // With no rows, every row's id is an empty string.
    QString idAt(int) const override { return {}; }

private:
    QList<QByteArray> roles_;
};

class PendingRuleModels : public RuleModels {
public:
    explicit PendingRuleModels(QObject* parent)
        : header_({"id", "name", "value", "headersText", "stage", "isEnabled", "urlContains", "methods",
                   "sourceApps", "summary"},
                  parent),
          forward_({"id", "name", "rulesText", "isEnabled", "rules"}, parent),
          cors_({"id", "urlContains", "isEnabled"}, parent),
          mock_({"id", "urlContains", "methods", "statusCodeText", "responseBody", "isEnabled"}, parent) {}
    // The const_cast lets a const method hand out the mutable pointer that the interface returns.
    // sourceApps has no model, as the interface documents. The return after the switch covers
    // values outside the listed enumerators.
    RuleListModel* model(ProxyViewModel::RuleList which) const override {
        switch (which) {
        case ProxyViewModel::RuleList::headerRules: return const_cast<PendingModel*>(&header_);
        case ProxyViewModel::RuleList::forwardRuleGroups: return const_cast<PendingModel*>(&forward_);
        case ProxyViewModel::RuleList::corsRules: return const_cast<PendingModel*>(&cors_);
        case ProxyViewModel::RuleList::mockRules: return const_cast<PendingModel*>(&mock_);
        case ProxyViewModel::RuleList::sourceApps: return nullptr;
        }
        return nullptr;
    }
    // The configuration is ignored, so the four models stay empty whatever the controller holds.
    void sync(ProxyViewModel::RuleList, const ProxyConfiguration&) override {}

private:
    PendingModel header_, forward_, cors_, mock_;
};

} // namespace

std::unique_ptr<RuleModels> createRuleModels(ProxyViewModel& owner) {
    // The owner becomes the QObject parent handed to each of the four models.
    return std::make_unique<PendingRuleModels>(&owner);
}

// These controller edit operations have empty bodies here, so calling them leaves every list
// unchanged.
void ProxyViewModel::addHeaderRule() {}
void ProxyViewModel::deleteHeaderRule(const QString&) {}
void ProxyViewModel::clearHeaderRuleConditions(const QString&) {}
void ProxyViewModel::addForwardRuleGroup() {}
void ProxyViewModel::deleteForwardRuleGroup(const QString&) {}
void ProxyViewModel::addForwardRuleEntry(const QString&) {}
void ProxyViewModel::deleteForwardRuleEntry(const QString&, const QString&) {}
QVariantMap ProxyViewModel::importForwardRules(const QString&, const QString&) {
    // Whatever text and mode are given, the result reports zero imported, no skipped lines, empty
    // error text, and false for both shouldClose and clearText.
    return {{"importedCount", 0}, {"skippedLineNumbers", QVariantList()}, {"errorText", QString()},
            {"shouldClose", false}, {"clearText", false}};
}
void ProxyViewModel::addCORSRule() {}
void ProxyViewModel::deleteCORSRule(const QString&) {}
void ProxyViewModel::addMockRule() {}
void ProxyViewModel::deleteMockRule(const QString&) {}

} // namespace quorvel
