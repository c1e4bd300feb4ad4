#include "VarnockCore/QuorvelConfigurationRepository.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

using nlohmann::json;

namespace {

namespace Keys {
constexpr const char* headerRules = "headerRules";
constexpr const char* forwardRuleGroups = "forwardRuleGroups";
constexpr const char* corsRules = "corsRules";
constexpr const char* mockRules = "mockRules";
constexpr const char* sourceApps = "sourceApps";
constexpr const char* rewriteToLocalhost = "rewriteToLocalhost";
constexpr const char* configureSystemProxy = "configureSystemProxy";
constexpr const char* interceptHTTPS = "interceptHTTPS";
constexpr const char* upstreamTrust = "upstreamTrust";
constexpr const char* upstreamProxy = "upstreamProxy";
constexpr const char* keepClientConnectionsAlive = "keepClientConnectionsAlive";
// Older versions.
constexpr const char* headers = "headers";
constexpr const char* corsURLRule = "corsURLRule";
constexpr const char* enableCORS = "enableCORS";
constexpr const char* listenPort = "listenPort";
constexpr const char* targetPort = "targetPort";
} // namespace Keys

template <typename T>
const T* valueOf(const DefaultsDictionary& values, const char* key) {
    auto found = values.find(key);
    if (found == values.end()) return nullptr;
    return std::get_if<T>(&found->second);
}

/// The list stored as JSON data under `key`, or nothing when it is missing or does not decode.
template <typename T>
std::optional<std::vector<T>> decodedList(const DefaultsDictionary& values, const char* key) {
    const auto* bytes = valueOf<DefaultsData>(values, key);
    if (!bytes) return std::nullopt;
    try {
        json document = json::parse(bytes->begin(), bytes->end());
        if (!document.is_array()) return std::nullopt;
        return document.get<std::vector<T>>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<ForwardRuleGroup> loadForwardRuleGroups(const DefaultsDictionary& values,
                                                    const std::vector<ForwardRuleGroup>& fallback) {
    if (auto groups = decodedList<ForwardRuleGroup>(values, Keys::forwardRuleGroups)) return std::move(*groups);
    return fallback;
}

std::vector<HTTPHeader> loadHeaders(const DefaultsDictionary& values, const std::vector<HTTPHeader>& fallback) {
    if (auto rules = decodedList<HTTPHeader>(values, Keys::headerRules)) return std::move(*rules);
    const auto* older = valueOf<std::string>(values, Keys::headers);
    // Parsing the fallback's own text would give the same rules with fresh ids on every load;
    // the fallback itself keeps its fixed ids, so listed ids work before the first save.
    if (!older) return fallback;
    std::string headersText = *older;
    try {
        return HeaderParser::parse(headersText);
    } catch (const HeaderParser::HeaderParserError&) {
        return fallback;
    }
}

std::vector<CORSRule> loadCORSRules(const DefaultsDictionary& values, const std::vector<CORSRule>& fallback) {
    if (auto rules = decodedList<CORSRule>(values, Keys::corsRules)) return std::move(*rules);
    if (const auto* older = valueOf<std::string>(values, Keys::corsURLRule)) {
        std::string urlText = text::trimmed(*older);
        if (!urlText.empty()) {
            bool enabled = true;
            if (auto found = values.find(Keys::enableCORS); found != values.end()) {
                if (const auto* flag = std::get_if<bool>(&found->second)) enabled = *flag;
                else if (const auto* number = std::get_if<std::int64_t>(&found->second)) enabled = *number != 0;
                else enabled = false;
            }
            return {CORSRule{Uuid::random(), urlText, enabled}};
        }
    }
    return fallback;
}

std::vector<MockRule> loadMockRules(const DefaultsDictionary& values, const std::vector<MockRule>& fallback) {
    if (auto rules = decodedList<MockRule>(values, Keys::mockRules)) return std::move(*rules);
    return fallback;
}

/// Stored only while on; anything but a true Boolean reads as off.
std::optional<bool> loadKeepClientConnectionsAlive(const DefaultsDictionary& values) {
    const auto* on = valueOf<bool>(values, Keys::keepClientConnectionsAlive);
    if (on && *on) return true;
    return std::nullopt;
}

std::string loadSourceApps(const DefaultsDictionary& values, const std::string& fallback) {
    auto found = values.find(Keys::sourceApps);
    if (found == values.end()) return fallback;
    // An existing empty value means every application and must stay empty.
    const auto* selection = std::get_if<std::string>(&found->second);
    return text::join(SourceAppPolicy::tokens(selection ? *selection : std::string()), "\n");
}

/// A setting stored as a JSON object under `key`, or nothing when it is missing or does not decode.
template <typename T>
std::optional<T> decodedSetting(const DefaultsDictionary& values, const char* key) {
    const auto* bytes = valueOf<DefaultsData>(values, key);
    if (!bytes) return std::nullopt;
    try {
        return json::parse(bytes->begin(), bytes->end()).get<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

constexpr const char* kUnreadableSuffix = ".unreadable";

std::string rawText(const DefaultsValue& value) {
    if (const auto* bytes = std::get_if<DefaultsData>(&value)) return std::string(bytes->begin(), bytes->end());
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    return std::to_string(std::get<std::int64_t>(value));
}

std::string utcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
    return buffer;
}

// The stored value of a list that could not be decoded, written to a new file beside the
// defaults file before the save replaces it: a hand edit gone wrong is never simply lost.
void keepUnreadableCopy(const std::filesystem::path& defaultsFile, const std::string& key, const DefaultsValue& value) {
    const std::string content = rawText(value);
    const std::string stem = defaultsFile.string() + "." + key + "-" + utcTimestamp();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = stem + (attempt ? "-" + std::to_string(attempt) : "") + kUnreadableSuffix;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        bool ok = fd >= 0;
        for (size_t written = 0; ok && written < content.size();) {
            ssize_t n = ::write(fd, content.data() + written, content.size() - written);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) written += static_cast<size_t>(n);
        }
        const int error = errno;
        ok = ok && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (ok) return;
        if (fd >= 0) ::unlink(path.c_str());
        throw QuorvelDefaultsError("cannot keep the unreadable " + key + " list in " + path + ": " + std::strerror(error));
    }
    throw QuorvelDefaultsError("cannot keep the unreadable " + key + " list beside " + defaultsFile.string());
}

QuorvelConfigurationSnapshot defaultSnapshot() {
    return QuorvelConfigurationSnapshot::fromConfiguration(ProxyConfiguration::defaultConfiguration());
}

} // namespace

QuorvelConfigurationRepository::QuorvelConfigurationRepository(std::shared_ptr<QuorvelDefaults> defaults,
                                                               std::shared_ptr<QuorvelNotificationCenter> notificationCenter)
    : defaults_(std::move(defaults)), notificationCenter_(std::move(notificationCenter)) {}

QuorvelConfigurationSnapshot QuorvelConfigurationRepository::loadSnapshot() const {
    return loadSnapshot(SelectionDefault::computed);
}

QuorvelConfigurationSnapshot QuorvelConfigurationRepository::loadSnapshot(SelectionDefault selectionDefault,
                                                                          bool* selectionStored) const {
    // One read of the domain for all keys, so the parts come from the same version of the file.
    const DefaultsDictionary values = defaults_->dictionary();
    QuorvelConfigurationSnapshot snapshot;
    snapshot.schemaVersion = 1;
    snapshot.appIdentifier = QuorvelDefaults::appIdentifier;
    snapshot.forwardRuleGroups = loadForwardRuleGroups(values, {});
    snapshot.headerRules = loadHeaders(values, ProxyConfiguration::defaultHeaderRules());
    snapshot.corsRules = loadCORSRules(values, {});
    snapshot.mockRules = loadMockRules(values, {});
    snapshot.upstreamTrust = decodedSetting<UpstreamTrust>(values, Keys::upstreamTrust).value_or(UpstreamTrust{});
    snapshot.upstreamProxy =
        decodedSetting<UpstreamProxySetting>(values, Keys::upstreamProxy).value_or(UpstreamProxySetting{});
    snapshot.keepClientConnectionsAlive = loadKeepClientConnectionsAlive(values);
    const bool stored = values.count(Keys::sourceApps) != 0;
    if (selectionStored) *selectionStored = stored;
    // The default selection scans the installed applications: only when it is wanted.
    if (stored || selectionDefault == SelectionDefault::computed)
        snapshot.sourceApps = loadSourceApps(values, stored ? std::string() : SourceAppPolicy::defaultBrowserExecutableNames());
    return snapshot;
}

ProxyConfiguration QuorvelConfigurationRepository::loadConfiguration() const { return loadSnapshot().configuration(0); }

void QuorvelConfigurationRepository::saveNormalizedSnapshot(const QuorvelConfigurationSnapshot& snapshot,
                                                            bool storeSelection) {
    // Every list is encoded before anything is written: a list that cannot be encoded (text that
    // is not UTF-8) fails the whole save instead of silently keeping that key's old value.
    std::vector<std::pair<const char*, std::string>> encoded;
    auto encode = [&](const char* key, const json& value) {
        try {
            encoded.emplace_back(key, value.dump());
        } catch (const json::exception&) {
            throw QuorvelDefaultsError(std::string("配置无法保存：") + key + " 含有不是 UTF-8 的文本。");
        }
    };
    encode(Keys::headerRules, json(snapshot.headerRules));
    encode(Keys::forwardRuleGroups, json(snapshot.forwardRuleGroups));
    encode(Keys::corsRules, json(snapshot.corsRules));
    encode(Keys::mockRules, json(snapshot.mockRules));
    encode(Keys::upstreamTrust, json(snapshot.upstreamTrust.value_or(UpstreamTrust{})));
    encode(Keys::upstreamProxy, json(snapshot.upstreamProxy.value_or(UpstreamProxySetting{})));
    encode(Keys::sourceApps, json(snapshot.sourceApps));
    encoded.pop_back();  // the selection is stored as a string; encoding only checked it

    // All steps land in one atomic write of the domain file.
    defaults_->edit([&](DefaultsDictionary& values) {
        values.erase(Keys::listenPort);
        values.erase(Keys::targetPort);
        values[Keys::rewriteToLocalhost] = false;
        values[Keys::configureSystemProxy] = true;
        values[Keys::interceptHTTPS] = true;
        values.erase(Keys::enableCORS);
        values.erase(Keys::corsURLRule);
        // A stored list that cannot be decoded is copied aside before it is replaced.
        auto storedIsReadable = [&](const std::string& key) {
            if (key == Keys::headerRules) return decodedList<HTTPHeader>(values, Keys::headerRules).has_value();
            if (key == Keys::forwardRuleGroups)
                return decodedList<ForwardRuleGroup>(values, Keys::forwardRuleGroups).has_value();
            if (key == Keys::corsRules) return decodedList<CORSRule>(values, Keys::corsRules).has_value();
            if (key == Keys::upstreamTrust) return decodedSetting<UpstreamTrust>(values, Keys::upstreamTrust).has_value();
            if (key == Keys::upstreamProxy)
                return decodedSetting<UpstreamProxySetting>(values, Keys::upstreamProxy).has_value();
            return decodedList<MockRule>(values, Keys::mockRules).has_value();
        };
        for (const auto& [key, text] : encoded) {
            if (auto stored = values.find(key); stored != values.end() && !storedIsReadable(key))
                keepUnreadableCopy(defaults_->file(), key, stored->second);
            values[key] = DefaultsData(text.begin(), text.end());
        }
        if (storeSelection) values[Keys::sourceApps] = snapshot.sourceApps;
        else values.erase(Keys::sourceApps);
        if (snapshot.keepClientConnectionsAlive.value_or(false)) values[Keys::keepClientConnectionsAlive] = true;
        else values.erase(Keys::keepClientConnectionsAlive);
    });
}

std::optional<QuorvelPostResult> QuorvelConfigurationRepository::announceIf(bool notify) const {
    if (!notify) return std::nullopt;
    return postConfigurationChanged();
}

std::optional<QuorvelPostResult> QuorvelConfigurationRepository::saveSnapshot(const QuorvelConfigurationSnapshot& snapshot,
                                                                              bool notify) {
    saveNormalizedSnapshot(QuorvelConfigurationValidator::normalizedSnapshot(snapshot));
    return announceIf(notify);
}

std::optional<QuorvelPostResult> QuorvelConfigurationRepository::saveConfiguration(const ProxyConfiguration& configuration,
                                                                                   bool notify) {
    auto normalized = QuorvelConfigurationValidator::normalizedConfiguration(configuration);
    auto snapshot = QuorvelConfigurationSnapshot::fromConfiguration(normalized);
    saveNormalizedSnapshot(QuorvelConfigurationValidator::normalizedSnapshot(snapshot));
    return announceIf(notify);
}

std::optional<QuorvelPostResult> QuorvelConfigurationRepository::reset(bool notify) {
    // No stored selection: it stays the default, the browsers installed when it is read, as on
    // a fresh install.
    saveNormalizedSnapshot(QuorvelConfigurationValidator::normalizedSnapshot(defaultSnapshot()), false);
    return announceIf(notify);
}

std::string QuorvelConfigurationRepository::exportSnapshot() const {
    auto normalized = QuorvelConfigurationValidator::normalizedSnapshot(loadSnapshot());
    // nlohmann keeps object keys sorted, at every level.
    return json(normalized).dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<QuorvelPostResult> QuorvelConfigurationRepository::importSnapshotData(std::string_view data, ImportMode mode,
                                                                                    bool notify) {
    auto snapshot = decodeSnapshot(data);
    // An imported trust names files on this machine: each must hold certificates here too.
    if (snapshot.upstreamTrust) {
        try {
            for (const auto& file : normalizedUpstreamTrust(*snapshot.upstreamTrust).caFiles) checkCAFile(file);
        } catch (const UpstreamSettingsError& error) {
            throw QuorvelConfigurationValidationError(QuorvelConfigurationValidationError::Kind::invalidSnapshot,
                                                      error.what());
        }
    }
    if (mode == ImportMode::merge) snapshot = merge(loadSnapshot(), snapshot);
    saveNormalizedSnapshot(QuorvelConfigurationValidator::normalizedSnapshot(snapshot));
    return announceIf(notify);
}

std::vector<std::filesystem::path> QuorvelConfigurationRepository::unreadableCopies() const {
    const std::filesystem::path& file = defaults_->file();
    const std::string prefix = file.filename().string() + ".";
    std::vector<std::filesystem::path> copies;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(kUnreadableSuffix)) copies.push_back(it->path());
    }
    // The timestamp follows the key: order by time of writing.
    std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
        std::error_code ignored;
        return std::filesystem::last_write_time(a, ignored) < std::filesystem::last_write_time(b, ignored);
    });
    return copies;
}

QuorvelPostResult QuorvelConfigurationRepository::postConfigurationChanged() const {
    return notificationCenter_->post(QuorvelNotificationNames::configurationChanged, QuorvelDefaults::appIdentifier);
}

QuorvelConfigurationSnapshot QuorvelConfigurationRepository::merge(const QuorvelConfigurationSnapshot& current,
                                                                   const QuorvelConfigurationSnapshot& imported) {
    QuorvelConfigurationSnapshot merged;
    merged.schemaVersion = 1;
    merged.appIdentifier = QuorvelDefaults::appIdentifier;
    merged.forwardRuleGroups = mergeIdentified(current.forwardRuleGroups, imported.forwardRuleGroups);
    merged.headerRules = mergeIdentified(current.headerRules, imported.headerRules);
    merged.corsRules = mergeIdentified(current.corsRules, imported.corsRules);
    merged.mockRules = mergeIdentified(current.mockRules, imported.mockRules);
    merged.sourceApps = imported.sourceApps.empty() ? current.sourceApps : imported.sourceApps;
    merged.upstreamTrust = imported.upstreamTrust ? imported.upstreamTrust : current.upstreamTrust;
    merged.upstreamProxy = imported.upstreamProxy ? imported.upstreamProxy : current.upstreamProxy;
    // A document that does not name the setting leaves it as it is.
    merged.keepClientConnectionsAlive = imported.keepClientConnectionsAlive.has_value()
                                            ? imported.keepClientConnectionsAlive
                                            : current.keepClientConnectionsAlive;
    return merged;
}

} // namespace quorvel
