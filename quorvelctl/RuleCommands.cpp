// header …, cors …, mock …, local …: the flat rule lists.
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

#include "VarnockCore/Text.hpp"

#include <sys/stat.h>

namespace quorvel::ctl {

using nlohmann::json;

namespace {

// Turns the "id" argument into a UUID before any configuration is opened; text that does not parse
// throws invalid_argument with the raw text in its details.
Uuid idArgument(const Invocation& inv) {
    auto id = Uuid::parse(inv.string("id"));
    if (!id) throw CommandError("invalid_argument", "not a UUID: " + inv.string("id"), {{"id", inv.string("id")}});
    return *id;
}

/// What the generic verbs need to know about one rule list.
template <typename Rule>
struct RuleFamily {
    // Prefix of every command id registered for the family, e.g. "header" gives header.list,
    // header.show, header.remove, header.enable and header.disable.
    std::string noun;
    std::string label;  // used in messages
    // Pointer to the snapshot member holding this family's rules, so one template reaches
    // headerRules, corsRules, mockRules or localFileRules through s.*list.
    std::vector<Rule> QuorvelConfigurationSnapshot::*list;
};

// Returns a reference into the snapshot's own list, so callers edit the first rule with a matching
// id in place; throws not_found when no rule matches.
template <typename Rule>
Rule& find(const RuleFamily<Rule>& f, QuorvelConfigurationSnapshot& s, const Uuid& id) {
    for (auto& r : s.*f.list)
        if (r.id == id) return r;
    throw CommandError("not_found", "没有找到" + f.label + "：" + id.string() + "。", {{"id", id.string()}});
}

/// The rule as stored after normalisation; a rule dropped by it was empty.
template <typename Rule>
json stored(const RuleFamily<Rule>& f, const QuorvelConfigurationSnapshot& s, const Uuid& id) {
    // Runs on the snapshot handed to the result callback after the edit; a missing id there is
    // reported as an emptied rule, not as not_found, and a found rule goes out through its JSON
    // conversion.
    for (const auto& r : s.*f.list)
        if (r.id == id) return r;
    throw CommandError("invalid_argument", f.label + "为空，保存时被丢弃。", {{"id", id.string()}});
}

template <typename Rule>
void registerCommon(HandlerTable& t, RuleFamily<Rule> f) {
    // List and show read through loadRules and change nothing; an empty list comes back as an
    // empty JSON array.
    t[f.noun + ".list"] = [f](const Invocation&) {
        ConfigurationEditor editor;
        return CommandOutcome{json(editor.loadRules().*f.list), std::nullopt};
    };
    t[f.noun + ".show"] = [f](const Invocation& inv) {
        ConfigurationEditor editor;
        auto snapshot = editor.loadRules();
        return CommandOutcome{json(find(f, snapshot, idArgument(inv))), std::nullopt};
    };
    t[f.noun + ".remove"] = [f](const Invocation& inv) {
        Uuid id = idArgument(inv);
        json removed;
        ConfigurationEditor editor;
        return editor.edit(
            [&](QuorvelConfigurationSnapshot& s) {
                auto& rules = s.*f.list;
                // The rule is copied into JSON before it is erased, because the result callback
                // runs afterwards and could no longer find it; find throws first when the id is
                // absent, so find_if below always lands on a real element.
                removed = find(f, s, id);
                rules.erase(std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == id; }));
            },
            [&](const QuorvelConfigurationSnapshot&) { return removed; });
    };
    // One loop registers both verbs; enable is captured by value, so each handler keeps its own
    // flag.
    for (bool enable : {true, false}) {
        t[f.noun + (enable ? ".enable" : ".disable")] = [f, enable](const Invocation& inv) {
            Uuid id = idArgument(inv);
            ConfigurationEditor editor;
            return editor.edit([&](QuorvelConfigurationSnapshot& s) { find(f, s, id).isEnabled = enable; },
                               [&](const QuorvelConfigurationSnapshot& s) { return stored(f, s, id); });
        };
    }
}

// Header rules -------------------------------------------------------------------------------

const RuleFamily<HTTPHeader> headerFamily{"header", "请求头规则", &QuorvelConfigurationSnapshot::headerRules};

/// The rule's text from --headers, or from --name and --value; nothing when neither is given.
std::optional<std::string> headerText(const Invocation& inv, const HTTPHeader* current) {
    bool text = inv.isGiven("headers"), name = inv.isGiven("name"), value = inv.isGiven("value");
    // Mixing the two ways of giving the text is a usage error with exit status 2.
    if (text && (name || value))
        throw CommandError("usage", "give either --headers or --name/--value, not both", {{"command", inv.command->id}}, 2);
    if (text) return inv.string("headers");
    if (!name && !value) return std::nullopt;
    // On add there is no current rule, so --value alone is refused; on update a missing half comes
    // from the stored rule, e.g. only --value x keeps the stored trimmed name and pairs it with x.
    if (!current && !name) throw CommandError("usage", "--value needs --name", {{"command", inv.command->id}}, 2);
    std::string n = name ? inv.string("name") : current->trimmedName();
    std::string v = value ? inv.string("value") : current->trimmedValue();
    return HTTPHeader::defaultHeadersText(n, v);
}

/// Refuses a text that does not parse, also for disabled rules, so nothing broken is stored.
void checkHeaderText(const HTTPHeader& rule) {
    // The parsed fields are discarded; only whether parsing throws matters, and any exception
    // becomes a command error.
    try {
        rule.parsedHeaderFields();
    } catch (...) {
        rethrowAsCommandError(std::current_exception());
    }
}

void applyHeaderConditions(HTTPHeader& rule, const Invocation& inv) {
    // Commands whose id does not end in .update always take the stage from "stage" even when it is
    // not given; update changes the stage only when --stage is given.
    if (inv.isGiven("stage") || !inv.command->id.ends_with(".update")) rule.stage = *headerInjectionStage(inv.string("stage"));
    if (inv.isGiven("urlContains")) rule.rules.urlContains = inv.string("urlContains");
    if (inv.isGiven("methods")) rule.rules.methods = normalizedMethods(inv.string("methods"));
}

CommandOutcome headerAdd(const Invocation& inv) {
    auto text = headerText(inv, nullptr);
    if (!text) throw CommandError("usage", "give --headers, or --name and --value", {{"command", "header.add"}}, 2);
    // The request stage here is replaced by applyHeaderConditions on the next step, and the text
    // is checked before the editor is made, so a broken text never reaches the edit.
    HTTPHeader rule(Uuid::random(), inv.string("name"), inv.string("value"), *text, HeaderInjectionStage::request,
                    !inv.flag("disabled"));
    applyHeaderConditions(rule, inv);
    checkHeaderText(rule);
    ConfigurationEditor editor;
    // The result callback finds the new rule again by its freshly drawn random id.
    return editor.editAddingRule([&](QuorvelConfigurationSnapshot& s) { s.headerRules.push_back(rule); },
                                 [&](const QuorvelConfigurationSnapshot& s) { return stored(headerFamily, s, rule.id); });
}

CommandOutcome headerUpdate(const Invocation& inv) {
    Uuid id = idArgument(inv);
    ConfigurationEditor editor;
    return editor.edit(
        [&](QuorvelConfigurationSnapshot& s) {
            auto& rule = find(headerFamily, s, id);
            // The text is rechecked only when this update changes it; conditions are applied
            // either way.
            if (auto text = headerText(inv, &rule)) {
                rule.headersText = *text;
                checkHeaderText(rule);
            }
            applyHeaderConditions(rule, inv);
        },
        [&](const QuorvelConfigurationSnapshot& s) { return stored(headerFamily, s, id); });
}

// CORS rules ---------------------------------------------------------------------------------

const RuleFamily<CORSRule> corsFamily{"cors", "CORS 规则", &QuorvelConfigurationSnapshot::corsRules};

CommandOutcome corsAdd(const Invocation& inv) {
    // Only the id, urlContains and the enabled flag are set on a new CORS rule.
    CORSRule rule{Uuid::random(), inv.string("urlContains"), !inv.flag("disabled")};
    ConfigurationEditor editor;
    return editor.editAddingRule([&](QuorvelConfigurationSnapshot& s) { s.corsRules.push_back(rule); },
                                 [&](const QuorvelConfigurationSnapshot& s) { return stored(corsFamily, s, rule.id); });
}

CommandOutcome corsUpdate(const Invocation& inv) {
    Uuid id = idArgument(inv);
    ConfigurationEditor editor;
    // Update changes nothing but urlContains.
    return editor.edit([&](QuorvelConfigurationSnapshot& s) { find(corsFamily, s, id).urlContains = inv.string("urlContains"); },
                       [&](const QuorvelConfigurationSnapshot& s) { return stored(corsFamily, s, id); });
}

// Mock rules ---------------------------------------------------------------------------------

const RuleFamily<MockRule> mockFamily{"mock", "MOCK 规则", &QuorvelConfigurationSnapshot::mockRules};

std::optional<std::string> mockBody(const Invocation& inv) {
    // Giving both body options is a usage error with exit status 2.
    if (inv.isGiven("body") && inv.isGiven("bodyFile"))
        throw CommandError("usage", "give either --body or --body-file, not both", {{"command", inv.command->id}}, 2);
    if (inv.isGiven("bodyFile")) return readInputFile(inv.string("bodyFile"));
    // On add a body is always returned, from "body" even when it is not given; on update nothing
    // is returned unless --body is given, which keeps the stored body.
    if (inv.isGiven("body") || !inv.command->id.ends_with(".update")) return inv.string("body");
    return std::nullopt;
}

void applyMock(MockRule& rule, const Invocation& inv, const std::optional<std::string>& body) {
    if (inv.isGiven("urlContains")) rule.urlContains = inv.string("urlContains");
    if (inv.isGiven("methods")) rule.methods = normalizedMethods(inv.string("methods"));
    // The status is touched only when the command defines a status option; add then sets it even
    // when not given, update only when it is given.
    if (inv.has("status") && (inv.isGiven("status") || !inv.command->id.ends_with(".update")))
        rule.statusCodeText = inv.string("status");
    if (body) rule.responseBody = *body;
}

CommandOutcome mockAdd(const Invocation& inv) {
    // Built from its default state, with the id and enabled flag set before the invocation's
    // values are applied.
    MockRule rule;
    rule.id = Uuid::random();
    rule.isEnabled = !inv.flag("disabled");
    applyMock(rule, inv, mockBody(inv));
    ConfigurationEditor editor;
    return editor.editAddingRule([&](QuorvelConfigurationSnapshot& s) { s.mockRules.push_back(rule); },
                                 [&](const QuorvelConfigurationSnapshot& s) { return stored(mockFamily, s, rule.id); });
}

CommandOutcome mockUpdate(const Invocation& inv) {
    Uuid id = idArgument(inv);
    // The body file is read before the edit lock is taken: a slow or endless file blocks only us.
    const auto body = mockBody(inv);
    ConfigurationEditor editor;
    return editor.edit([&](QuorvelConfigurationSnapshot& s) { applyMock(find(mockFamily, s, id), inv, body); },
                       [&](const QuorvelConfigurationSnapshot& s) { return stored(mockFamily, s, id); });
}

// Local file rules ---------------------------------------------------------------------------

const RuleFamily<LocalFileRule> localFamily{"local", "本地文件规则", &QuorvelConfigurationSnapshot::localFileRules};

/// The path as given, checked: absolute always; an existing file or folder unless
/// --allow-missing lets a path that does not exist (yet) through.
std::string localPath(const Invocation& inv) {
    // The path is trimmed first, so "  /srv/site " is checked as "/srv/site"; an empty or relative
    // path such as "site/index.html" is refused.
    const std::string path = text::trimmed(inv.string("path"));
    json details = {{"path", path}};
    if (path.empty() || path.front() != '/')
        throw CommandError("invalid_argument", "本地文件路径需要是绝对路径：" + path, details);
    struct stat info {};
    // Any stat failure counts as a missing path, and only --allow-missing lets it through
    // unchecked.
    if (::stat(path.c_str(), &info) != 0) {
        if (inv.flag("allowMissing")) return path;
        throw CommandError("invalid_argument", "本地文件路径不存在：" + path + "（要先保存规则，加 --allow-missing）",
                           details);
    }
    // stat follows links, so a link to a file or folder passes, while a socket or device node is
    // refused.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        throw CommandError("invalid_argument", "本地文件路径既不是文件也不是文件夹：" + path, details);
    return path;
}

void applyLocal(LocalFileRule& rule, const Invocation& inv, const std::optional<std::string>& path) {
    if (inv.isGiven("urlContains")) rule.urlContains = inv.string("urlContains");
    if (inv.isGiven("methods")) rule.methods = normalizedMethods(inv.string("methods"));
    if (inv.isGiven("exclude")) rule.excludeFilter = inv.string("exclude");
    // Without a new path the rule keeps the one it has.
    if (path) rule.path = *path;
}

CommandOutcome localAdd(const Invocation& inv) {
    LocalFileRule rule;
    rule.isEnabled = !inv.flag("disabled");
    // localPath runs before the editor is made, so the stat happens outside the edit, as with the
    // mock body file.
    applyLocal(rule, inv, localPath(inv));
    ConfigurationEditor editor;
    return editor.editAddingRule([&](QuorvelConfigurationSnapshot& s) { s.localFileRules.push_back(rule); },
                                 [&](const QuorvelConfigurationSnapshot& s) { return stored(localFamily, s, rule.id); });
}

CommandOutcome localUpdate(const Invocation& inv) {
    Uuid id = idArgument(inv);
    // The path is checked only when --path is given; otherwise the stored path stays.
    const auto path = inv.isGiven("path") ? std::optional<std::string>(localPath(inv)) : std::nullopt;
    ConfigurationEditor editor;
    return editor.edit([&](QuorvelConfigurationSnapshot& s) { applyLocal(find(localFamily, s, id), inv, path); },
                       [&](const QuorvelConfigurationSnapshot& s) { return stored(localFamily, s, id); });
}

} // namespace

// Each family gets the shared verbs from registerCommon and then its own add and update handlers,
// all keyed by command id.
void registerRuleCommands(HandlerTable& t) {
    registerCommon(t, headerFamily);
    t["header.add"] = headerAdd;
    t["header.update"] = headerUpdate;
    registerCommon(t, corsFamily);
    t["cors.add"] = corsAdd;
    t["cors.update"] = corsUpdate;
    registerCommon(t, mockFamily);
    t["mock.add"] = mockAdd;
    t["mock.update"] = mockUpdate;
    registerCommon(t, localFamily);
    t["local.add"] = localAdd;
    t["local.update"] = localUpdate;
}

} // namespace quorvel::ctl
