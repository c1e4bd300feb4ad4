/*
 * Supplies the configuration's defaults and its source-app and upstream helpers, a store that
 * swaps whole configuration values for concurrent readers, and the sections for two connection
 * switches. The store holds a shared pointer to an immutable value. Readers copy that pointer
 * under the mutex, and update swaps in a new one, so a value a reader holds never changes under
 * it.
 */
#include "VarnockCore/ProxyConfiguration.hpp"

#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

Uuid ProxyConfiguration::defaultHeaderRuleId() {
    // Dereferenced without a check, so the fixed text must parse.
    static const Uuid id = *Uuid::parse("6D1F2C3B-9A4E-4E57-8B0C-51A7D2E4F9C0");
    return id;
}

std::string ProxyConfiguration::platformName() {
#if defined(__APPLE__)
    return "macOS";
#elif defined(__linux__)
    return "Linux";
#elif defined(__FreeBSD__)
    return "FreeBSD";
#else
    return "Unix";
#endif
}

std::vector<HTTPHeader> ProxyConfiguration::defaultHeaderRules() {
    // Names the system the proxy runs on; a stored rule keeps whatever it was saved with.
    return {HTTPHeader(defaultHeaderRuleId(), "X-Quorvel", platformName())};
}

const ProxyConfiguration& ProxyConfiguration::defaultConfiguration() {
    // A function-local static: initialised once even when several threads ask at once.
    static const ProxyConfiguration value = [] {
        ProxyConfiguration configuration;
        configuration.additionalHeaders = defaultHeaderRules();
        configuration.sourceApps = SourceAppPolicy::defaultBrowserExecutableNames();
        return configuration;
    }();
    return value;
}

bool ProxyConfiguration::requiresSourceAppMatching() const {
    // Counts names rather than characters, so a selection made only of separators or blanks needs
    // no matching.
    return !text::tokenViews(sourceApps, text::kSourceAppSeparators).empty();
}

bool ProxyConfiguration::allowsSourceApp(const std::optional<std::string>& sourceAppName) const {
    return SourceAppPolicy::allows(sourceAppName, sourceApps);
}

bool ProxyConfiguration::allowsHTTPSInterceptionSourceApp(const std::optional<std::string>& sourceAppName) const {
    return SourceAppPolicy::allows(sourceAppName, sourceApps);
}

std::optional<UpstreamProxyAddress> ProxyConfiguration::upstreamProxyFor(std::string_view host) const {
    // Hands the free function both the setting and the recorded desktop proxy.
    return quorvel::upstreamProxyFor(host, upstreamProxy, previousSystemProxy);
}

ProxyConfigurationStore::ProxyConfigurationStore(ProxyConfiguration configuration)
    : configuration_(std::make_shared<const ProxyConfiguration>(std::move(configuration))) {}

ProxyConfiguration ProxyConfigurationStore::snapshot() const {
    // The copy goes through a held pointer, so a concurrent update cannot free the value mid-copy.
    return *sharedSnapshot(); // the copy is made outside the lock
}

std::shared_ptr<const ProxyConfiguration> ProxyConfigurationStore::sharedSnapshot() const {
    std::lock_guard guard(lock_);
    return configuration_;
}

void ProxyConfigurationStore::update(ProxyConfiguration configuration) {
    // The value is moved into its shared block before the lock is taken, which keeps the locked
    // section to a pointer swap.
    auto next = std::make_shared<const ProxyConfiguration>(std::move(configuration));
    std::shared_ptr<const ProxyConfiguration> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(configuration_, std::move(next));
    }
    // The old value is released here, outside the lock.
}

ConfigurationSection keepClientConnectionsAliveSection() {
    // Stored only while on; anything but a true Boolean reads as off.
    return sections::make(sections::Optional<bool>{
        .key = "keepClientConnectionsAlive",
        .member = &QuorvelConfigurationSnapshot::keepClientConnectionsAlive,
        .field = &ProxyConfiguration::keepClientConnectionsAlive,
        .normalized = [](const bool& on) { return on; },
        .storage = sections::Storage::native,
    });
}

ConfigurationSection http2WithClientsSection() {
    // Stored only while off.
    return sections::make(sections::Optional<OnByDefault>{
        .key = "http2WithClients",
        .member = &QuorvelConfigurationSnapshot::http2WithClients,
        .field = &ProxyConfiguration::http2WithClients,
        .normalized = [](const OnByDefault& value) { return value; },
    });
}

} // namespace quorvel
