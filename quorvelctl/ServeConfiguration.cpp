/*
 * Turns a configuration snapshot file into the configuration `serve` runs with. The whole file is
 * read, decoded and normalised, and each failure surfaces as a ServeConfigurationError with the
 * code "config_unreadable" or "invalid_configuration". defaultServeConfiguration is a default
 * ProxyConfiguration with its additional headers and source applications emptied.
 */
#include "quorvelctl/ServeConfiguration.hpp"

#include <fstream>
#include <sstream>

#include "VarnockCore/QuorvelConfigurationSnapshot.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"

namespace quorvel::ctl {

ProxyConfiguration defaultServeConfiguration() {
    ProxyConfiguration configuration;
    configuration.additionalHeaders.clear();
    configuration.sourceApps.clear();
    return configuration;
}

ProxyConfiguration loadServeConfiguration(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ServeConfigurationError("config_unreadable", "无法读取配置文件：" + path);
    std::stringstream text;
    text << file.rdbuf();
    QuorvelConfigurationSnapshot snapshot;
    try {
        snapshot = decodeSnapshot(text.str());
    } catch (const std::exception& error) {
        throw ServeConfigurationError("invalid_configuration", error.what());
    }
    try {
        // The engine relies on normalised rules (e.g. mock codes within 100–599).
        snapshot = QuorvelConfigurationValidator::normalizedSnapshot(snapshot);
    } catch (const std::exception& error) {
        throw ServeConfigurationError("invalid_configuration", error.what());
    }
    // Listen port 0 here; the caller overwrites listenPort afterwards.
    return snapshot.configuration(0);
}

} // namespace quorvel::ctl
