// devices …: phones and tablets on the local network through the device listener.
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

#include "Varnock/Host/FirewallHint.hpp"
#include "VarnockCore/DeviceAccess.hpp"
#include "VarnockCore/LocalNetworks.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

json settingJSON(const QuorvelConfigurationSnapshot& snapshot) {
    // A snapshot with no devices entry reads as a default DeviceAccess. The editing path below
    // uses the same default.
    const DeviceAccess access = snapshot.devices.value_or(DeviceAccess{});
    const auto networks = localInterfaceNetworks();
    json addresses = json::array();
    for (const auto& local : networks) {
        // A colon marks an IPv6 address, which needs brackets in host:port form: fe80::1 with port
        // 8888 gives "[fe80::1]:8888".
        const bool v6 = local.address.find(':') != std::string::npos;
        const std::string host = v6 ? "[" + local.address + "]" : local.address;
        addresses.push_back({{"interface", local.interfaceName},
                             {"address", local.address},
                             {"network", local.network.text()},
                             {"proxy", host + ":" + std::to_string(access.port)},
                             {"setupURL", "http://" + host + ":" + std::to_string(access.port) + "/"}});
    }
    json firewall = json::array();
    // One entry is added per firewall hint for the configured port.
    for (const auto& hint : firewallHints(access.port))
        firewall.push_back({{"firewall", hint.firewall}, {"state", hint.state}, {"message", hint.message}});
    return {{"devices", access},
            {"effectiveAllowedNetworks", access.allowedNetworks.empty() ? networkTexts(networks) : access.allowedNetworks},
            {"addresses", addresses},
            {"firewall", firewall}};
}

std::string summary(const QuorvelConfigurationSnapshot& snapshot, const json& data) {
    const DeviceAccess access = snapshot.devices.value_or(DeviceAccess{});
    std::string text = access.enabled ? "设备调试已开启：局域网设备可把 Wi-Fi 代理设为本机地址、端口 " + std::to_string(access.port)
                                      : "设备调试已关闭（端口 " + std::to_string(access.port) + "）";
    std::vector<std::string> proxies;
    // Relies on settingJSON's layout: each address has "proxy", "effectiveAllowedNetworks" is a
    // string array, and each firewall entry has "state" and "message".
    for (const auto& address : data["addresses"]) proxies.push_back(address["proxy"].get<std::string>());
    if (!proxies.empty()) text += "；本机地址：" + text::join(proxies, ", ");
    text += "；允许的网段：" + text::join(data["effectiveAllowedNetworks"].get<std::vector<std::string>>(), ", ");
    text += access.enabled ? "。在手机上打开 http://quorvel.setup/ 安装根证书。" : "。用 quorvelctl devices on 开启。";
    // Only hints whose state is not "open" are added, each on a line of its own.
    for (const auto& hint : data["firewall"])
        if (hint["state"] != "open") text += "\n" + hint["message"].get<std::string>();
    return text;
}

// Builds a handler that applies `edit` to the device settings inside the editor's locked change. A
// DeviceAccessError becomes invalid_argument, thrown from the change step, so nothing is written.
Handler change(std::function<void(DeviceAccess&, const Invocation&)> edit) {
    return [edit](const Invocation& inv) {
        ConfigurationEditor editor;
        std::string text;
        auto outcome = editor.edit(
            [&](QuorvelConfigurationSnapshot& s) {
                DeviceAccess access = s.devices.value_or(DeviceAccess{});
                try {
                    edit(access, inv);
                } catch (const DeviceAccessError& error) {
                    throw CommandError("invalid_argument", error.what());
                }
                // The settings are written back even when unchanged, so a snapshot with no devices
                // entry gains an explicit one.
                s.devices = access;
            },
            [&](const QuorvelConfigurationSnapshot& s) {
                auto data = settingJSON(s);
                // The summary is built from the normalised snapshot in the result step, so it
                // describes what is about to be saved.
                text = summary(s, data);
                return data;
            });
        // A note about a failed change notice takes the place of the summary. Otherwise the
        // summary is the message.
        if (!outcome.message) outcome.message = text;
        return outcome;
    };
}

} // namespace

void registerDevicesCommands(HandlerTable& t) {
    t["devices.show"] = [](const Invocation&) {
        ConfigurationEditor editor;
        // loadRules is enough here, so showing the settings never triggers an application scan.
        const auto snapshot = editor.loadRules();
        auto data = settingJSON(snapshot);
        return CommandOutcome{data, summary(snapshot, data)};
    };
    t["devices.on"] = change([](DeviceAccess& access, const Invocation&) {
        access.enabled = true;
        // The networks of this moment, written down so that they show and can be edited.
        if (access.allowedNetworks.empty()) access.allowedNetworks = networkTexts(localInterfaceNetworks());
    });
    t["devices.off"] = change([](DeviceAccess& access, const Invocation&) { access.enabled = false; });
    t["devices.set"] = change([](DeviceAccess& access, const Invocation& inv) {
        // At least one of --port and --allow must be given.
        if (!inv.isGiven("port") && !inv.isGiven("allow"))
            throw CommandError("invalid_argument", "需要 --port N 或 --allow CIDR,...。");
        if (inv.isGiven("port")) access.port = uint16_t(inv.integer("port"));
        // --allow replaces the whole allowed list rather than adding to it.
        if (inv.isGiven("allow")) access.allowedNetworks = parseNetworkList(inv.string("allow"));
    });
}

} // namespace quorvel::ctl
