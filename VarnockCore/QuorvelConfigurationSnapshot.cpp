/*
 * Converts between ProxyConfiguration, this snapshot struct and its JSON form. Each per-section
 * field is handled by the entries of configurationSections(), visited in their order.
 * fromConfiguration and to_json set the version and identifier first, and the sections then fill
 * in the rest. configuration() sets the fixed values before the sections run, so a section can
 * overwrite them. Decoding is strict: decodeSnapshot parses the text, and from_json checks the
 * version and identifier, then has each section decode its own key.
 */
#include "VarnockCore/QuorvelConfigurationSnapshot.hpp"

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel {

using nlohmann::json;

QuorvelConfigurationSnapshot QuorvelConfigurationSnapshot::fromConfiguration(const ProxyConfiguration& configuration) {
    QuorvelConfigurationSnapshot snapshot;
    snapshot.schemaVersion = 1;
    snapshot.appIdentifier = QuorvelDefaults::appIdentifier;
    for (const auto& section : configurationSections()) section.fromConfiguration(configuration, snapshot);
    return snapshot;
}

ProxyConfiguration QuorvelConfigurationSnapshot::configuration(std::uint16_t listenPort) const {
    ProxyConfiguration configuration;
    configuration.listenPort = listenPort;
    // These fixed values are set before the sections run, so a section that writes one of these
    // fields wins.
    configuration.targetPort = 3000;
    configuration.rewriteToLocalhost = false;
    configuration.configureSystemProxy = true;
    configuration.interceptHTTPS = true;
    for (const auto& section : configurationSections()) section.toConfiguration(*this, configuration);
    return configuration;
}

void to_json(json& j, const QuorvelConfigurationSnapshot& snapshot) {
    // Assigning replaces whatever j held, so the sections add their keys to a fresh object that
    // holds only these two keys.
    j = json{{"schemaVersion", snapshot.schemaVersion}, {"appIdentifier", snapshot.appIdentifier}};
    for (const auto& section : configurationSections()) section.encode(snapshot, j);
}

namespace {

// Looks up a key and converts it, turning a missing key or a wrong type into a decoding error that
// names the key instead of nlohmann's generic exception.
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

} // namespace

void from_json(const json& j, QuorvelConfigurationSnapshot& snapshot) {
    if (!j.is_object()) throw QuorvelSnapshotDecodingError("配置必须是一个 JSON 对象。");
    // The snapshot is decoded into a local and moved in at the end, so `snapshot` is left
    // untouched when any key throws.
    QuorvelConfigurationSnapshot decoded;
    const auto version = j.find("schemaVersion");
    if (version == j.end()) throw QuorvelSnapshotDecodingError("缺少键 \"schemaVersion\"。");
    // Refuses non-integers and unsigned values above INT64_MAX, which would not fit the int64 read
    // on the next line.
    if (!version->is_number_integer() || (version->is_number_unsigned() && version->get<std::uint64_t>() > INT64_MAX))
        throw QuorvelSnapshotDecodingError("键 \"schemaVersion\" 的值必须是整数。");
    decoded.schemaVersion = version->get<std::int64_t>();
    decoded.appIdentifier = requiredKey<std::string>(j, "appIdentifier");
    for (const auto& section : configurationSections()) {
        const auto found = j.find(section.key);
        // An optional section that is absent keeps the struct's default value for its fields.
        if (found == j.end()) {
            if (section.required) throw QuorvelSnapshotDecodingError("缺少键 \"" + section.key + "\"。");
            continue;
        }
        // JSON type errors and the settings types' own validation errors from a section decoder
        // are rewrapped with the section key, so every decoding failure surfaces as
        // QuorvelSnapshotDecodingError.
        try {
            section.decode(*found, decoded);
        } catch (const json::exception& error) {
            throw QuorvelSnapshotDecodingError("键 \"" + section.key + "\" 的值无效：" + error.what());
        } catch (const UpstreamSettingsError& error) {
            throw QuorvelSnapshotDecodingError("键 \"" + section.key + "\" 的值无效：" + error.what());
        } catch (const NetworkConditionsError& error) {
            throw QuorvelSnapshotDecodingError("键 \"" + section.key + "\" 的值无效：" + error.what());
        } catch (const DeviceAccessError& error) {
            throw QuorvelSnapshotDecodingError("键 \"" + section.key + "\" 的值无效：" + error.what());
        }
    }
    snapshot = std::move(decoded);
}

QuorvelConfigurationSnapshot decodeSnapshot(std::string_view data) {
    json document;
    try {
        document = json::parse(data.begin(), data.end());
    } catch (const json::exception& error) {  // a syntax error, or a number out of range
        throw QuorvelSnapshotDecodingError(std::string("不是有效的 JSON：") + error.what());
    }
    // get<> runs from_json above, so its failures already arrive as QuorvelSnapshotDecodingError.
    return document.get<QuorvelConfigurationSnapshot>();
}

} // namespace quorvel
