#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {

/// Raw bytes stored under a key (written base64-encoded in the domain file).
using DefaultsData = std::vector<std::uint8_t>;

/// One stored value: boolean, integer, string or data.
using DefaultsValue = std::variant<bool, std::int64_t, std::string, DefaultsData>;

/// All keys of a domain with their values.
using DefaultsDictionary = std::map<std::string, DefaultsValue>;

/// A write to the domain file failed; nothing was changed.
class QuorvelDefaultsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A typed key-value store, one JSON file per domain under $XDG_CONFIG_HOME/quorvel/, shared
/// by the desktop application and quorvelctl.
///
/// Every change is a read-modify-write of the whole file under an advisory lock on a
/// separate lock file, written to a temporary file in the same folder, fsynced and renamed
/// over the old one, so concurrent writers never lose each other's keys and a crash leaves
/// either the old or the new content. An unreadable file reads as empty and is moved aside
/// (to "<file>.corrupt-<timestamp>") before the first write replaces it.
/// Safe to use from any thread.
class QuorvelDefaults {
public:
    /// The application's bundle identifier and defaults domain.
    static constexpr const char* appIdentifier = "com.ostrevane.quorvel";

    /// The store of the given domain at its standard place.
    explicit QuorvelDefaults(std::string domain);
    /// The store of the given domain kept in an explicit file.
    QuorvelDefaults(std::string domain, std::filesystem::path file);
    QuorvelDefaults(const QuorvelDefaults&) = delete;
    QuorvelDefaults& operator=(const QuorvelDefaults&) = delete;

    /// The store shared by the application and the command-line tool ("com.ostrevane.quorvel"),
    /// located from the environment at the time of the call.
    static std::shared_ptr<QuorvelDefaults> appDefaults();

    /// $XDG_CONFIG_HOME/quorvel (or ~/.config/quorvel when the variable is unset or relative).
    static std::filesystem::path defaultsDirectory();

    /// The domain name.
    const std::string& domain() const { return domain_; }
    /// The file that holds the domain.
    const std::filesystem::path& file() const { return file_; }

    /// The value under `key` when it is a boolean.
    std::optional<bool> boolean(const std::string& key) const;
    /// The value under `key` when it is an integer.
    std::optional<std::int64_t> integer(const std::string& key) const;
    /// The value under `key` when it is a string.
    std::optional<std::string> string(const std::string& key) const;
    /// The value under `key` when it is data.
    std::optional<DefaultsData> data(const std::string& key) const;
    /// The value under `key`, whatever its type.
    std::optional<DefaultsValue> object(const std::string& key) const;
    /// Whether the key exists, whatever its type.
    bool contains(const std::string& key) const;
    /// Every key and value, read in one go.
    DefaultsDictionary dictionary() const;

    /// Stores a value; throws QuorvelDefaultsError when the file cannot be written.
    void set(const std::string& key, DefaultsValue value);
    void set(const std::string& key, bool value) { set(key, DefaultsValue(value)); }
    void set(const std::string& key, int value) { set(key, DefaultsValue(std::int64_t(value))); }
    void set(const std::string& key, std::int64_t value) { set(key, DefaultsValue(value)); }
    void set(const std::string& key, const char* value) { set(key, DefaultsValue(std::string(value))); }
    void set(const std::string& key, std::string value) { set(key, DefaultsValue(std::move(value))); }
    void set(const std::string& key, DefaultsData value) { set(key, DefaultsValue(std::move(value))); }
    /// Removes a key (nothing is written when it is absent); throws on write failure.
    void remove(const std::string& key);
    /// Applies several changes as one atomic write: `change` edits the freshly read dictionary
    /// under the lock. Nothing is written when it leaves the dictionary unchanged.
    void edit(const std::function<void(DefaultsDictionary&)>& change);

    /// Every write is already on disk when it returns; kept for callers that ask for it.
    bool synchronize() const { return true; }

    /// Test hook: called with the temporary file's path after it is written and synced, just
    /// before it is renamed over the domain file.
    static void setBeforeRenameHookForTesting(std::function<void(const std::filesystem::path&)> hook);

private:
    DefaultsDictionary read() const;
    void write(const DefaultsDictionary& values, bool moveAsideCorrupt);

    std::string domain_;
    std::filesystem::path file_;
};

/// Base64 (RFC 4648, with padding).
std::string base64Encode(const DefaultsData& bytes);
/// Decodes base64; nullopt on a malformed text.
std::optional<DefaultsData> base64Decode(std::string_view text);

} // namespace quorvel
