// system-proxy status | apply --port N | restore: the desktop's proxy settings.
#include "quorvelctl/Commands.hpp"

#include "Varnock/Host/SystemProxyController.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel::ctl {

namespace {

using nlohmann::json;

// "mode" appears only when the backend reports one.
json stateJSON(const ProxyState& state) {
    json object = {{"enabled", state.enabled}, {"server", state.server}, {"port", state.port}};
    if (state.mode) object["mode"] = *state.mode;
    return object;
}

// One entry per network service the backend lists, with the state of its web proxy and of its
// secure web proxy.
json servicesJSON(SystemProxyBackend& backend) {
    json services = json::array();
    for (const auto& service : backend.networkServices()) {
        services.push_back({{"name", service},
                            {"webProxy", stateJSON(backend.proxyState(ProxyKind::webProxy, service))},
                            {"secureWebProxy", stateJSON(backend.proxyState(ProxyKind::secureWebProxy, service))}});
    }
    return services;
}

// "applied" means the controller holds a snapshot of the settings it replaced; appliedPort is null
// when no port is recorded.
json controllerJSON(SystemProxyController& controller) {
    return {{"services", servicesJSON(controller.backend())},
            {"applied", !controller.snapshot().empty()},
            {"appliedPort", controller.appliedPort() ? json(*controller.appliedPort()) : json(nullptr)}};
}

// Runs an operation, turning the controller's failures into the command's error envelope.
template <typename Operation>
CommandOutcome withController(Operation operation) {
    try {
        // The controller is built inside the try, so failures while constructing it also become
        // the command's error envelope.
        SystemProxyController controller(QuorvelDefaults::appDefaults());
        return operation(controller);
    } catch (const SystemProxyError& error) {
        std::map<std::string, std::string> details;
        std::string joined;
        // The error's arguments are joined with spaces. For settingNotApplied they go under
        // "setting"; for other kinds they go under "arguments" when non-empty, and the tool's
        // output is added when there is any.
        for (const auto& argument : error.arguments()) joined += (joined.empty() ? "" : " ") + argument;
        if (error.kind() == SystemProxyError::Kind::settingNotApplied) details["setting"] = joined;
        else if (!joined.empty()) details["arguments"] = joined;
        if (!error.output().empty()) details["output"] = error.output();
        throw CommandError("system_proxy_error", error.what(), std::move(details));
    } catch (const QuorvelDefaultsError& error) {
        // Failures of the defaults storage are reported as io_error, with no details.
        throw CommandError("io_error", error.what());
    }
}

// A running `serve` reloads on the change notification and so learns the proxy recorded (or
// forgotten) here, which the "previous proxy" upstream setting goes through.
void announceRecordedProxyChange() {
    QuorvelConfigurationRepository(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter())
        .postConfigurationChanged();
}

} // namespace

void registerSystemProxyCommands(HandlerTable& table) {
    table["system-proxy.status"] = [](const Invocation&) {
        return withController([](SystemProxyController& controller) { return CommandOutcome{controllerJSON(controller), {}}; });
    };
    table["system-proxy.apply"] = [](const Invocation& invocation) {
        const auto port = static_cast<uint16_t>(invocation.integer("port"));
        return withController([port](SystemProxyController& controller) {
            controller.apply(port);
            // Posted after apply, so a reloading `serve` finds the newly recorded previous proxy.
            announceRecordedProxyChange();
            return CommandOutcome{controllerJSON(controller),
                                  "系统代理已指向 127.0.0.1:" + std::to_string(port) + "。"};
        });
    };
    table["system-proxy.restore"] = [](const Invocation&) {
        return withController([](SystemProxyController& controller) {
            // Read before restore runs, so "restored" and the message tell whether there was
            // anything to restore.
            const bool recorded = !controller.snapshot().empty();
            controller.restore();
            // With nothing recorded, no change notification is posted.
            if (recorded) announceRecordedProxyChange();
            json data = controllerJSON(controller);
            data["restored"] = recorded;
            return CommandOutcome{data, recorded ? "已恢复系统代理设置。" : "没有需要恢复的系统代理设置。"};
        });
    };
}

} // namespace quorvel::ctl
