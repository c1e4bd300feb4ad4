#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VarnockCore/CORSAndMockRules.hpp"
#include "VarnockCore/ForwardRules.hpp"
#include "VarnockCore/HeaderRules.hpp"

namespace quorvel {

/// Everything the engine needs to decide requests. A plain value: copied, never shared.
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

    bool operator==(const ProxyConfiguration&) const = default;
};

/// The running server's current configuration; readers copy it out whole under the lock.
class ProxyConfigurationStore {
public:
    explicit ProxyConfigurationStore(ProxyConfiguration configuration)
        : configuration_(std::move(configuration)) {}
    ProxyConfigurationStore(const ProxyConfigurationStore&) = delete;
    ProxyConfigurationStore& operator=(const ProxyConfigurationStore&) = delete;

    /// A consistent copy of the whole value.
    ProxyConfiguration snapshot() const {
        std::lock_guard lock(lock_);
        return configuration_;
    }
    /// Replaces the whole value.
    void update(ProxyConfiguration configuration) {
        std::lock_guard lock(lock_);
        configuration_ = std::move(configuration);
    }

private:
    mutable std::mutex lock_;
    ProxyConfiguration configuration_;
};

} // namespace quorvel
