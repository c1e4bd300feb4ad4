/*
 * Builds the ordered list of configuration sections once from each kind's factory, and copies
 * every section's value between two configurations through that list.
 */
#include "VarnockCore/ConfigurationSections.hpp"

namespace quorvel {

// Each kind's own file supplies its section.
ConfigurationSection forwardRuleGroupsSection();
ConfigurationSection headerRulesSection();
ConfigurationSection corsRulesSection();
ConfigurationSection mockRulesSection();
ConfigurationSection localFileRulesSection();
ConfigurationSection sourceAppsSection();
ConfigurationSection upstreamTrustSection();
ConfigurationSection upstreamProxySection();
ConfigurationSection keepClientConnectionsAliveSection();
ConfigurationSection networkConditionsSection();
ConfigurationSection devicesSection();
ConfigurationSection breakpointRulesSection();
ConfigurationSection breakpointSettingsSection();
ConfigurationSection http2WithClientsSection();

const std::vector<ConfigurationSection>& configurationSections() {
    // A function-local static is initialised once, on first call and without data races, so each
    // factory runs once and later calls return the same vector.
    static const std::vector<ConfigurationSection> sections = {
        forwardRuleGroupsSection(), headerRulesSection(),   corsRulesSection(),     mockRulesSection(),
        sourceAppsSection(),        upstreamTrustSection(), upstreamProxySection(), keepClientConnectionsAliveSection(),
        localFileRulesSection(),
        networkConditionsSection(),
        devicesSection(),
        breakpointRulesSection(),
        breakpointSettingsSection(),
        http2WithClientsSection(),
    };
    return sections;
}

void copyConfigurationSections(const ProxyConfiguration& from, ProxyConfiguration& to) {
    // Each copy reads `from` through the section's getter and writes `to` through its setter.
    // Nested values such as the CORS rules are therefore rebuilt the same way as plain fields.
    for (const auto& section : configurationSections()) section.copy(from, to);
}

} // namespace quorvel
