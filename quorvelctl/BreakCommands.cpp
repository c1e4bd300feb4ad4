// break …: breakpoint rules and their master switch; paused …: the exchanges they hold in the
// running proxy, over the session bus.
#include <chrono>
#include <thread>

#include "Varnock/ProxyServer/BreakpointBus.hpp"
#include "Varnock/ProxyServer/ExchangeLogBus.hpp"
#include "Varnock/ProxyServer/SecretRedaction.hpp"
#include "VarnockCore/Breakpoints.hpp"
#include "VarnockCore/Text.hpp"
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

// Only a parsable UUID passes. Anything else is invalid_argument, with the raw text in the
// details.
Uuid idArgument(const Invocation& inv) {
    auto id = Uuid::parse(inv.string("id"));
    if (!id) throw CommandError("invalid_argument", "not a UUID: " + inv.string("id"), {{"id", inv.string("id")}});
    return *id;
}

// Returns a reference into the snapshot so callers can change the rule in place. If several rules
// share the id, the first one wins. If none has it, not_found is thrown.
BreakpointRule& find(QuorvelConfigurationSnapshot& s, const Uuid& id) {
    for (auto& rule : s.breakpointRules)
        if (rule.id == id) return rule;
    throw CommandError("not_found", "没有找到断点：" + id.string() + "。", {{"id", id.string()}});
}

// Used by the reporting lambdas. If the rule is absent from the snapshot they receive, the command
// fails with invalid_argument instead of printing nothing.
json stored(const QuorvelConfigurationSnapshot& s, const Uuid& id) {
    for (const auto& rule : s.breakpointRules)
        if (rule.id == id) return rule;
    throw CommandError("invalid_argument", "断点为空，保存时被丢弃。", {{"id", id.string()}});
}

// Only options that were given change the rule, so break.update keeps every field left
// unspecified. An unknown stage throws before any assignment, so the stage stays as it was.
void apply(BreakpointRule& rule, const Invocation& inv) {
    if (inv.isGiven("urlContains")) rule.urlContains = inv.string("urlContains");
    if (inv.isGiven("methods")) rule.methods = normalizedMethods(inv.string("methods"));
    if (inv.isGiven("stage")) {
        auto stage = parseBreakpointStage(inv.string("stage"));
        if (!stage) throw CommandError("invalid_argument", "--stage 需要是 request、response 或 both", {{"stage", inv.string("stage")}});
        rule.stage = *stage;
    }
}

json settingJSON(const QuorvelConfigurationSnapshot& s) {
    // A missing breakpoints setting is shown as default BreakpointSettings, never as null.
    return {{"breakpoints", s.breakpoints.value_or(BreakpointSettings{})}, {"rules", s.breakpointRules}};
}

std::string summary(const BreakpointSettings& settings) {
    return std::string(settings.enabled ? "断点已开启" : "断点已关闭") + "（暂停最长 " + std::to_string(settings.timeoutSeconds) +
           " 秒后原样继续）。";
}

// Builds the break.on / break.off handler. Both switch only the master flag and leave the rules
// untouched.
Handler change(bool enable) {
    return [enable](const Invocation& inv) {
        ConfigurationEditor editor;
        std::string text;
        auto outcome = editor.edit(
            [&](QuorvelConfigurationSnapshot& s) {
                // Starting from the defaults when the setting is absent means the first switch
                // also stores every other default field.
                BreakpointSettings settings = s.breakpoints.value_or(BreakpointSettings{});
                settings.enabled = enable;
                // Both has and isGiven must hold for the timeout to change. Otherwise the stored
                // timeout, or the default one, is kept.
                if (inv.has("timeout") && inv.isGiven("timeout")) settings.timeoutSeconds = uint32_t(inv.integer("timeout"));
                s.breakpoints = settings;
            },
            [&](const QuorvelConfigurationSnapshot& s) {
                // The summary is taken from the snapshot the reporting lambda receives, so it
                // describes the saved state, not the requested one.
                text = summary(s.breakpoints.value_or(BreakpointSettings{}));
                return settingJSON(s);
            });
        // A message already set by the editor takes precedence over the summary.
        if (!outcome.message) outcome.message = text;
        return outcome;
    };
}

/// Runs `work` against the chosen proxy, turning bus failures into the tool's errors.
template <class Work>
CommandOutcome withProxy(const Invocation& inv, Work work) {
    try {
        std::optional<long> pid;
        if (inv.isGiven("pid")) pid = long(inv.integer("pid"));
        // ExchangeLogBusClient chooses the proxy: the given pid, or whichever one it picks without
        // a pid. The breakpoint client reuses that destination, so both talk to the same process.
        ExchangeLogBusClient picked(pid);
        BreakpointBusClient client(picked.destination());
        return work(client);
    } catch (const ExchangeLogBusError& error) {
        throw exchangeLogBusFailure(error);
    } catch (const BreakpointBusError& error) {
        // notFound and invalid map to the tool's matching codes. failed, and any other kind,
        // leaves the switch and becomes bus_error.
        switch (error.kind) {
        case BreakpointBusError::Kind::notFound: throw CommandError("not_found", error.what());
        case BreakpointBusError::Kind::invalid: throw CommandError("invalid_argument", error.what());
        case BreakpointBusError::Kind::failed: break;
        }
        throw CommandError("bus_error", error.what());
    }
}

// Held exchanges are named by a numeric id from the running proxy, unlike the UUIDs of the rules.
uint64_t pausedId(const Invocation& inv) { return uint64_t(inv.integer("id")); }

/// A held exchange (or a list of them) as printed, credentials replaced when asked.
CommandOutcome shown(const Invocation& inv, json value) {
    // Redaction rewrites the JSON in place before it is wrapped, so the printed output never
    // contains the credentials it replaced.
    if (inv.flag("redact")) redactCredentials(value);
    return CommandOutcome{std::move(value), std::nullopt};
}

BreakpointEdits editsOf(const Invocation& inv) {
    BreakpointEdits edits;
    if (inv.isGiven("method")) edits.method = inv.string("method");
    if (inv.isGiven("url")) edits.url = inv.string("url");
    if (inv.isGiven("status")) edits.status = int(inv.integer("status"));
    if (inv.isGiven("setHeader")) {
        // Each newline-separated line must be "Name: value" with a non-empty name. Both parts are
        // trimmed: "X-A : 1" gives name "X-A" and value "1".
        for (const auto& line : text::tokens(inv.string("setHeader"), U"\n")) {
            const auto colon = line.find(':');
            if (colon == std::string::npos || colon == 0)
                throw CommandError("invalid_argument", "--set-header 需要是 \"Name: value\"：" + line, {{"setHeader", line}});
            edits.setHeaders.push_back({text::trimmed(line.substr(0, colon)), text::trimmed(line.substr(colon + 1))});
        }
    }
    if (inv.isGiven("removeHeader"))
        for (const auto& name : text::tokens(inv.string("removeHeader"), U",\n")) edits.removeHeaders.push_back(text::trimmed(name));
    // The final 2 is passed along with the usage error, as for the other usage errors in these
    // commands.
    if (inv.isGiven("body") && inv.isGiven("bodyFile"))
        throw CommandError("usage", "give either --body or --body-file, not both", {{"command", inv.command->id}}, 2);
    if (inv.isGiven("body")) edits.body = inv.string("body");
    if (inv.isGiven("bodyFile")) edits.body = readInputFile(inv.string("bodyFile"));
    // The size cap applies whichever of the two sources supplied the body.
    if (edits.body && edits.body->size() > kMaximumEditableBreakpointBody)
        throw CommandError("invalid_argument", "正文超过 16 MiB", {{"size", std::to_string(edits.body->size())}});
    return edits;
}

} // namespace

void registerBreakCommands(HandlerTable& t) {
    t["break.list"] = [](const Invocation&) {
        ConfigurationEditor editor;
        // break.list and break.show read with loadRules and never write the configuration.
        return CommandOutcome{json(editor.loadRules().breakpointRules), std::nullopt};
    };
    t["break.show"] = [](const Invocation& inv) {
        ConfigurationEditor editor;
        auto snapshot = editor.loadRules();
        return CommandOutcome{json(find(snapshot, idArgument(inv))), std::nullopt};
    };
    t["break.add"] = [](const Invocation& inv) {
        BreakpointRule rule;
        rule.isEnabled = !inv.flag("disabled");
        // The rule is filled in and checked before the editor is opened, so an invalid rule never
        // reaches the configuration.
        apply(rule, inv);
        // The check runs on the trimmed text, so a URL filter of only spaces is rejected just like
        // an empty one.
        if (text::trimmed(rule.urlContains).empty())
            throw CommandError("invalid_argument", "--url-contains 不能为空", {{"urlContains", rule.urlContains}});
        ConfigurationEditor editor;
        auto outcome = editor.editAddingRule([&](QuorvelConfigurationSnapshot& s) { s.breakpointRules.push_back(rule); },
                                             [&](const QuorvelConfigurationSnapshot& s) { return stored(s, rule.id); });
        // Reloads after saving to read the master switch. If it is off, a note is appended,
        // because the new rule would otherwise appear to do nothing.
        if (!editor.loadRules().breakpoints.value_or(BreakpointSettings{}).enabled) {
            const std::string note = "断点总开关关着：用 quorvelctl break on 开启。";
            outcome.message = outcome.message ? *outcome.message + " " + note : note;
        }
        return outcome;
    };
    t["break.update"] = [](const Invocation& inv) {
        Uuid id = idArgument(inv);
        ConfigurationEditor editor;
        return editor.edit([&](QuorvelConfigurationSnapshot& s) { apply(find(s, id), inv); },
                           [&](const QuorvelConfigurationSnapshot& s) { return stored(s, id); });
    };
    t["break.remove"] = [](const Invocation& inv) {
        Uuid id = idArgument(inv);
        json removed;
        ConfigurationEditor editor;
        return editor.edit(
            [&](QuorvelConfigurationSnapshot& s) {
                // The rule is copied before it is erased, because the reporting lambda can no
                // longer find it in the snapshot afterwards. find also makes an unknown id fail as
                // not_found.
                removed = find(s, id);
                std::erase_if(s.breakpointRules, [&](const BreakpointRule& r) { return r.id == id; });
            },
            [&](const QuorvelConfigurationSnapshot&) { return removed; });
    };
    // Registers break.enable and break.disable from one body. enable is captured by value, so each
    // handler keeps its own flag after the loop ends.
    for (bool enable : {true, false}) {
        t[enable ? "break.enable" : "break.disable"] = [enable](const Invocation& inv) {
            Uuid id = idArgument(inv);
            ConfigurationEditor editor;
            return editor.edit([&](QuorvelConfigurationSnapshot& s) { find(s, id).isEnabled = enable; },
                               [&](const QuorvelConfigurationSnapshot& s) { return stored(s, id); });
        };
    }
    t["break.on"] = change(true);
    t["break.off"] = change(false);

    t["paused.list"] = [](const Invocation& inv) {
        return withProxy(inv, [&](BreakpointBusClient& client) { return shown(inv, client.list()); });
    };
    t["paused.show"] = [](const Invocation& inv) {
        return withProxy(inv, [&](BreakpointBusClient& client) {
            return shown(inv, client.show(pausedId(inv), inv.flag("bodies")));
        });
    };
    t["paused.resume"] = [](const Invocation& inv) {
        // The edits are parsed before the proxy is contacted, so bad arguments fail without any
        // bus traffic.
        const auto edits = editsOf(inv);
        return withProxy(inv, [&](BreakpointBusClient& client) {
            // The message depends only on whether any edit was given, not on what the proxy did
            // with it.
            return CommandOutcome{client.resume(pausedId(inv), edits), edits.empty() ? "已原样继续。" : "已修改后继续。"};
        });
    };
    t["paused.abort"] = [](const Invocation& inv) {
        return withProxy(inv, [&](BreakpointBusClient& client) {
            return CommandOutcome{client.abort(pausedId(inv), inv.flag("close")), "已中止。"};
        });
    };
    t["paused.wait"] = [](const Invocation& inv) {
        // The deadline defaults to 30 seconds.
        const auto limit = std::chrono::seconds(inv.isGiven("timeout") ? inv.integer("timeout") : 30);
        return withProxy(inv, [&](BreakpointBusClient& client) {
            // Polled: a blocking call would hold the proxy's bus thread.
            const auto deadline = std::chrono::steady_clock::now() + limit;
            for (;;) {
                json held = client.list();
                // The first held exchange in list order is shown, always with bodies, even without
                // --bodies.
                if (held.is_array() && !held.empty())
                    return shown(inv, client.show(held[0]["id"].get<uint64_t>(), true));
                // The deadline is checked only after a poll, so at least one list call always
                // happens, even with a zero timeout.
                if (std::chrono::steady_clock::now() >= deadline)
                    throw CommandError("timeout", "在 " + std::to_string(limit.count()) + " 秒内没有交换被断点暂停。");
                // 100 ms between polls bounds how often the bus is queried while waiting.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    };
}

} // namespace quorvel::ctl
