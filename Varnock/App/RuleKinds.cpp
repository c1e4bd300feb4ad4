/*
 * Registers the rule kinds the panel shows. Each kind bundles its panel texts, a factory for its
 * list model, a sync from the configuration into that model, and add and delete operations on the
 * configuration. A list model is driven by named fields, each a getter into a QVariant plus an
 * optional setter. A missing setter makes the field read-only. Edits made through a model replace
 * the whole list inside an AssignRuleList callback. Forwarding groups use a subclass that keeps
 * one child model per group for its rows, creating it on first use and dropping or resyncing it
 * after each sync of the group list.
 */
#include "Varnock/App/RuleKinds.hpp"

#include <algorithm>
#include <type_traits>

#include "VarnockCore/CORSAndMockRules.hpp"
#include "VarnockCore/ForwardRules.hpp"
#include "VarnockCore/HeaderRules.hpp"
#include "VarnockCore/LocalFileRules.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The member pointer is captured by value, so one helper serves any string member; the setter
// always accepts and stores the value's UTF-8 text.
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
    // The setter coerces any QVariant with toBool and never rejects it.
    return {name, [member](const Rule& r) { return QVariant(r.*member); },
            [member](Rule& r, const QVariant& v) {
                r.*member = v.toBool();
                return true;
            }};
}

// Read-only: the empty setter slot leaves no way to change a row's id from the model.
template <class Rule>
typename TypedRuleListModel<Rule>::Field idField() {
    return {"id", [](const Rule& r) { return QVariant(qs(r.id.string())); }, {}};
}

// MARK: Header rules

std::vector<TypedRuleListModel<HTTPHeader>::Field> headerFields() {
    using F = TypedRuleListModel<HTTPHeader>::Field;
    // Like textField, but reaches one level down into the rule's HeaderMatchRules member.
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
              // Unrecognised stage text returns false and leaves the rule's stage as it was.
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

std::vector<TypedRuleListModel<LocalFileRule>::Field> localFileFields() {
    return {idField<LocalFileRule>(),
            textField<LocalFileRule>("urlContains", &LocalFileRule::urlContains),
            textField<LocalFileRule>("path", &LocalFileRule::path),
            textField<LocalFileRule>("methods", &LocalFileRule::methods),
            textField<LocalFileRule>("excludeFilter", &LocalFileRule::excludeFilter),
            boolField<LocalFileRule>("isEnabled", &LocalFileRule::isEnabled)};
}

// MARK: Forwarding groups and their rows

std::vector<TypedRuleListModel<ForwardRuleEntry>::Field> entryFields() {
    // Entry rows have no isEnabled field, so a row is switched only through its group.
    return {idField<ForwardRuleEntry>(),
            textField<ForwardRuleEntry>("matchText", &ForwardRuleEntry::matchText),
            textField<ForwardRuleEntry>("targetURL", &ForwardRuleEntry::targetURL),
            textField<ForwardRuleEntry>("methods", &ForwardRuleEntry::methods),
            textField<ForwardRuleEntry>("excludeFilter", &ForwardRuleEntry::excludeFilter)};
}

class ForwardRuleGroupListModel : public TypedRuleListModel<ForwardRuleGroup> {
public:
    // The base is built with assign copied into its setter lambda before the member initializer
    // moves assign into assign_; the base initializer runs first, so both copies are valid.
    // groupFields receives this before construction ends, but the pointer is only used when the
    // "rules" getter runs later.
    ForwardRuleGroupListModel(AssignRuleList assign, QObject* parent)
        : TypedRuleListModel(groupFields(this),
                             [assign](std::vector<ForwardRuleGroup> groups) {
                                 assign([&](ProxyConfiguration& lists) { lists.forwardRuleGroups = std::move(groups); });
                             },
                             parent),
          assign_(std::move(assign)) {}

    /// The rows of one group as a model of their own; lives as long as the group does.
    RuleListModel* entriesModel(const ForwardRuleGroup& group) const {
        // Child models are cached by group id, so repeated reads of a group's "rules" field return
        // the same object.
        const Uuid groupId = group.id;
        auto it = entries_.find(groupId);
        if (it != entries_.end()) return it->second;
        // The child is parented to this group model, so Qt deletes it with the group model if
        // afterSync has not removed it first.
        auto* model = new TypedRuleListModel<ForwardRuleEntry>(
            entryFields(),
            [assign = assign_, groupId](std::vector<ForwardRuleEntry> entries) {
                // Editing a row writes the row only; the text mirror follows on add/delete/import.
                assign([&](ProxyConfiguration& lists) {
                    // Only the group with the matching id is rewritten. If that group has been
                    // deleted meanwhile, the edit does nothing.
                    editForwardRuleGroup(lists, groupId, [&](ForwardRuleGroup& g) { g.rules = std::move(entries); });
                });
            },
            const_cast<ForwardRuleGroupListModel*>(this));
        // Filled right away, because later updates reach the child only through afterSync.
        model->sync(group.rules);
        entries_.emplace(groupId, model);
        return model;
    }

protected:
    // Runs after the group rows change: children of groups that are gone are removed, and the
    // others are resynced with their group's current rows.
    void afterSync() override {
        for (auto it = entries_.begin(); it != entries_.end();) {
            const auto group = std::find_if(rows().begin(), rows().end(),
                                            [&](const ForwardRuleGroup& g) { return g.id == it->first; });
            if (group == rows().end()) {
                // Deletion is deferred to the event loop rather than done at once, so an object
                // still referenced during the current event is not freed under it.
                it->second->deleteLater();
                it = entries_.erase(it);
            } else {
                it->second->sync(group->rules);
                ++it;
            }
        }
    }

private:
    // The "rules" field hands out the group's child model as a QObject* and has no setter; rows
    // are edited through that child.
    static std::vector<Field> groupFields(const ForwardRuleGroupListModel* self) {
        return {idField<ForwardRuleGroup>(),
                textField<ForwardRuleGroup>("name", &ForwardRuleGroup::name),
                textField<ForwardRuleGroup>("rulesText", &ForwardRuleGroup::rulesText),
                boolField<ForwardRuleGroup>("isEnabled", &ForwardRuleGroup::isEnabled),
                Field{"rules",
                      [self](const ForwardRuleGroup& g) { return QVariant::fromValue<QObject*>(self->entriesModel(g)); },
                      {}}};
    }

    AssignRuleList assign_;
    // Mutable because the const getter entriesModel creates and caches models on demand.
    mutable std::map<Uuid, TypedRuleListModel<ForwardRuleEntry>*> entries_;
};

// MARK: New rows

ForwardRuleGroup newForwardRuleGroup(const ProxyConfiguration& lists) {
    // Named after the count, not a running number: deleted groups free their numbers.
    const std::string name = "转发规则 " + std::to_string(lists.forwardRuleGroups.size() + 1);
    // addRow evaluates this before push_back, so the size is the count before adding: with 2
    // groups the new one is named "转发规则 3". A new group starts enabled with one empty entry.
    return ForwardRuleGroup(Uuid::random(), name, "", std::vector<ForwardRuleEntry>{ForwardRuleEntry()}, true);
}

HTTPHeader newHeaderRule(const ProxyConfiguration&) {
    // A new header rule injects at the request stage, is enabled, and has empty match rules.
    return HTTPHeader(Uuid::random(), "", "", std::nullopt, HeaderInjectionStage::request, true, HeaderMatchRules{});
}

CORSRule newCORSRule(const ProxyConfiguration&) {
    CORSRule rule;
    rule.id = Uuid::random();
    rule.urlContains = "";
    rule.isEnabled = true;
    return rule;
}

MockRule newMockRule(const ProxyConfiguration&) {
    MockRule rule;
    rule.id = Uuid::random();
    rule.urlContains = "";
    rule.methods = "";
    // A new mock answers status 200 with a small JSON body, so it returns something sensible
    // before it is edited.
    rule.statusCodeText = "200";
    rule.responseBody = "{\n  \"ok\": true\n}";
    rule.isEnabled = true;
    return rule;
}

LocalFileRule newLocalFileRule(const ProxyConfiguration&) {
    LocalFileRule rule;
    rule.id = Uuid::random();
    rule.isEnabled = true;
    return rule;
}

// MARK: The registration

/// What the panel shows for a kind.
struct PanelTexts {
    const char* tabTitle;
    const char* symbol;
    const char* title;
    bool showTitle;
    QStringList descriptions;
    const char* runningLine;
    const char* addTitle;
    const char* emptyTitle;
    const char* emptyHint;
    /// The QML component of one row.
    const char* row;

    // The map keys are the names the panel reads; ruleKind adds "key" to this map afterwards.
    QVariantMap map() const {
        return {{"tabTitle", QString::fromUtf8(tabTitle)},   {"symbol", QString::fromUtf8(symbol)},
                {"title", QString::fromUtf8(title)},         {"showTitle", showTitle},
                {"descriptions", descriptions},              {"runningLine", QString::fromUtf8(runningLine)},
                {"addTitle", QString::fromUtf8(addTitle)},   {"emptyTitle", QString::fromUtf8(emptyTitle)},
                {"emptyHint", QString::fromUtf8(emptyHint)}, {"row", QString::fromUtf8(row)}};
    }
};

// Setting any row replaces the kind's whole list with the model's rows inside one assign call.
template <class Rule>
RuleListModel* plainModel(std::vector<typename TypedRuleListModel<Rule>::Field> (*fields)(),
                          std::function<std::vector<Rule>&(ProxyConfiguration&)> list, AssignRuleList assign,
                          QObject* parent) {
    return new TypedRuleListModel<Rule>(
        fields(),
        [assign = std::move(assign), list = std::move(list)](std::vector<Rule> rules) {
            assign([&](ProxyConfiguration& lists) { list(lists) = std::move(rules); });
        },
        parent);
}

/// One kind over the list that `list` picks out of a configuration (a generic lambda, so that it
/// serves the const and the mutable configuration alike). `fields` null: `Model` builds the model.
template <class Rule, class Model = void, class List>
RuleKind ruleKind(const char* key, const PanelTexts& texts, List list,
                  std::vector<typename TypedRuleListModel<Rule>::Field> (*fields)(),
                  Rule (*newRow)(const ProxyConfiguration&)) {
    RuleKind kind;
    kind.key = QString::fromUtf8(key);
    kind.panel = texts.map();
    kind.panel.insert("key", kind.key);
    // With no Model type, the plain model is built from fields. Otherwise Model is built from
    // assign alone and fields is ignored, which is why forwarding passes nullptr.
    if constexpr (std::is_void_v<Model>)
        kind.makeModel = [fields, list](AssignRuleList assign, QObject* parent) {
            return plainModel<Rule>(fields, [list](ProxyConfiguration& l) -> std::vector<Rule>& { return list(l); },
                                    std::move(assign), parent);
        };
    else
        kind.makeModel = [](AssignRuleList assign, QObject* parent) -> RuleListModel* {
            return new Model(std::move(assign), parent);
        };
    kind.sync = [list](RuleListModel& model, const ProxyConfiguration& lists) {
        // Precondition: model must be one this kind's makeModel built, since the cast is
        // unchecked.
        static_cast<TypedRuleListModel<Rule>&>(model).sync(list(lists));
    };
    kind.addRow = [list, newRow](ProxyConfiguration& lists) { list(lists).push_back(newRow(lists)); };
    kind.deleteRow = [list](ProxyConfiguration& lists, const Uuid& id) {
        // Removes every rule with that id; an unknown id leaves the list unchanged.
        std::erase_if(list(lists), [&](const Rule& rule) { return rule.id == id; });
    };
    return kind;
}

} // namespace

void editForwardRuleGroup(ProxyConfiguration& lists, const Uuid& groupId,
                          const std::function<void(ForwardRuleGroup&)>& edit) {
    // Applies edit to each group whose id matches; when none matches, nothing is called.
    for (ForwardRuleGroup& group : lists.forwardRuleGroups)
        if (group.id == groupId) edit(group);
}

const std::vector<RuleKind>& ruleKinds() {
    // Built once, on the first call, as a function-local static; callers may keep references into
    // it for the rest of the run.
    static const std::vector<RuleKind> kinds{
        ruleKind<ForwardRuleGroup, ForwardRuleGroupListModel>(
            "forwarding",
            {"请求转发", "arrow.triangle.branch", "请求转发", false,
             {"可视化配置匹配地址、转发目标、请求方法和排除地址。"},
             "代理运行中可以编辑转发规则；合法改动会立即生效。", "添加转发规则组", "还没有请求转发规则组",
             "点击下方添加规则组，填写匹配地址和转发目标。", "ForwardRuleGroupRow"},
            [](auto& l) -> auto& { return l.forwardRuleGroups; }, nullptr, newForwardRuleGroup),
        ruleKind<HTTPHeader>(
            "headers",
            {"请求/响应头", "text.badge.plus", "添加请求/响应头", true,
             {"每条规则可填写多行 key:value，可选择在 Request 或 Response 阶段注入。",
              "URL 条件留空时匹配所有 HTTP 和 HTTPS 请求；填写后按 URL 包含文本匹配。",
              "所有经 Quorvel 处理的响应都会带 x-quorvel-rule；命中时列出规则，未命中时显示 matched=none。"},
             "代理运行中可以编辑规则；合法改动会立即生效。", "添加请求/响应头", "还没有请求/响应头规则",
             "点击下方添加规则，填写头名称和值。", "HeaderRuleRow"},
            [](auto& l) -> auto& { return l.additionalHeaders; }, headerFields, newHeaderRule),
        ruleKind<CORSRule>(
            "cors",
            {"CORS", "globe.badge.chevron.backward", "一键开启 CORS", true,
             {"填写 URL 包含匹配规则后，命中的接口会自动处理 OPTIONS 预检，并给响应补齐 CORS 头。"},
             "代理运行中可以编辑 CORS 规则；合法改动会立即生效。", "添加 CORS 规则", "还没有 CORS 规则",
             "点击下方添加规则，填写 URL 匹配文本。", "CORSRuleRow"},
            [](auto& l) -> auto& { return l.cors.rules; }, corsFields, newCORSRule),
        ruleKind<MockRule>(
            "mock",
            {"MOCK", "curlybraces.square", "请求 MOCK", true,
             {"填写 URL 匹配、请求方法和响应内容，命中后由 Quorvel 直接返回。"},
             "代理运行中可以编辑 MOCK 规则；合法改动会立即生效。", "添加 MOCK 规则", "还没有 MOCK 规则",
             "点击下方添加规则，填写匹配地址和返回值。", "MockRuleRow"},
            [](auto& l) -> auto& { return l.mockRules; }, mockFields, newMockRule),
        ruleKind<LocalFileRule>(
            "local",
            {"本地文件", "folder", "本地文件", true,
             {"命中的请求由本地文件回答：选文件时每个请求都返回这个文件；选文件夹时按匹配文本之后的路径在文件夹里查找，"
              "以 / 结尾时返回 index.html，不列出目录。",
              "优先级：MOCK 先于本地文件，本地文件先于请求转发。文件每次请求时重新读取，改动立即可见。"},
             "代理运行中可以编辑本地文件规则；合法改动会立即生效。", "添加本地文件规则", "还没有本地文件规则",
             "点击下方添加规则，填写匹配地址并选择文件或文件夹。", "LocalFileRuleRow"},
            [](auto& l) -> auto& { return l.localFileRules; }, localFileFields, newLocalFileRule),
    };
    return kinds;
}

// Linear search that returns the first kind with this key, or nullptr for an unknown key.
const RuleKind* ruleKindNamed(const QString& key) {
    for (const RuleKind& kind : ruleKinds())
        if (kind.key == key) return &kind;
    return nullptr;
}

} // namespace quorvel
