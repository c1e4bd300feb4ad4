/*
 * Loads and saves the proxy configuration through a QuorvelDefaults key-value domain, one section
 * at a time. Loading reads the whole dictionary once and lets each configuration section fill its
 * part of a snapshot. Saving normalizes the data through QuorvelConfigurationValidator, encodes
 * every section first, and then applies all changes in one edit call. A stored value that a
 * section cannot read is copied to a timestamped .unreadable file before it is overwritten, and
 * unreadableCopies lists those files. Saves post a change notification only when the caller asks
 * for one.
 */
#include "VarnockCore/QuorvelConfigurationRepository.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

using nlohmann::json;

namespace {

// Settings kept at fixed values, and older keys that are no longer read.
namespace Keys {
// Every save sets the keys below to fixed values or removes them, whatever the snapshot holds.
constexpr const char* rewriteToLocalhost = "rewriteToLocalhost";
constexpr const char* configureSystemProxy = "configureSystemProxy";
constexpr const char* interceptHTTPS = "interceptHTTPS";
constexpr const char* listenPort = "listenPort";
constexpr const char* targetPort = "targetPort";
} // namespace Keys

constexpr const char* kUnreadableSuffix = ".unreadable";

// Turns a stored value into text for the side copy: bytes are kept as they are, booleans become
// true or false, and integers are written in decimal.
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
    // Produces a compact UTC form of 16 characters, including the letters T and Z, well within the
    // 32-byte buffer.
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
    return buffer;
}

// The stored value of a list that could not be decoded, written to a new file beside the
// defaults file before the save replaces it: a hand edit gone wrong is never simply lost.
void keepUnreadableCopy(const std::filesystem::path& defaultsFile, const std::string& key, const DefaultsValue& value) {
    const std::string content = rawText(value);
    const std::string stem = defaultsFile.string() + "." + key + "-" + utcTimestamp();
    // Tries up to 100 names: the bare stem first, then -1 through -99, skipping any name that
    // already exists because O_EXCL refuses it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = stem + (attempt ? "-" + std::to_string(attempt) : "") + kUnreadableSuffix;
        // With O_NOFOLLOW, open fails when the name is a symbolic link.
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
        // fsync makes the copy durable before the save that replaces the stored value goes ahead.
        ok = ok && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (ok) return;
        // A partly written copy is removed before throwing, so only complete copies remain on
        // disk.
        if (fd >= 0) ::unlink(path.c_str());
        throw QuorvelDefaultsError("cannot keep the unreadable " + key + " list in " + path + ": " + std::strerror(error));
    }
    // Reached only when all 100 names already exist.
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
    // SelectionDefault::computed sets computeDefaultSelection, which each section receives through
    // load.
    const SectionLoadOptions options{.computeDefaultSelection = selectionDefault == SelectionDefault::computed};
    for (const auto& section : configurationSections()) section.load(values, options, snapshot);
    // Reports whether the domain holds a sourceApps key at all, so callers can tell a stored
    // selection from a computed one.
    if (selectionStored) *selectionStored = values.count("sourceApps") != 0;
    return snapshot;
}

ProxyConfiguration QuorvelConfigurationRepository::loadConfiguration() const { return loadSnapshot().configuration(0); }

void QuorvelConfigurationRepository::saveNormalizedSnapshot(const QuorvelConfigurationSnapshot& snapshot,
                                                            bool storeSelection) {
    // Every section is encoded before anything is written: one that cannot be encoded (text that
    // is not UTF-8) fails the whole save instead of silently keeping that key's old value.
    std::vector<std::pair<const ConfigurationSection*, std::optional<DefaultsValue>>> encoded;
    for (const auto& section : configurationSections()) {
        try {
            // store returns nothing when the section's key should be removed; the edit below then
            // erases that key.
            encoded.emplace_back(&section, section.store(snapshot));
        } catch (const json::exception&) {
            // A json::exception raised while encoding becomes a save error that names the
            // section's key.
            throw QuorvelDefaultsError("配置无法保存：" + section.key + " 含有不是 UTF-8 的文本。");
        }
    }

    // All steps land in one atomic write of the domain file.
    defaults_->edit([&](DefaultsDictionary& values) {
        // Every save drops the old port keys and sets three flags to fixed values.
        values.erase(Keys::listenPort);
        values.erase(Keys::targetPort);
        values[Keys::rewriteToLocalhost] = false;
        values[Keys::configureSystemProxy] = true;
        values[Keys::interceptHTTPS] = true;
        for (const auto& [section, value] : encoded) {
            // Keys that a section no longer uses are removed before its current key is written.
            for (const auto& older : section->olderKeys) values.erase(older);
            // A stored value that cannot be decoded is copied aside before it is replaced.
            if (auto stored = values.find(section->key); stored != values.end() && !section->storedIsReadable(stored->second))
                keepUnreadableCopy(defaults_->file(), section->key, stored->second);
            if (value) values[section->key] = *value;
            else values.erase(section->key);
        }
        // Without storeSelection, the stored sourceApps key is removed, so later computed loads
        // fall back to the default selection.
        if (!storeSelection) values.erase("sourceApps");
    });
}

std::optional<QuorvelPostResult> QuorvelConfigurationRepository::announceIf(bool notify) const {
    if (!notify) return std::nullopt;
    return postConfigurationChanged();
}

std::optional<QuorvelPostResult> QuorvelConfigurationRepository::saveSnapshot(const QuorvelConfigurationSnapshot& snapshot,
                                                                              bool notify) {
    // Snapshots are normalized before they are saved.
    saveNormalizedSnapshot(QuorvelConfigurationValidator::normalizedSnapshot(snapshot));
    return announceIf(notify);
}

std::optional<QuorvelPostResult> QuorvelConfigurationRepository::saveConfiguration(const ProxyConfiguration& configuration,
                                                                                   bool notify) {
    // The configuration is normalized, turned into a snapshot, and normalized again as a snapshot
    // before the save.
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
    // Export runs the loaded snapshot through the same normalization that saves use, and invalid
    // UTF-8 in the output is replaced instead of throwing.
    auto normalized = QuorvelConfigurationValidator::normalizedSnapshot(loadSnapshot());
    // nlohmann keeps object keys sorted, at every level.
    return json(normalized).dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<QuorvelPostResult> QuorvelConfigurationRepository::importSnapshotData(std::string_view data, ImportMode mode,
                                                                                    bool notify) {
    // If decoding throws, nothing has been read from or written to the store yet.
    auto snapshot = decodeSnapshot(data);
    // An imported trust names files on this machine: each must hold certificates here too.
    if (snapshot.upstreamTrust) {
        try {
            // Checks each CA file of the normalized trust; an UpstreamSettingsError becomes an
            // invalidSnapshot validation error.
            for (const auto& file : normalizedUpstreamTrust(*snapshot.upstreamTrust).caFiles) checkCAFile(file);
        } catch (const UpstreamSettingsError& error) {
            throw QuorvelConfigurationValidationError(QuorvelConfigurationValidationError::Kind::invalidSnapshot,
                                                      error.what());
        }
    }
    // In merge mode, each section combines the stored snapshot with the imported one; otherwise
    // the import replaces the stored values.
    if (mode == ImportMode::merge) snapshot = merge(loadSnapshot(), snapshot);
    saveNormalizedSnapshot(QuorvelConfigurationValidator::normalizedSnapshot(snapshot));
    return announceIf(notify);
}

std::vector<std::filesystem::path> QuorvelConfigurationRepository::unreadableCopies() const {
    const std::filesystem::path& file = defaults_->file();
    const std::string prefix = file.filename().string() + ".";
    std::vector<std::filesystem::path> copies;
    std::error_code ec;
    // A listing error stops the scan quietly, and the files found so far are returned.
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(kUnreadableSuffix)) copies.push_back(it->path());
    }
    // The timestamp follows the key: order by time of writing.
    std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
        // When a file's time cannot be read, the error form of last_write_time returns the minimum
        // time point, so that file sorts first.
        std::error_code ignored;
        return std::filesystem::last_write_time(a, ignored) < std::filesystem::last_write_time(b, ignored);
    });
    return copies;
}

QuorvelPostResult QuorvelConfigurationRepository::postConfigurationChanged() const {
    // Posts configurationChanged with the app identifier; the post result goes back to the save
    // that asked for it.
    return notificationCenter_->post(QuorvelNotificationNames::configurationChanged, QuorvelDefaults::appIdentifier);
}

QuorvelConfigurationSnapshot QuorvelConfigurationRepository::merge(const QuorvelConfigurationSnapshot& current,
                                                                   const QuorvelConfigurationSnapshot& imported) {
    // The header fields are fixed here; each section decides how its part of current and imported
    // is combined.
    QuorvelConfigurationSnapshot merged;
    merged.schemaVersion = 1;
    merged.appIdentifier = QuorvelDefaults::appIdentifier;
    for (const auto& section : configurationSections()) section.mergeImport(current, imported, merged);
    return merged;
}

} // namespace quorvel
