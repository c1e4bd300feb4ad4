#include "VarnockCore/ProxyConfiguration.hpp"

#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

const ProxyConfiguration& ProxyConfiguration::defaultConfiguration() {
    // A function-local static: initialised once even when several threads ask at once.
    static const ProxyConfiguration value = [] {
        ProxyConfiguration configuration;
        configuration.additionalHeaders.push_back(HTTPHeader(Uuid::random(), "X-Quorvel", "macOS"));
        configuration.sourceApps = SourceAppPolicy::defaultBrowserExecutableNames();
        return configuration;
    }();
    return value;
}

bool ProxyConfiguration::requiresSourceAppMatching() const {
    return !text::tokenViews(sourceApps, text::kSourceAppSeparators).empty();
}

bool ProxyConfiguration::allowsSourceApp(const std::optional<std::string>& sourceAppName) const {
    return SourceAppPolicy::allows(sourceAppName, sourceApps);
}

bool ProxyConfiguration::allowsHTTPSInterceptionSourceApp(const std::optional<std::string>& sourceAppName) const {
    return SourceAppPolicy::allows(sourceAppName, sourceApps);
}

ProxyConfigurationStore::ProxyConfigurationStore(ProxyConfiguration configuration)
    : configuration_(std::make_shared<const ProxyConfiguration>(std::move(configuration))) {}

ProxyConfiguration ProxyConfigurationStore::snapshot() const {
    return *sharedSnapshot(); // the copy is made outside the lock
}

std::shared_ptr<const ProxyConfiguration> ProxyConfigurationStore::sharedSnapshot() const {
    std::lock_guard guard(lock_);
    return configuration_;
}

void ProxyConfigurationStore::update(ProxyConfiguration configuration) {
    auto next = std::make_shared<const ProxyConfiguration>(std::move(configuration));
    std::shared_ptr<const ProxyConfiguration> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(configuration_, std::move(next));
    }
    // The old value is released here, outside the lock.
}

} // namespace quorvel
