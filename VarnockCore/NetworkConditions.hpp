#pragma once

// Network conditions: traffic slowed down on purpose (bandwidth each way and added latency), for
// every host or for chosen ones, to see loading states, timeouts and spinners.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvel {

/// A network conditions value that cannot be stored or used; what() is the user-facing message.
class NetworkConditionsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Figures of a link: kbit/s each way (0: unlimited) and the latency added per request and response.
struct NetworkProfile {
    std::string name;
    uint32_t downloadKbps = 0;
    uint32_t uploadKbps = 0;
    uint32_t latencyMilliseconds = 0;
    friend bool operator==(const NetworkProfile&, const NetworkProfile&) = default;
};

/// Whether and how traffic is slowed down. Off by default.
struct NetworkConditions {
    bool enabled = false;
    /// A preset's name ("2G", "3G", "4G", "DSL") or "custom" for the figures below.
    std::string profile = "3G";
    /// The custom profile's figures (kept while a preset is chosen).
    uint32_t downloadKbps = 0;
    uint32_t uploadKbps = 0;
    uint32_t latencyMilliseconds = 0;
    /// Only hosts whose name contains one of these texts (ignoring case); empty: every host.
    std::vector<std::string> hosts;

    static constexpr std::string_view customProfileName = "custom";
    /// Limits of the custom figures and of the host list.
    static constexpr uint32_t maximumKbps = 10'000'000; // 10 Gbit/s
    static constexpr uint32_t maximumLatencyMilliseconds = 10'000;
    static constexpr size_t maximumHosts = 64;
    static constexpr size_t maximumHostLength = 253;

    /// The figures in effect: the preset's, or the custom ones.
    NetworkProfile effectiveProfile() const;
    /// Whether traffic to `host` is slowed down (on, and the host list is empty or matches).
    bool throttles(std::string_view host) const;

    friend bool operator==(const NetworkConditions&, const NetworkConditions&) = default;
};

/// The presets, in the order the panel lists them.
const std::vector<NetworkProfile>& networkPresets();
/// A preset by name (ignoring ASCII case), or nothing.
const NetworkProfile* networkPreset(std::string_view name);

/// Trimmed host texts without blanks or repeats; the profile must be a preset or "custom" (a
/// preset's name is written as listed); figures and list within their limits. Throws
/// NetworkConditionsError.
NetworkConditions normalizedNetworkConditions(const NetworkConditions& conditions);
/// A host list as typed: entries separated by commas (also full-width), spaces or line breaks.
std::vector<std::string> parseNetworkHostList(std::string_view text);

void to_json(nlohmann::json& j, const NetworkConditions& conditions);
/// Missing keys keep their defaults; a wrong type throws.
void from_json(const nlohmann::json& j, NetworkConditions& conditions);
/// {"name", "downloadKbps", "uploadKbps", "latencyMs"}.
void to_json(nlohmann::json& j, const NetworkProfile& profile);

} // namespace quorvel
