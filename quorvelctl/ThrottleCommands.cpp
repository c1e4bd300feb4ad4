// throttle …: network conditions, traffic slowed down on purpose.
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

#include "VarnockCore/NetworkConditions.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

// A snapshot with no network conditions shows the defaults of NetworkConditions{}, together with
// the profile they resolve to and the list of presets.
json settingJSON(const QuorvelConfigurationSnapshot& snapshot) {
    const NetworkConditions conditions = snapshot.networkConditions.value_or(NetworkConditions{});
    return {{"networkConditions", conditions},
            {"effective", conditions.effectiveProfile()},
            {"presets", networkPresets()}};
}

// Describes the effective profile: a rate of 0 is shown as unlimited. When simulation is off, the
// text opens a parenthesis that the closing step ends, together with a hint for turning it on.
std::string summary(const NetworkConditions& conditions) {
    const NetworkProfile profile = conditions.effectiveProfile();
    auto rate = [](uint32_t kbps) { return kbps == 0 ? std::string("不限") : std::to_string(kbps) + " kbit/s"; };
    std::string text = (conditions.enabled ? "网络模拟已开启：" : "网络模拟已关闭（档位 ") + profile.name + "，下行 " +
                       rate(profile.downloadKbps) + "，上行 " + rate(profile.uploadKbps) + "，延迟 " +
                       std::to_string(profile.latencyMilliseconds) + " ms";
    // An empty host list means the conditions apply to every host; otherwise the listed host names
    // are joined with ", ".
    text += conditions.hosts.empty() ? "，所有主机" : "，仅含 " + text::join(conditions.hosts, ", ") + " 的主机";
    text += conditions.enabled ? "。" : "）。用 quorvelctl throttle on 开启。";
    return text;
}

// Builds a handler that edits the stored network conditions through ConfigurationEditor::edit. The
// first lambda changes the snapshot, and the second builds the JSON and the summary from the
// resulting snapshot. The summary becomes the message only when the editor's outcome carries none.
Handler change(std::function<void(NetworkConditions&, const Invocation&)> edit) {
    return [edit](const Invocation& inv) {
        ConfigurationEditor editor;
        std::string text;
        auto outcome = editor.edit(
            [&](QuorvelConfigurationSnapshot& s) {
                // Missing conditions start from the defaults, so the first edit stores a complete
                // value.
                NetworkConditions conditions = s.networkConditions.value_or(NetworkConditions{});
                edit(conditions, inv);
                s.networkConditions = conditions;
            },
            [&](const QuorvelConfigurationSnapshot& s) {
                text = summary(s.networkConditions.value_or(NetworkConditions{}));
                return settingJSON(s);
            });
        if (!outcome.message) outcome.message = text;
        return outcome;
    };
}

} // namespace

void registerThrottleCommands(HandlerTable& t) {
    t["throttle.show"] = [](const Invocation&) {
        ConfigurationEditor editor;
        const auto snapshot = editor.loadRules();
        return CommandOutcome{settingJSON(snapshot), summary(snapshot.networkConditions.value_or(NetworkConditions{}))};
    };
    t["throttle.on"] = change([](NetworkConditions& c, const Invocation&) { c.enabled = true; });
    t["throttle.off"] = change([](NetworkConditions& c, const Invocation&) { c.enabled = false; });
    t["throttle.set"] = change([](NetworkConditions& c, const Invocation& inv) {
        // Any one of --down, --up or --latency makes this a custom profile.
        const bool custom = inv.isGiven("down") || inv.isGiven("up") || inv.isGiven("latency");
        if (inv.isGiven("profile") && custom)
            throw CommandError("invalid_argument", "--profile 与 --down/--up/--latency 只能选一种：自定义档位用后三者。");
        // At least one kind of change is required; --hosts alone changes only the host list and
        // leaves the profile as it was.
        if (!inv.isGiven("profile") && !custom && !inv.isGiven("hosts"))
            throw CommandError("invalid_argument", "需要 --profile NAME，或 --down KBPS --up KBPS --latency MS，或 --hosts。");
        if (inv.isGiven("profile")) {
            const std::string name = text::trimmed(inv.string("profile"));
            const NetworkProfile* preset = networkPreset(name);
            // A name is accepted when it matches a preset or equals the custom profile name,
            // ignoring ASCII case.
            if (!preset && !text::equalsIgnoringASCIICase(name, NetworkConditions::customProfileName))
                throw CommandError("invalid_argument", "未知的档位：" + name + "（可选 2G、3G、4G、DSL、custom）。",
                                   {{"profile", name}});
            // The preset's own name is stored rather than the typed spelling.
            c.profile = preset ? preset->name : std::string(NetworkConditions::customProfileName);
        }
        if (custom) {
            // Rates and latency that are not given keep their previous values, so "--down 500"
            // alone changes only the download rate.
            c.profile = std::string(NetworkConditions::customProfileName);
            if (inv.isGiven("down")) c.downloadKbps = uint32_t(inv.integer("down"));
            if (inv.isGiven("up")) c.uploadKbps = uint32_t(inv.integer("up"));
            if (inv.isGiven("latency")) c.latencyMilliseconds = uint32_t(inv.integer("latency"));
        }
        // A given host list replaces the previous one entirely.
        if (inv.isGiven("hosts")) c.hosts = parseNetworkHostList(inv.string("hosts"));
    });
}

} // namespace quorvel::ctl
