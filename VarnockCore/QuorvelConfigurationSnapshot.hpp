#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VarnockCore/CORSAndMockRules.hpp"
#include "VarnockCore/ForwardRules.hpp"
#include "VarnockCore/HeaderRules.hpp"
#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

inline void to_json(nlohmann::json& json, const OnByDefault& value) { json = value.on; }
inline void from_json(const nlohmann::json& json, OnByDefault& value) { value.on = json.get<bool>(); }

/// The exchange format of the rules: every configuration section (configurationSections()) with
/// a schema version. JSON keys are the field names; the first seven are required when decoding.
/// The settings after them (upstream trust and proxy, keep-alive) are optional keys, missing
/// from older documents and ignored by older readers: absent means unchanged in a merge and
/// the default otherwise.
struct QuorvelConfigurationSnapshot {
    /// 1 is the only supported version.
    std::int64_t schemaVersion = 1;
    /// "com.ostrevane.quorvel" once normalised.
    std::string appIdentifier = "com.ostrevane.quorvel";
    std::vector<ForwardRuleGroup> forwardRuleGroups;
    std::vector<HTTPHeader> headerRules;
    std::vector<CORSRule> corsRules;
    std::vector<MockRule> mockRules;
    /// Application names separated by line feeds; empty means every application.
    std::string sourceApps;
    /// Extra trust for TLS upstreams ("upstreamTrust").
    std::optional<UpstreamTrust> upstreamTrust;
    /// The proxy behind ours ("upstreamProxy").
    std::optional<UpstreamProxySetting> upstreamProxy;
    /// "keepClientConnectionsAlive": absent means off. Normalised, it is present only when on.
    std::optional<bool> keepClientConnectionsAlive;
    /// "http2WithClients": absent means on; normalised, present only when off.
    std::optional<OnByDefault> http2WithClients;
    /// "localFileRules": absent means none, and it is written only when there are some.
    std::vector<LocalFileRule> localFileRules;
    /// "networkConditions": absent means off.
    std::optional<NetworkConditions> networkConditions;
    /// "devices": absent means off, port 8888, this machine's own networks.
    std::optional<DeviceAccess> devices;
    /// "breakpointRules": absent means none, and it is written only when there are some.
    std::vector<BreakpointRule> breakpointRules;
    /// "breakpoints" (master switch, timeout): absent means off and five minutes.
    std::optional<BreakpointSettings> breakpoints;

    /// Version 1, the app identifier and the configuration's lists and selection, and its
    /// upstream settings unless they are the defaults.
    static QuorvelConfigurationSnapshot fromConfiguration(const ProxyConfiguration& configuration);
    /// A configuration with the given listen port, the fixed values for the other settings and
    /// this snapshot's lists, selection and upstream settings (defaults where absent).
    ProxyConfiguration configuration(std::uint16_t listenPort) const;

    /// Header rules compare without their ids; everything else with them.
    friend bool operator==(const QuorvelConfigurationSnapshot&, const QuorvelConfigurationSnapshot&) = default;
};

/// A snapshot document that is not JSON or lacks a key or has a value of the wrong type.
class QuorvelSnapshotDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void to_json(nlohmann::json& j, const QuorvelConfigurationSnapshot& snapshot);
/// Strict: every key required with its type; throws nlohmann's errors.
void from_json(const nlohmann::json& j, QuorvelConfigurationSnapshot& snapshot);

/// Decodes a snapshot document; throws QuorvelSnapshotDecodingError with a message naming the
/// offending key.
QuorvelConfigurationSnapshot decodeSnapshot(std::string_view data);

} // namespace quorvel
