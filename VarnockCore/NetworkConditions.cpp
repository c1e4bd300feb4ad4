/*
 * Holds the throttling presets and checks, reads and writes the network conditions setting.
 * effectiveProfile picks either a preset's figures or the custom ones, and throttles decides per
 * host. normalizedNetworkConditions canonicalises a value and bounds its figures, throwing
 * NetworkConditionsError when it cannot. networkConditionsSection turns that error into a
 * configuration validation error. from_json uses figure to reject out-of-range numbers before
 * normalisation is reached.
 */
#include "VarnockCore/NetworkConditions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

using nlohmann::json;

const std::vector<NetworkProfile>& networkPresets() {
    // Each entry is a name, download kbit/s, upload kbit/s and added latency in milliseconds; the
    // list is built once, on first call.
    static const std::vector<NetworkProfile> presets = {
        {"2G", 250, 50, 300},
        {"3G", 1600, 768, 150},
        {"4G", 9000, 1500, 60},
        {"DSL", 2000, 1000, 5},
    };
    return presets;
}

const NetworkProfile* networkPreset(std::string_view name) {
    for (const auto& preset : networkPresets())
        if (text::equalsIgnoringASCIICase(preset.name, name)) return &preset;
    return nullptr;
}

NetworkProfile NetworkConditions::effectiveProfile() const {
    // Any text that is not a preset name, not only "custom", falls back to the custom figures
    // under the name "custom".
    if (const NetworkProfile* preset = networkPreset(profile)) return *preset;
    return {std::string(customProfileName), downloadKbps, uploadKbps, latencyMilliseconds};
}

bool NetworkConditions::throttles(std::string_view host) const {
    if (!enabled) return false;
    // An empty list means every host. Otherwise the test is a substring match ignoring case, so
    // "example" throttles "api.Example.com".
    if (hosts.empty()) return true;
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& text) { return text::containsIgnoringCase(host, text); });
}

std::vector<std::string> parseNetworkHostList(std::string_view text) {
    // Separators are comma, space, tab, CR, LF and the full-width comma, given as a UTF-32
    // literal.
    return text::tokens(text, U", \t\r\n，");
}

NetworkConditions normalizedNetworkConditions(const NetworkConditions& conditions) {
    NetworkConditions result = conditions;
    const std::string profile = text::trimmed(conditions.profile);
    // Matching ignores ASCII case, and the stored name is rewritten to the listed spelling: " 4g "
    // becomes "4G" and "CUSTOM" becomes "custom".
    if (const NetworkProfile* preset = networkPreset(profile)) {
        result.profile = preset->name;
    } else if (text::equalsIgnoringASCIICase(profile, NetworkConditions::customProfileName)) {
        result.profile = std::string(NetworkConditions::customProfileName);
    } else {
        // The echoed profile is cut to 64 bytes to keep the message short.
        throw NetworkConditionsError("网络模拟的档位需要是 2G、3G、4G、DSL 或 custom：" + profile.substr(0, 64) + "。");
    }
    // The custom figures are bounded even while a preset is chosen, since they are kept alongside
    // it.
    if (conditions.downloadKbps > NetworkConditions::maximumKbps || conditions.uploadKbps > NetworkConditions::maximumKbps)
        throw NetworkConditionsError("网络模拟的带宽需要是 0-" + std::to_string(NetworkConditions::maximumKbps) +
                                     " kbit/s（0 表示不限）。");
    if (conditions.latencyMilliseconds > NetworkConditions::maximumLatencyMilliseconds)
        throw NetworkConditionsError("网络模拟的延迟需要是 0-10000 毫秒。");
    result.hosts.clear();
    for (const auto& raw : conditions.hosts) {
        std::string host = text::trimmed(raw);
        if (host.empty()) continue;
        if (host.size() > NetworkConditions::maximumHostLength)
            throw NetworkConditionsError("网络模拟的主机文本过长：" + host.substr(0, 64) + "…");
        if (!text::isValidUTF8(host) || std::any_of(host.begin(), host.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            throw NetworkConditionsError("网络模拟的主机文本含有无效字符。");
        // Repeats are found by exact comparison after trimming, so "A.com" and "a.com" both stay.
        if (std::find(result.hosts.begin(), result.hosts.end(), host) == result.hosts.end()) result.hosts.push_back(std::move(host));
    }
    // The count limit applies after blanks and repeats are removed, so 70 entries that include 6
    // repeats pass.
    if (result.hosts.size() > NetworkConditions::maximumHosts)
        throw NetworkConditionsError("网络模拟的主机最多 " + std::to_string(NetworkConditions::maximumHosts) + " 个。");
    return result;
}

namespace {

// Reads one unsigned figure. An absent key gives fallback; a present one must be an integer in
// 0..maximum, or else a NetworkConditionsError names the key. For example, a latencyMs of 20000 or
// of 1.5 is refused.
uint32_t figure(const json& j, const char* key, uint32_t maximum, uint32_t fallback) {
    auto found = j.find(key);
    if (found == j.end()) return fallback;
    if (!found->is_number_integer() || found->get<int64_t>() < 0 || found->get<int64_t>() > int64_t(maximum))
        throw NetworkConditionsError(std::string("networkConditions.") + key + " 需要是 0-" + std::to_string(maximum) +
                                     " 的整数。");
    return uint32_t(found->get<int64_t>());
}

} // namespace

void to_json(json& j, const NetworkConditions& conditions) {
    j = json{{"enabled", conditions.enabled},           {"profile", conditions.profile},
             {"downloadKbps", conditions.downloadKbps}, {"uploadKbps", conditions.uploadKbps},
             {"latencyMs", conditions.latencyMilliseconds}, {"hosts", conditions.hosts}};
}

void from_json(const json& j, NetworkConditions& conditions) {
    if (!j.is_object()) throw NetworkConditionsError("networkConditions 需要是 JSON 对象。");
    // Starts from the defaults, so missing keys keep them. An enabled, profile or hosts value of
    // the wrong type throws the JSON library's type error, not NetworkConditionsError.
    NetworkConditions decoded;
    if (auto found = j.find("enabled"); found != j.end()) decoded.enabled = found->get<bool>();
    if (auto found = j.find("profile"); found != j.end()) decoded.profile = found->get<std::string>();
    decoded.downloadKbps = figure(j, "downloadKbps", NetworkConditions::maximumKbps, 0);
    decoded.uploadKbps = figure(j, "uploadKbps", NetworkConditions::maximumKbps, 0);
    decoded.latencyMilliseconds = figure(j, "latencyMs", NetworkConditions::maximumLatencyMilliseconds, 0);
    if (auto found = j.find("hosts"); found != j.end()) decoded.hosts = found->get<std::vector<std::string>>();
    // Assigned only after every key is read, so a throw leaves conditions unchanged.
    conditions = std::move(decoded);
}

void to_json(json& j, const NetworkProfile& profile) {
    j = json{{"name", profile.name},
             {"downloadKbps", profile.downloadKbps},
             {"uploadKbps", profile.uploadKbps},
             {"latencyMs", profile.latencyMilliseconds}};
}

// Absent (off, 3G, no custom figures, every host) unless changed; older readers ignore the key.
ConfigurationSection networkConditionsSection() {
    return sections::setting<NetworkConditions>(
        "networkConditions", &QuorvelConfigurationSnapshot::networkConditions, &ProxyConfiguration::networkConditions,
        [](const NetworkConditions& conditions) {
            // Rethrown as an invalid-snapshot validation error that keeps the same message.
            try {
                return normalizedNetworkConditions(conditions);
            } catch (const NetworkConditionsError& error) {
                throw QuorvelConfigurationValidationError(QuorvelConfigurationValidationError::Kind::invalidSnapshot,
                                                          error.what());
            }
        });
}

} // namespace quorvel
