#include "Varnock/Host/SystemProxyController.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Varnock/Host/DesktopProxyBackend.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel {

using nlohmann::json;

// The enum has just these two values, so anything other than webProxy maps to the secure name.
const char* proxyKindName(ProxyKind kind) {
    return kind == ProxyKind::webProxy ? "webproxy" : "securewebproxy";
}

// --- errors -------------------------------------------------------------------------------

SystemProxyError::SystemProxyError(Kind kind, std::string description, std::vector<std::string> arguments,
                                   std::string output)
    : std::runtime_error(std::move(description)), kind_(kind), arguments_(std::move(arguments)),
      output_(std::move(output)) {}

SystemProxyError SystemProxyError::networkSetupFailed(std::vector<std::string> arguments, std::string output) {
    std::string joined;
    for (const auto& argument : arguments) {
        if (!joined.empty()) joined += ' ';
        joined += argument;
    }
    std::string description = "`networksetup " + joined + "` 执行失败：" + output;
    return SystemProxyError(Kind::networkSetupFailed, std::move(description), std::move(arguments), std::move(output));
}

SystemProxyError SystemProxyError::noNetworkServices() {
    return SystemProxyError(Kind::noNetworkServices, "未找到可配置的网络服务。", {}, {});
}

SystemProxyError SystemProxyError::settingNotApplied(std::string setting, std::string reason) {
    std::string description = "系统代理设置 `" + setting + "` 写入失败：" + reason;
    // The setting name becomes the single element of arguments() and the reason becomes output().
    return SystemProxyError(Kind::settingNotApplied, std::move(description), {std::move(setting)}, std::move(reason));
}

// --- snapshot encoding --------------------------------------------------------------------

namespace {

json stateToJSON(const ProxyState& state) {
    json object = {{"enabled", state.enabled}, {"server", state.server}, {"port", state.port}};
    // The mode key is written only when present, so a state without a mode decodes back to nullopt
    // rather than to an empty string.
    if (state.mode) object["mode"] = *state.mode;
    return object;
}

std::optional<ProxyState> stateFromJSON(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto enabled = value.find("enabled");
    auto server = value.find("server");
    auto port = value.find("port");
    // All three required keys must exist with exact JSON types; port is kept as text, so a numeric
    // port such as 8080 rejects the whole state.
    if (enabled == value.end() || !enabled->is_boolean() || server == value.end() || !server->is_string() ||
        port == value.end() || !port->is_string()) {
        return std::nullopt;
    }
    ProxyState state{enabled->get<bool>(), server->get<std::string>(), port->get<std::string>(), std::nullopt};
    // mode is optional, but when present it must be a string; a null or a number invalidates the
    // state instead of being dropped.
    if (auto mode = value.find("mode"); mode != value.end()) {
        if (!mode->is_string()) return std::nullopt;
        state.mode = mode->get<std::string>();
    }
    return state;
}

// Matches only enabled settings whose server is the loopback literal or "localhost" and whose port
// text equals the decimal form exactly, so "08080" does not match port 8080.
bool pointsAtProxy(const ProxyState& state, uint16_t port) {
    return state.enabled && (state.server == "127.0.0.1" || state.server == "localhost") &&
           state.port == std::to_string(port);
}

} // namespace

json snapshotToJSON(const SystemProxySnapshot& snapshot) {
    json object = json::object();
    // Services become object keys holding both states, written in the std::map's sorted name
    // order.
    for (const auto& [service, states] : snapshot) {
        object[service] = {{"webProxy", stateToJSON(states.webProxy)},
                           {"secureWebProxy", stateToJSON(states.secureWebProxy)}};
    }
    return object;
}

std::optional<SystemProxySnapshot> snapshotFromJSON(const json& value) {
    if (!value.is_object()) return std::nullopt;
    SystemProxySnapshot snapshot;
    // One malformed service rejects the whole snapshot, so a partly readable record is never
    // half-restored.
    for (const auto& [service, states] : value.items()) {
        if (!states.is_object() || !states.contains("webProxy") || !states.contains("secureWebProxy")) {
            return std::nullopt;
        }
        auto web = stateFromJSON(states["webProxy"]);
        auto secure = stateFromJSON(states["secureWebProxy"]);
        if (!web || !secure) return std::nullopt;
        snapshot[service] = ServiceSnapshot{*web, *secure};
    }
    return snapshot;
}

// --- backend ------------------------------------------------------------------------------

void SystemProxyBackend::restoreProxyState(ProxyKind kind, const std::string& service, const ProxyState& state) {
    // Server and port are written back only when both were recorded; otherwise whatever apply
    // wrote stays, and only the on/off state and mode are restored.
    if (!state.server.empty() && !state.port.empty()) setProxy(kind, service, state.server, state.port);
    setProxyState(kind, service, state.enabled, state.mode);
}

void SystemProxyBackend::applyService(const std::string& service, const std::string& server, const std::string& port,
                                      bool enabled, const ServiceSnapshot& recorded) {
    // Both kinds get the new server and port before either is switched, so a setting is switched
    // on only once it points at the new address.
    setProxy(ProxyKind::webProxy, service, server, port);
    setProxy(ProxyKind::secureWebProxy, service, server, port);
    // When enabled is false, each kind returns to its own recorded mode.
    setProxyState(ProxyKind::webProxy, service, enabled, recorded.webProxy.mode);
    setProxyState(ProxyKind::secureWebProxy, service, enabled, recorded.secureWebProxy.mode);
}

void SystemProxyBackend::restoreService(const std::string& service, const ServiceSnapshot& recorded) {
    restoreProxyState(ProxyKind::webProxy, service, recorded.webProxy);
    restoreProxyState(ProxyKind::secureWebProxy, service, recorded.secureWebProxy);
}

std::unique_ptr<SystemProxyBackend> makeSystemProxyBackend() {
    // This always builds a DesktopProxyBackend; no platform choice is made here.
    return std::make_unique<DesktopProxyBackend>();
}

// --- controller ---------------------------------------------------------------------------

SystemProxyController::SystemProxyController(std::shared_ptr<QuorvelDefaults> defaults,
                                             std::unique_ptr<SystemProxyBackend> backend)
    : defaults_(std::move(defaults)), backend_(std::move(backend)) {
    // The stored state is read at construction, so snapshot() and appliedPort() reflect the store
    // before any operation runs.
    reloadSnapshot();
}

// quorvelctl's system-proxy commands write the same keys; whoever applies or restores next
// must see their snapshot, or the user's own settings are recorded over and lost.
void SystemProxyController::reloadSnapshot() {
    snapshot_ = loadSnapshot(*defaults_);
    appliedPort_.reset();
    // A missing port or one outside 1–65535 leaves appliedPort_ empty instead of truncating, e.g.
    // 70000 is ignored rather than becoming 4464.
    if (auto port = defaults_->integer(appliedPortKey); port && *port >= 1 && *port <= 65535) {
        appliedPort_ = static_cast<uint16_t>(*port);
    }
}

namespace {

std::optional<UpstreamProxyAddress> manualProxyOf(const ProxyState& state) {
    // Only an enabled setting with both a server and a port counts as a manual proxy.
    if (!state.enabled || state.server.empty() || state.port.empty()) return std::nullopt;
    std::string server = state.server;
    // Some desktops keep what the user typed, scheme included.
    if (auto scheme = server.find("://"); scheme != std::string::npos) server.erase(0, scheme + 3);
    while (!server.empty() && server.back() == '/') server.pop_back();
    if (server.find(':') != std::string::npos && server.front() != '[') server = "[" + server + "]";
    try {
        // A parse failure means "no previous proxy" here, not an error for the caller.
        return parseUpstreamProxyURL("http://" + server + ":" + state.port);
    } catch (const UpstreamSettingsError&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<UpstreamProxyAddress> previousManualProxy(const SystemProxySnapshot& snapshot) {
    // Services are tried in sorted name order, and within each the web proxy before the secure
    // one; the first usable setting wins.
    for (const auto& [service, states] : snapshot) {
        if (auto proxy = manualProxyOf(states.webProxy)) return proxy;
        if (auto proxy = manualProxyOf(states.secureWebProxy)) return proxy;
    }
    return std::nullopt;
}

std::optional<UpstreamProxyAddress> previousManualProxy(const QuorvelDefaults& defaults) {
    // Reads the store directly through the static loader, so no controller or backend is needed.
    return previousManualProxy(SystemProxyController::loadSnapshot(defaults));
}

SystemProxyController::SystemProxyController(std::shared_ptr<QuorvelDefaults> defaults)
    : SystemProxyController(std::move(defaults), makeSystemProxyBackend()) {}

SystemProxySnapshot SystemProxyController::loadSnapshot(const QuorvelDefaults& defaults) {
    auto data = defaults.data(snapshotKey);
    if (!data) return {};
    // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing.
    json value = json::parse(data->begin(), data->end(), nullptr, false);
    if (value.is_discarded()) return {};
    // A record that parses but does not decode is treated the same as no record.
    return snapshotFromJSON(value).value_or(SystemProxySnapshot{});
}

// Throws when the store cannot be written: applying without a saved snapshot would leave
// nothing to restore after a crash.
void SystemProxyController::saveSnapshot() {
    // An empty snapshot erases both keys together, so an applied port is never left stored without
    // its snapshot.
    if (snapshot_.empty()) {
        defaults_->edit([](DefaultsDictionary& values) {
            values.erase(snapshotKey);
            values.erase(appliedPortKey);
        });
        return;
    }
    std::string encoded;
    try {
        // dump can throw, for instance on a service name or server that is not valid UTF-8.
        encoded = snapshotToJSON(snapshot_).dump();
    } catch (const json::exception&) {
        return;  // an unencodable snapshot leaves the stored one as it was
    }
    const auto port = appliedPort_;
    defaults_->edit([&](DefaultsDictionary& values) {
        values[snapshotKey] = DefaultsData(encoded.begin(), encoded.end());
        // Without an applied port the stored port key is left as it was rather than erased.
        if (port) values[appliedPortKey] = std::int64_t(*port);
    });
}

void SystemProxyController::setProxyEnabled(bool enabled, uint16_t port) {
    const std::string portText = std::to_string(port);
    // Only services present in the snapshot are touched; their recorded modes are passed along for
    // when enabled is false.
    for (const auto& [service, states] : snapshot_) backend_->applyService(service, "127.0.0.1", portText, enabled, states);
}

void SystemProxyController::apply(uint16_t port) {
    reloadSnapshot();
    if (!snapshot_.empty()) {
        // Already applied: the settings recorded first are the user's own and stay.
        appliedPort_ = port;
        // The new port is stored before the settings change, so after a crash the launch clean-up
        // looks for the matching port.
        saveSnapshot();
        setProxyEnabled(true, port);
        return;
    }
    const auto services = backend_->networkServices();
    // Nothing has been read or written yet, so this throw leaves store and settings unchanged.
    if (services.empty()) throw SystemProxyError::noNetworkServices();
    SystemProxySnapshot recorded;
    // Every service's current settings are read before any of them is changed.
    for (const auto& service : services) {
        ServiceSnapshot states;
        states.webProxy = backend_->proxyState(ProxyKind::webProxy, service);
        states.secureWebProxy = backend_->proxyState(ProxyKind::secureWebProxy, service);
        recorded[service] = std::move(states);
    }
    const auto previousPort = appliedPort_;
    snapshot_ = std::move(recorded);
    appliedPort_ = port;
    try {
        saveSnapshot();
    } catch (...) {
        snapshot_.clear();
        appliedPort_ = previousPort;
        throw;
    }
    setProxyEnabled(true, port);
}

void SystemProxyController::restore() {
    reloadSnapshot();
    // With no record there is nothing to put back, so the call does nothing.
    if (snapshot_.empty()) return;
    try {
        // A backend throw part way leaves earlier services restored; the snapshot stays intact in
        // memory and is saved again for a retry.
        for (const auto& [service, states] : snapshot_) backend_->restoreService(service, states);
    } catch (...) {
        try {
            saveSnapshot();
        } catch (...) {
            // The restore error is the one to report.
        }
        throw;
    }
    // Clearing and then saving goes through saveSnapshot's empty branch, erasing both stored keys.
    snapshot_.clear();
    appliedPort_.reset();
    try {
        // Only QuorvelDefaultsError is swallowed; any other exception still propagates, after the
        // settings are already back.
        saveSnapshot();
    } catch (const QuorvelDefaultsError&) {
        // The settings are back. A stale stored snapshot is dropped at the next launch,
        // because nothing points at the proxy any more.
    }
}

std::vector<uint16_t> SystemProxyController::staleProxyPorts(uint16_t fallbackPort) const {
    // E.g. fallback 8080 with applied 9090 gives {8080, 9090}; applied 8080 gives just {8080},
    // without a duplicate.
    std::vector<uint16_t> ports{fallbackPort};
    if (appliedPort_ && *appliedPort_ != fallbackPort) ports.push_back(*appliedPort_);
    std::sort(ports.begin(), ports.end());
    return ports;
}

bool SystemProxyController::restoreStaleVarnockIfNeeded(uint16_t port) {
    // Reloading first brings in a port applied by another process, so it is among the candidates.
    reloadSnapshot();
    const auto services = backend_->networkServices();
    const auto ports = staleProxyPorts(port);
    bool found = false;
    for (const auto& service : services) {
        const auto web = backend_->proxyState(ProxyKind::webProxy, service);
        const auto secure = backend_->proxyState(ProxyKind::secureWebProxy, service);
        // The || short-circuits once a match is found, and the service loop stops at the first
        // service that matches.
        for (uint16_t candidate : ports) found = found || pointsAtProxy(web, candidate);
        for (uint16_t candidate : ports) found = found || pointsAtProxy(secure, candidate);
        if (found) break;
    }
    if (found) {
        if (!snapshot_.empty()) {
            // restore reloads the snapshot itself and puts every recorded service back, not only
            // the matching one.
            restore();
            return true;
        }
        // Nothing recorded: switch the settings that point at the proxy off, leaving server
        // and port in place.
        for (const auto& service : services) {
            // Each check re-reads the setting from the backend, and switching off passes no mode.
            for (uint16_t candidate : ports) {
                if (pointsAtProxy(backend_->proxyState(ProxyKind::webProxy, service), candidate)) {
                    backend_->setProxyState(ProxyKind::webProxy, service, false, std::nullopt);
                }
                if (pointsAtProxy(backend_->proxyState(ProxyKind::secureWebProxy, service), candidate)) {
                    backend_->setProxyState(ProxyKind::secureWebProxy, service, false, std::nullopt);
                }
            }
        }
        return true;
    }
    if (!snapshot_.empty()) {
        // Someone changed the settings since; the recorded ones are no longer ours to restore.
        snapshot_.clear();
        appliedPort_.reset();
        // Unlike in restore, a store failure here propagates to the caller.
        saveSnapshot();
    }
    return false;
}

} // namespace quorvel
