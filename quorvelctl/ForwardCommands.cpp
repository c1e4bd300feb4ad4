// forward …: forwarding groups and their rows.
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

#include "VarnockCore/Text.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {


// Parses the option named by `name` ("id" unless given) and throws invalid_argument, with the raw
// text in the details, when it is not a UUID.
Uuid idArgument(const Invocation& inv, const std::string& name = "id") {
    auto id = Uuid::parse(inv.string(name));
    if (!id) throw CommandError("invalid_argument", "not a UUID: " + inv.string(name), {{"id", inv.string(name)}});
    return *id;
}

// Builds the not_found error but does not throw it; callers throw the returned value.
CommandError notFound(const std::string& what, const Uuid& id) {
    return CommandError("not_found", "没有找到" + what + "：" + id.string() + "。", {{"id", id.string()}});
}

// Returns a reference into the snapshot's group vector, so it stays usable only until that vector
// grows or shrinks; throws not_found when no group has the id.
ForwardRuleGroup& findGroup(QuorvelConfigurationSnapshot& s, const Uuid& id) {
    for (auto& g : s.forwardRuleGroups)
        if (g.id == id) return g;
    throw notFound("转发分组", id);
}

// Same search as findGroup on a read-only snapshot, returning null instead of throwing, for the
// result callbacks.
const ForwardRuleGroup* findGroupIn(const QuorvelConfigurationSnapshot& s, const Uuid& id) {
    for (const auto& g : s.forwardRuleGroups)
        if (g.id == id) return &g;
    return nullptr;
}

// A row's group and its position in that group's rules; valid only while neither vector is
// changed.
struct RowLocation {
    ForwardRuleGroup* group = nullptr;
    size_t index = 0;
};

// Searches groups in order and returns the first row with the id; throws not_found if none
// matches.
RowLocation findRow(QuorvelConfigurationSnapshot& s, const Uuid& id) {
    for (auto& g : s.forwardRuleGroups)
        for (size_t i = 0; i < g.rules.size(); ++i)
            if (g.rules[i].id == id) return {&g, i};
    throw notFound("转发规则", id);
}

json groupSummary(const ForwardRuleGroup& g) { return {{"id", g.id}, {"name", g.name}, {"isEnabled", g.isEnabled}}; }

// Looks the row up in the snapshot handed to the result callback, so the output shows the row as
// it is there, together with its group's id and summary; throws invalid_argument if the row is not
// in it.
json rowResult(const QuorvelConfigurationSnapshot& s, const Uuid& rowId) {
    for (const auto& g : s.forwardRuleGroups)
        for (const auto& r : g.rules)
            if (r.id == rowId) return {{"groupId", g.id}, {"group", groupSummary(g)}, {"rule", r}};
    throw CommandError("invalid_argument", "规则为空，保存时被丢弃。", {{"id", rowId.string()}});
}

// Serializes the whole group, rows included, from the snapshot passed to the result callback;
// throws invalid_argument if that snapshot has no such group.
json groupResult(const QuorvelConfigurationSnapshot& s, const Uuid& groupId) {
    if (const auto* g = findGroupIn(s, groupId)) return *g;
    throw CommandError("invalid_argument", "分组没有规则，保存时被丢弃。", {{"id", groupId.string()}});
}

/// Rejects a row that cannot be parsed, whether or not its group is enabled, so a disabled
/// group never silently keeps a broken row. The error names the row's own texts (a line number
/// of the group would mean nothing to the caller).
void checkRow(const ForwardRuleGroup& group, const Uuid& rowId) {
    for (const auto& r : group.rules) {
        if (r.id != rowId) continue;
        // An empty draft leaves the loop and reaches the final throw, so it is reported as empty
        // rather than parsed.
        if (r.isEmptyDraft()) break;
        try {
            // Only the exception matters here; the parsed rule is discarded and the line number 1
            // is never shown to the caller.
            RequestForwardRule::fromEntry(r, 1);
        } catch (const RequestForwardRuleError& e) {
            // An invalid target points the caller at --target; any other parse failure points at
            // --match.
            const bool target = e.kind() == RequestForwardRuleError::Kind::invalidTarget;
            throw CommandError("invalid_argument",
                               target ? "目标地址无效，仅支持 http/https URL：" + r.trimmedTargetURL()
                                      : "转发规则需要匹配文本和目标 URL：" + r.trimmedMatchText() + " " + r.trimmedTargetURL(),
                               {{"kind", target ? "invalidTarget" : "invalidLine"},
                                {"argument", target ? "--target" : "--match"},
                                {"matchText", r.matchText},
                                {"targetURL", r.targetURL}});
        }
        // The row parsed, so it is accepted.
        return;
    }
    // Reached when no row has the id or the row is an empty draft.
    throw CommandError("invalid_argument", "转发规则为空：需要匹配文本和目标 URL。", {{"id", rowId.string()}});
}

/// A group that holds only rule text (an older stored group) gets rows with the same rules
/// before a row is added: rows make the text ignored, so its rules would otherwise be lost.
/// Text lines carry no method filter, so neither do the rows; a broken line stays as a row.
void convertTextToRows(ForwardRuleGroup& group) {
    // Converts only when every existing row is an empty draft, or there are none.
    if (std::any_of(group.rules.begin(), group.rules.end(), [](const ForwardRuleEntry& r) { return !r.isEmptyDraft(); }))
        return;
    std::vector<ForwardRuleEntry> rows;
    for (const auto& line : text::splitLines(group.rulesText)) {
        const std::string trimmedLine = text::trimmed(line);
        // Blank lines and lines starting with '#' are not rules and yield no row.
        if (trimmedLine.empty() || trimmedLine.front() == '#') continue;
        if (auto row = ForwardRuleEntry::importedEntry(trimmedLine)) {
            row->methods.clear();
            rows.push_back(std::move(*row));
        } else {
            // An unparsable line is kept whole as match text with an empty target.
            rows.push_back(ForwardRuleEntry(Uuid::random(), trimmedLine, ""));
        }
    }
    // Replaces every row, empty drafts included; rulesText itself is left as it was.
    group.rules = std::move(rows);
}

/// The group a new row without --group goes to: the first enabled one, or a new enabled
/// group named as the panel names new groups (a row in a disabled group would never apply).
ForwardRuleGroup& defaultGroup(QuorvelConfigurationSnapshot& s) {
    for (auto& g : s.forwardRuleGroups)
        if (g.isEnabled) return g;
    // Numbered one past the current group count, so with two groups the new one ends in "3".
    const std::string name = "转发规则 " + std::to_string(s.forwardRuleGroups.size() + 1);
    s.forwardRuleGroups.push_back(ForwardRuleGroup(Uuid::random(), name, "", std::vector<ForwardRuleEntry>{}, true));
    return s.forwardRuleGroups.back();
}


/// Keeps the text mirror in step after rows were removed; without rows the group has no rules.
void refreshMirror(ForwardRuleGroup& group) {
    // Rows that are empty drafts do not count; with none left the text becomes empty instead of
    // being rebuilt.
    bool anyRow = false;
    for (const auto& r : group.rules) anyRow = anyRow || !r.isEmptyDraft();
    group.rulesText = anyRow ? group.normalizedRulesText() : std::string();
}

std::string importText(const Invocation& inv) {
    bool hasText = inv.isGiven("text"), hasFile = inv.isGiven("file");
    // Both or neither given is a usage error, raised with status 2.
    if (hasText == hasFile) throw CommandError("usage", "give exactly one of --text and --file", {{"command", "forward.import"}}, 2);
    return hasText ? inv.string("text") : readInputFile(inv.string("file"));
}

std::string joinedNumbers(const std::vector<int>& numbers) {
    std::string out;
    // Comma-joins without spaces, so {3, 7} gives "3,7".
    for (int n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
}

/// Why each skipped line of a pasted text was not imported, so the caller can correct it.
json skippedLines(const std::string& text, const std::vector<int>& numbers) {
    const auto lines = text::splitLines(text);
    json skipped = json::array();
    for (int n : numbers) {
        // A number outside the text's lines yields an empty line, which then fails to parse as
        // missingTarget.
        const std::string line = n >= 1 && size_t(n) <= lines.size() ? text::trimmed(lines[size_t(n) - 1]) : std::string();
        json item = {{"line", n}, {"text", line}};
        // Each skipped line is parsed again to learn why it was skipped.
        auto row = ForwardRuleEntry::importedEntry(line);
        if (!row) {
            item["reason"] = "missingTarget";
            item["message"] = "每行需要：匹配文本 目标URL（以空格分隔）。";
        } else {
            try {
                // If the line now converts without error, the reason is still invalidLine and no
                // message is set.
                RequestForwardRule::fromEntry(*row, n);
                item["reason"] = "invalidLine";
            } catch (const RequestForwardRuleError& e) {
                item["reason"] = e.kind() == RequestForwardRuleError::Kind::invalidTarget ? "invalidTarget" : "invalidLine";
                item["message"] = e.what();
            }
        }
        skipped.push_back(item);
    }
    return skipped;
}

ForwardRuleImportResult importRows(const std::string& text) {
    auto result = ForwardRuleEntry::importResult(text);
    // Methods are normalized the same way as those given to add.
    for (auto& row : result.entries) row.methods = normalizedMethods(row.methods);
    // Fails before any edit when no line could be imported; the details carry the skipped numbers
    // and their reasons as strings.
    if (result.entries.empty())
        throw CommandError("invalid_argument", "没有可导入的转发规则行（每行需要：匹配文本 目标URL）。",
                           {{"skippedLineNumbers", joinedNumbers(result.skippedLineNumbers)},
                            {"skipped", skippedLines(text, result.skippedLineNumbers).dump()}});
    return result;
}

CommandOutcome list(const Invocation&) {
    ConfigurationEditor editor;
    return {json(editor.loadRules().forwardRuleGroups), std::nullopt};
}

CommandOutcome show(const Invocation& inv) {
    ConfigurationEditor editor;
    auto snapshot = editor.loadRules();
    Uuid id = idArgument(inv);
    // A group's own id is checked before its rows, and the first match in group order wins.
    for (const auto& g : snapshot.forwardRuleGroups) {
        if (g.id == id) return {{{"kind", "group"}, {"group", g}}, std::nullopt};
        for (const auto& r : g.rules)
            if (r.id == id) return {{{"kind", "row"}, {"groupId", g.id}, {"rule", r}}, std::nullopt};
    }
    throw notFound("转发分组或规则", id);
}

CommandOutcome add(const Invocation& inv) {
    // Methods are normalized before the row is stored; the row's id is fixed here so both
    // callbacks can find it.
    ForwardRuleEntry row(Uuid::random(), inv.string("match"), inv.string("target"), normalizedMethods(inv.string("methods")),
                         inv.string("exclude"));
    ConfigurationEditor editor;
    return editor.editAddingRule(
        [&](QuorvelConfigurationSnapshot& s) {
            ForwardRuleGroup& group = inv.isGiven("group") ? findGroup(s, idArgument(inv, "group")) : defaultGroup(s);
            // Converting before the push keeps the old text rules, since afterwards the new row
            // would be the only non-empty row.
            convertTextToRows(group);
            group.rules.push_back(row);
            // Validation runs after the row is in its group, and an error from checkRow propagates
            // out of the edit callback.
            checkRow(group, row.id);
        },
        [&](const QuorvelConfigurationSnapshot& s) { return rowResult(s, row.id); });
}

CommandOutcome update(const Invocation& inv) {
    Uuid id = idArgument(inv);
    // At least one field option is required; otherwise a usage error with status 2.
    if (!inv.isGiven("match") && !inv.isGiven("target") && !inv.isGiven("methods") && !inv.isGiven("exclude"))
        throw CommandError("usage", "nothing to change: give --match, --target, --methods or --exclude", {{"command", "forward.update"}}, 2);
    ConfigurationEditor editor;
    return editor.edit(
        [&](QuorvelConfigurationSnapshot& s) {
            auto loc = findRow(s, id);
            auto& row = loc.group->rules[loc.index];
            if (inv.isGiven("match")) row.matchText = inv.string("match");
            if (inv.isGiven("target")) row.targetURL = inv.string("target");
            if (inv.isGiven("methods")) row.methods = normalizedMethods(inv.string("methods"));
            if (inv.isGiven("exclude")) row.excludeFilter = inv.string("exclude");
            // Fields not given keep their values, and the row is checked as a whole after the
            // change.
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
            // Captured before the erase, which invalidates the row's index and reference.
            removed = {{"groupId", loc.group->id}, {"rule", loc.group->rules[loc.index]}};
            loc.group->rules.erase(loc.group->rules.begin() + long(loc.index));
            refreshMirror(*loc.group);
            // Empty drafts still count as rules here, so a group keeping only empty drafts is not
            // removed.
            bool groupRemoved = loc.group->rules.empty();
            if (groupRemoved) {
                auto& groups = s.forwardRuleGroups;
                // Matches by address because loc.group points into this same vector.
                groups.erase(std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return &g == loc.group; }));
            }
            removed["groupRemoved"] = groupRemoved;
        },
        [&](const QuorvelConfigurationSnapshot&) { return removed; });
}

CommandOutcome importLines(const Invocation& inv) {
    // Reading and parsing happen before the editor runs, so bad input fails without any edit.
    const std::string pasted = importText(inv);
    auto imported = importRows(pasted);
    Uuid groupId;
    ConfigurationEditor editor;
    return editor.editAddingRule(
        [&](QuorvelConfigurationSnapshot& s) {
            ForwardRuleGroup* group;
            if (inv.isGiven("group")) {
                group = &findGroup(s, idArgument(inv, "group"));
            } else {
                // Without --group every import creates a new enabled group named by --name.
                s.forwardRuleGroups.push_back(ForwardRuleGroup(Uuid::random(), inv.string("name"), "", std::vector<ForwardRuleEntry>{}, true));
                group = &s.forwardRuleGroups.back();
            }
            groupId = group->id;
            // Converting first keeps a text-only group's rules next to the imported rows.
            convertTextToRows(*group);
            for (const auto& row : imported.entries) group->rules.push_back(row);
        },
        [&](const QuorvelConfigurationSnapshot& s) {
            json result = {{"groupId", groupId},
                           {"added", imported.entries},
                           {"skippedLineNumbers", imported.skippedLineNumbers},
                           {"skipped", skippedLines(pasted, imported.skippedLineNumbers)}};
            // The group summary is added only if the group is present in the saved snapshot.
            if (const auto* g = findGroupIn(s, groupId)) result["group"] = groupSummary(*g);
            return result;
        });
}

CommandOutcome groupAdd(const Invocation& inv) {
    const std::string pasted = inv.string("rules");
    auto imported = importRows(pasted);
    // The group is enabled unless --disabled is given; its rule text stays empty and the imported
    // rows are its rules.
    ForwardRuleGroup group(Uuid::random(), inv.string("name"), "", imported.entries, !inv.flag("disabled"));
    ConfigurationEditor editor;
    return editor.editAddingRule([&](QuorvelConfigurationSnapshot& s) { s.forwardRuleGroups.push_back(group); },
                                 [&](const QuorvelConfigurationSnapshot& s) {
                                     return json{{"group", groupResult(s, group.id)},
                                                 {"skippedLineNumbers", imported.skippedLineNumbers},
                                                 {"skipped", skippedLines(pasted, imported.skippedLineNumbers)}};
                                 });
}

// Wraps a change to one group in a handler: the id is parsed before editing, findGroup throws
// not_found for an unknown id, and the result is the changed group.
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
            // Serialized before the erase, because the reference dies with the element.
            removed = group;
            auto& groups = s.forwardRuleGroups;
            groups.erase(std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.id == id; }));
        },
        [&](const QuorvelConfigurationSnapshot&) { return removed; });
}

} // namespace

// Maps each command id to its handler; the rename, enable and disable commands differ only in the
// change applied to the found group.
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
