// forward …: forwarding groups and their rows.
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

constexpr const char* defaultGroupName = "请求转发";

Uuid idArgument(const Invocation& inv, const std::string& name = "id") {
    auto id = Uuid::parse(inv.string(name));
    if (!id) throw CommandError("invalid_argument", "not a UUID: " + inv.string(name), {{"id", inv.string(name)}});
    return *id;
}

CommandError notFound(const std::string& what, const Uuid& id) {
    return CommandError("not_found", "没有找到" + what + "：" + id.string() + "。", {{"id", id.string()}});
}

ForwardRuleGroup& findGroup(QuorvelConfigurationSnapshot& s, const Uuid& id) {
    for (auto& g : s.forwardRuleGroups)
        if (g.id == id) return g;
    throw notFound("转发分组", id);
}

const ForwardRuleGroup* findGroupIn(const QuorvelConfigurationSnapshot& s, const Uuid& id) {
    for (const auto& g : s.forwardRuleGroups)
        if (g.id == id) return &g;
    return nullptr;
}

struct RowLocation {
    ForwardRuleGroup* group = nullptr;
    size_t index = 0;
};

RowLocation findRow(QuorvelConfigurationSnapshot& s, const Uuid& id) {
    for (auto& g : s.forwardRuleGroups)
        for (size_t i = 0; i < g.rules.size(); ++i)
            if (g.rules[i].id == id) return {&g, i};
    throw notFound("转发规则", id);
}

json rowResult(const QuorvelConfigurationSnapshot& s, const Uuid& rowId) {
    for (const auto& g : s.forwardRuleGroups)
        for (const auto& r : g.rules)
            if (r.id == rowId) return {{"groupId", g.id}, {"rule", r}};
    throw CommandError("invalid_argument", "规则为空，保存时被丢弃。", {{"id", rowId.string()}});
}

json groupResult(const QuorvelConfigurationSnapshot& s, const Uuid& groupId) {
    if (const auto* g = findGroupIn(s, groupId)) return *g;
    throw CommandError("invalid_argument", "分组没有规则，保存时被丢弃。", {{"id", groupId.string()}});
}

/// Rejects a row that cannot be parsed, whether or not its group is enabled, so a disabled
/// group never silently keeps a broken row. The line number is the row's place in its group.
void checkRow(const ForwardRuleGroup& group, const Uuid& rowId) {
    int line = 0;
    for (const auto& r : group.rules) {
        if (r.isEmptyDraft()) continue;
        ++line;
        if (r.id != rowId) continue;
        try {
            RequestForwardRule::fromEntry(r, line);
        } catch (...) {
            rethrowAsCommandError(std::current_exception());
        }
        return;
    }
    throw CommandError("invalid_argument", "转发规则为空：需要匹配文本和目标 URL。", {{"id", rowId.string()}});
}

/// Keeps the text mirror in step after rows were removed; without rows the group has no rules.
void refreshMirror(ForwardRuleGroup& group) {
    bool anyRow = false;
    for (const auto& r : group.rules) anyRow = anyRow || !r.isEmptyDraft();
    group.rulesText = anyRow ? group.normalizedRulesText() : std::string();
}

std::string importText(const Invocation& inv) {
    bool hasText = inv.isGiven("text"), hasFile = inv.isGiven("file");
    if (hasText == hasFile) throw CommandError("usage", "give exactly one of --text and --file", {{"command", "forward.import"}}, 2);
    return hasText ? inv.string("text") : readInputFile(inv.string("file"));
}

std::string joinedNumbers(const std::vector<int>& numbers) {
    std::string out;
    for (int n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
}

ForwardRuleImportResult importRows(const std::string& text) {
    auto result = ForwardRuleEntry::importResult(text);
    if (result.entries.empty())
        throw CommandError("invalid_argument", "没有可导入的转发规则行（每行需要：匹配文本 目标URL）。",
                           {{"skippedLineNumbers", joinedNumbers(result.skippedLineNumbers)}});
    return result;
}

CommandOutcome list(const Invocation&) {
    ConfigurationEditor editor;
    return {json(editor.load().forwardRuleGroups), std::nullopt};
}

CommandOutcome show(const Invocation& inv) {
    ConfigurationEditor editor;
    auto snapshot = editor.load();
    Uuid id = idArgument(inv);
    for (const auto& g : snapshot.forwardRuleGroups) {
        if (g.id == id) return {{{"kind", "group"}, {"group", g}}, std::nullopt};
        for (const auto& r : g.rules)
            if (r.id == id) return {{{"kind", "row"}, {"groupId", g.id}, {"rule", r}}, std::nullopt};
    }
    throw notFound("转发分组或规则", id);
}

CommandOutcome add(const Invocation& inv) {
    ForwardRuleEntry row(Uuid::random(), inv.string("match"), inv.string("target"), inv.string("methods"),
                         inv.string("exclude"));
    ConfigurationEditor editor;
    return editor.edit(
        [&](QuorvelConfigurationSnapshot& s) {
            ForwardRuleGroup* group = nullptr;
            if (inv.isGiven("group")) {
                group = &findGroup(s, idArgument(inv, "group"));
            } else if (!s.forwardRuleGroups.empty()) {
                group = &s.forwardRuleGroups.front();
            } else {
                s.forwardRuleGroups.push_back(ForwardRuleGroup(Uuid::random(), defaultGroupName, "", std::vector<ForwardRuleEntry>{}, true));
                group = &s.forwardRuleGroups.back();
            }
            group->rules.push_back(row);
            checkRow(*group, row.id);
        },
        [&](const QuorvelConfigurationSnapshot& s) { return rowResult(s, row.id); });
}

CommandOutcome update(const Invocation& inv) {
    Uuid id = idArgument(inv);
    if (!inv.isGiven("match") && !inv.isGiven("target") && !inv.isGiven("methods") && !inv.isGiven("exclude"))
        throw CommandError("usage", "nothing to change: give --match, --target, --methods or --exclude", {{"command", "forward.update"}}, 2);
    ConfigurationEditor editor;
    return editor.edit(
        [&](QuorvelConfigurationSnapshot& s) {
            auto loc = findRow(s, id);
            auto& row = loc.group->rules[loc.index];
            if (inv.isGiven("match")) row.matchText = inv.string("match");
            if (inv.isGiven("target")) row.targetURL = inv.string("target");
            if (inv.isGiven("methods")) row.methods = inv.string("methods");
            if (inv.isGiven("exclude")) row.excludeFilter = inv.string("exclude");
            checkRow(*loc.group, id);
        },
        [&](const QuorvelConfigurationSnapshot& s) { return rowResult(s, id); });
}

CommandOutcome remove(const Invocation& inv) {
    Uuid id = idArgument(inv);
    json removed;
    ConfigurationEditor editor;
    return editor.edit(
        [&](QuorvelConfigurationSnapshot& s) {
            auto loc = findRow(s, id);
            removed = {{"groupId", loc.group->id}, {"rule", loc.group->rules[loc.index]}};
            loc.group->rules.erase(loc.group->rules.begin() + long(loc.index));
            refreshMirror(*loc.group);
            bool groupRemoved = loc.group->rules.empty();
            if (groupRemoved) {
                auto& groups = s.forwardRuleGroups;
                groups.erase(std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return &g == loc.group; }));
            }
            removed["groupRemoved"] = groupRemoved;
        },
        [&](const QuorvelConfigurationSnapshot&) { return removed; });
}

CommandOutcome importLines(const Invocation& inv) {
    auto imported = importRows(importText(inv));
    Uuid groupId;
    ConfigurationEditor editor;
    return editor.edit(
        [&](QuorvelConfigurationSnapshot& s) {
            ForwardRuleGroup* group;
            if (inv.isGiven("group")) {
                group = &findGroup(s, idArgument(inv, "group"));
            } else {
                s.forwardRuleGroups.push_back(ForwardRuleGroup(Uuid::random(), inv.string("name"), "", std::vector<ForwardRuleEntry>{}, true));
                group = &s.forwardRuleGroups.back();
            }
            groupId = group->id;
            for (const auto& row : imported.entries) group->rules.push_back(row);
        },
        [&](const QuorvelConfigurationSnapshot&) {
            return json{{"groupId", groupId}, {"added", imported.entries}, {"skippedLineNumbers", imported.skippedLineNumbers}};
        });
}

CommandOutcome groupAdd(const Invocation& inv) {
    auto imported = importRows(inv.string("rules"));
    ForwardRuleGroup group(Uuid::random(), inv.string("name"), "", imported.entries, !inv.flag("disabled"));
    ConfigurationEditor editor;
    return editor.edit([&](QuorvelConfigurationSnapshot& s) { s.forwardRuleGroups.push_back(group); },
                       [&](const QuorvelConfigurationSnapshot& s) {
                           return json{{"group", groupResult(s, group.id)}, {"skippedLineNumbers", imported.skippedLineNumbers}};
                       });
}

Handler groupChange(std::function<void(ForwardRuleGroup&, const Invocation&)> change) {
    return [change](const Invocation& inv) {
        Uuid id = idArgument(inv);
        ConfigurationEditor editor;
        return editor.edit([&](QuorvelConfigurationSnapshot& s) { change(findGroup(s, id), inv); },
                           [&](const QuorvelConfigurationSnapshot& s) { return groupResult(s, id); });
    };
}

CommandOutcome groupRemove(const Invocation& inv) {
    Uuid id = idArgument(inv);
    json removed;
    ConfigurationEditor editor;
    return editor.edit(
        [&](QuorvelConfigurationSnapshot& s) {
            auto& group = findGroup(s, id);
            removed = group;
            auto& groups = s.forwardRuleGroups;
            groups.erase(std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.id == id; }));
        },
        [&](const QuorvelConfigurationSnapshot&) { return removed; });
}

} // namespace

void registerForwardCommands(HandlerTable& t) {
    t["forward.list"] = list;
    t["forward.show"] = show;
    t["forward.add"] = add;
    t["forward.update"] = update;
    t["forward.remove"] = remove;
    t["forward.import"] = importLines;
    t["forward.group.add"] = groupAdd;
    t["forward.group.rename"] = groupChange([](ForwardRuleGroup& g, const Invocation& inv) { g.name = inv.string("name"); });
    t["forward.group.enable"] = groupChange([](ForwardRuleGroup& g, const Invocation&) { g.isEnabled = true; });
    t["forward.group.disable"] = groupChange([](ForwardRuleGroup& g, const Invocation&) { g.isEnabled = false; });
    t["forward.group.remove"] = groupRemove;
}

} // namespace quorvel::ctl
