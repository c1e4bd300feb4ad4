#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VarnockCore/Breakpoints.hpp"
#include "VarnockCore/CORSAndMockRules.hpp"
#include "VarnockCore/DeviceAccess.hpp"
#include "VarnockCore/ForwardRules.hpp"
#include "VarnockCore/HeaderRules.hpp"
#include "VarnockCore/LocalFileRules.hpp"
#include "VarnockCore/NetworkConditions.hpp"
#include "VarnockCore/UpstreamSettings.hpp"

namespace quorvel {

/// A switch that is on unless turned off: stored only as `false`, absent means on.
struct OnByDefault {
    bool on = true;
    explicit operator bool() const { return on; }
    friend bool operator==(const OnByDefault&, const OnByDefault&) = default;
};

/// Everything the engine needs to decide requests. A plain value: copied, never shared by
/// reference. An aggregate: fields in declaration order allow memberwise construction.
struct ProxyConfiguration {
    uint16_t listenPort = 9090;
    uint16_t targetPort = 3000;
    std::vector<HTTPHeader> additionalHeaders;
    bool rewriteToLocalhost = false;
    bool configureSystemProxy = true;
    bool interceptHTTPS = true;
    CORSConfiguration cors;
    std::vector<ForwardRuleGroup> forwardRuleGroups;
    std::vector<MockRule> mockRules;
    std::string sourceApps;
    /// Extra trust for TLS upstreams.
    UpstreamTrust upstreamTrust;
    /// The proxy upstream traffic goes through.
    UpstreamProxySetting upstreamProxy;
    /// The desktop's manual proxy recorded when ours was applied: not stored with the
    /// configuration, filled in by whoever runs the engine.
    std::optional<UpstreamProxyAddress> previousSystemProxy;
    /// Client connections stay open for further requests after a complete answer (HTTP/1.1
    /// persistence rules); off: every answer closes its connection.
    bool keepClientConnectionsAlive = false;
    /// "HTTP/2 with clients": intercepted connections offer h2 as well as http/1.1 by ALPN.
    OnByDefault http2WithClients;
    /// Requests answered from files on disk (after mock rules, before forwarding).
    std::vector<LocalFileRule> localFileRules;
    /// Bandwidth and latency imposed on purpose (off by default).
    NetworkConditions networkConditions;
    /// Devices on the local network through a second listener (off by default).
    DeviceAccess devices;
    /// Exchanges held for a look and an edit (the master switch is in `breakpoints`).
    std::vector<BreakpointRule> breakpointRules;
    BreakpointSettings breakpoints;

    /// The shared default: the "X-Quorvel: <platform>" request rule and the installed browsers as the
    /// selection. Computed once per process (thread-safe), then reused.
    static const ProxyConfiguration& defaultConfiguration();
    /// The default header rules alone (no application scan). The rule's id is a constant, so
    /// an unsaved store lists the same id on every load and a merge import lands on itself.
    static std::vector<HTTPHeader> defaultHeaderRules();
    /// The id of the default "X-Quorvel: <platform>" rule.
    static Uuid defaultHeaderRuleId();
    /// The name of the system this build runs on, as the default header rule sends it
    /// ("Linux", "macOS").
    static std::string platformName();

    /// True when the selection yields at least one name.
    bool requiresSourceAppMatching() const;
    /// The source test of SourceAppPolicy::allows against sourceApps.
    bool allowsSourceApp(const std::optional<std::string>& sourceAppName) const;
    /// The same test, used to decide between interception and a blind tunnel.
    bool allowsHTTPSInterceptionSourceApp(const std::optional<std::string>& sourceAppName) const;
    /// The proxy that carries a request to `host`, or nothing for a direct connection.
    std::optional<UpstreamProxyAddress> upstreamProxyFor(std::string_view host) const;

    /// Every field in order; header rules compare without their ids, everything else with ids.
    friend bool operator==(const ProxyConfiguration&, const ProxyConfiguration&) = default;
};

/// The running server's current configuration. Readers take the current value without copying
/// (sharedSnapshot) or as a copy (snapshot); the writer replaces the whole value.
class ProxyConfigurationStore {
public:
    explicit ProxyConfigurationStore(ProxyConfiguration configuration);
    ProxyConfigurationStore(const ProxyConfigurationStore&) = delete;
    ProxyConfigurationStore& operator=(const ProxyConfigurationStore&) = delete;

    /// A consistent copy of the whole value.
    ProxyConfiguration snapshot() const;
    /// The current value itself, immutable; stays valid after later updates.
    std::shared_ptr<const ProxyConfiguration> sharedSnapshot() const;
    /// Replaces the whole value.
    void update(ProxyConfiguration configuration);

private:
    mutable std::mutex lock_;
    std::shared_ptr<const ProxyConfiguration> configuration_;
};

} // namespace quorvel
