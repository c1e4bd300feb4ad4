#include "VarnockCore/QuorvelConfigurationSnapshot.hpp"

#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel {

using nlohmann::json;

QuorvelConfigurationSnapshot QuorvelConfigurationSnapshot::fromConfiguration(const ProxyConfiguration& configuration) {
    QuorvelConfigurationSnapshot snapshot;
    snapshot.schemaVersion = 1;
    snapshot.appIdentifier = QuorvelDefaults::appIdentifier;
    snapshot.forwardRuleGroups = configuration.forwardRuleGroups;
    snapshot.headerRules = configuration.additionalHeaders;
    snapshot.corsRules = configuration.cors.rules;
    snapshot.mockRules = configuration.mockRules;
    snapshot.sourceApps = configuration.sourceApps;
    // Defaults stay absent, as in a document written before these settings existed.
    if (configuration.upstreamTrust != UpstreamTrust{}) snapshot.upstreamTrust = configuration.upstreamTrust;
    if (configuration.upstreamProxy != UpstreamProxySetting{}) snapshot.upstreamProxy = configuration.upstreamProxy;
    if (configuration.keepClientConnectionsAlive) snapshot.keepClientConnectionsAlive = true;
    return snapshot;
}

ProxyConfiguration QuorvelConfigurationSnapshot::configuration(std::uint16_t listenPort) const {
    ProxyConfiguration configuration;
    configuration.listenPort = listenPort;
    configuration.targetPort = 3000;
    configuration.additionalHeaders = headerRules;
    configuration.rewriteToLocalhost = false;
    configuration.configureSystemProxy = true;
    configuration.interceptHTTPS = true;
    configuration.cors = CORSConfiguration(corsRules);
    configuration.forwardRuleGroups = forwardRuleGroups;
    configuration.mockRules = mockRules;
    configuration.sourceApps = sourceApps;
    configuration.upstreamTrust = upstreamTrust.value_or(UpstreamTrust{});
    configuration.upstreamProxy = upstreamProxy.value_or(UpstreamProxySetting{});
    configuration.keepClientConnectionsAlive = keepClientConnectionsAlive.value_or(false);
    return configuration;
}

void to_json(json& j, const QuorvelConfigurationSnapshot& snapshot) {
    j = json{{"schemaVersion", snapshot.schemaVersion}, {"appIdentifier", snapshot.appIdentifier},
             {"forwardRuleGroups", snapshot.forwardRuleGroups}, {"headerRules", snapshot.headerRules},
             {"corsRules", snapshot.corsRules},         {"mockRules", snapshot.mockRules},
             {"sourceApps", snapshot.sourceApps}};
    if (snapshot.upstreamTrust) j["upstreamTrust"] = *snapshot.upstreamTrust;
    if (snapshot.upstreamProxy) j["upstreamProxy"] = *snapshot.upstreamProxy;
    if (snapshot.keepClientConnectionsAlive) j["keepClientConnectionsAlive"] = *snapshot.keepClientConnectionsAlive;
}

namespace {

template <typename T>
T requiredKey(const json& j, const char* key) {
    auto found = j.find(key);
    if (found == j.end()) throw QuorvelSnapshotDecodingError(std::string("缺少键 \"") + key + "\"。");
    try {
        return found->get<T>();
    } catch (const json::exception& error) {
        throw QuorvelSnapshotDecodingError(std::string("键 \"") + key + "\" 的值无效：" + error.what());
    }
}

template <typename T>
std::optional<T> optionalKey(const json& j, const char* key) {
    auto found = j.find(key);
    if (found == j.end()) return std::nullopt;
    try {
        return found->get<T>();
    } catch (const json::exception& error) {
        throw QuorvelSnapshotDecodingError(std::string("键 \"") + key + "\" 的值无效：" + error.what());
    } catch (const UpstreamSettingsError& error) {
        throw QuorvelSnapshotDecodingError(std::string("键 \"") + key + "\" 的值无效：" + error.what());
    }
}

} // namespace

void from_json(const json& j, QuorvelConfigurationSnapshot& snapshot) {
    if (!j.is_object()) throw QuorvelSnapshotDecodingError("配置必须是一个 JSON 对象。");
    QuorvelConfigurationSnapshot decoded;
    const auto version = j.find("schemaVersion");
    if (version == j.end()) throw QuorvelSnapshotDecodingError("缺少键 \"schemaVersion\"。");
    if (!version->is_number_integer() || (version->is_number_unsigned() && version->get<std::uint64_t>() > INT64_MAX))
        throw QuorvelSnapshotDecodingError("键 \"schemaVersion\" 的值必须是整数。");
    decoded.schemaVersion = version->get<std::int64_t>();
    decoded.appIdentifier = requiredKey<std::string>(j, "appIdentifier");
    decoded.forwardRuleGroups = requiredKey<std::vector<ForwardRuleGroup>>(j, "forwardRuleGroups");
    decoded.headerRules = requiredKey<std::vector<HTTPHeader>>(j, "headerRules");
    decoded.corsRules = requiredKey<std::vector<CORSRule>>(j, "corsRules");
    decoded.mockRules = requiredKey<std::vector<MockRule>>(j, "mockRules");
    decoded.sourceApps = requiredKey<std::string>(j, "sourceApps");
    decoded.upstreamTrust = optionalKey<UpstreamTrust>(j, "upstreamTrust");
    decoded.upstreamProxy = optionalKey<UpstreamProxySetting>(j, "upstreamProxy");
    if (j.contains("keepClientConnectionsAlive"))
        decoded.keepClientConnectionsAlive = requiredKey<bool>(j, "keepClientConnectionsAlive");
    snapshot = std::move(decoded);
}

QuorvelConfigurationSnapshot decodeSnapshot(std::string_view data) {
    json document;
    try {
        document = json::parse(data.begin(), data.end());
    } catch (const json::exception& error) {  // a syntax error, or a number out of range
        throw QuorvelSnapshotDecodingError(std::string("不是有效的 JSON：") + error.what());
    }
    return document.get<QuorvelConfigurationSnapshot>();
}

} // namespace quorvel
