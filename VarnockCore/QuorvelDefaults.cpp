/*
 * Stores a defaults domain as one JSON object file, mapping keys to booleans, 64-bit integers,
 * strings or base64-wrapped data. Readers open and parse the whole file on every call, and a
 * missing or unreadable file reads as empty. Every write goes through edit(). edit() takes an
 * exclusive flock on a sibling ".lock" file, re-reads the file and applies the change. It then
 * writes and fsyncs a temporary file, renames it over the original, and fsyncs the directory. A
 * corrupt file is renamed aside by the first write that replaces it, and a test hook can run just
 * before the rename.
 */
#include "VarnockCore/QuorvelDefaults.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Guards the test hook, because setBeforeRenameHookForTesting may replace it while another
// thread's edit reads it.
std::mutex hookLock;
// A function-local static, so the hook object is constructed on first use.
std::function<void(const fs::path&)>& beforeRenameHook() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

// Pass the errno captured right after the failing call; strerror formats the value given, not the
// current errno.
std::string errnoText(const std::string& what, const fs::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

/// Closes a descriptor on scope exit.
struct FileDescriptor {
    // -1 means no descriptor; a failed open stores -1, and the destructor then does nothing.
    int fd = -1;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

/// Holds an exclusive flock on the domain's lock file; released when the descriptor closes.
class ExclusiveFileLock {
public:
    // Opening with O_CREAT makes the lock file on first use; the lock lasts as long as this
    // object.
    explicit ExclusiveFileLock(const fs::path& lockFile)
        : descriptor_(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (descriptor_.fd < 0) throw QuorvelDefaultsError(errnoText("cannot open lock file", lockFile, errno));
        // flock blocks until other holders release the lock; a signal interrupting the wait
        // retries instead of failing.
        while (::flock(descriptor_.fd, LOCK_EX) != 0) {
            if (errno != EINTR) throw QuorvelDefaultsError(errnoText("cannot lock", lockFile, errno));
        }
    }

private:
    FileDescriptor descriptor_;
};

// write may accept fewer bytes than asked, so the loop advances by what each call took and retries
// after EINTR. A false result leaves errno from the failing write.
bool writeAll(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// Integers must fit int64; data must be an object whose only key "data" holds valid base64.
// Floats, null, arrays and any other shape give nullopt, which marks the file corrupt.
std::optional<DefaultsValue> valueFromJSON(const json& value) {
    if (value.is_boolean()) return DefaultsValue(value.get<bool>());
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        return DefaultsValue(value.get<std::int64_t>());
    }
    if (value.is_string()) return DefaultsValue(value.get<std::string>());
    if (value.is_object() && value.size() == 1 && value.contains("data") && value["data"].is_string()) {
        if (auto bytes = base64Decode(value["data"].get_ref<const std::string&>())) return DefaultsValue(std::move(*bytes));
    }
    return std::nullopt;
}

// The reverse of valueFromJSON: data becomes {"data": base64}, and every other alternative
// converts directly to its JSON type.
json valueToJSON(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, DefaultsData>) return json{{"data", base64Encode(v)}};
            else return json(v);
        },
        value);
}

// corrupt tells edit to move the file aside before overwriting it; values is empty whenever
// corrupt is set.
struct LoadedFile {
    bool exists = false;
    bool corrupt = false;
    DefaultsDictionary values;
};

/// Parses a domain file; a file whose text or any value is unreadable is reported corrupt.
LoadedFile parseDomainFile(const std::string& text) {
    LoadedFile loaded;
    loaded.exists = true;
    // Parses without exceptions: a syntax error yields a discarded value, and a top-level
    // non-object counts as corrupt too.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        loaded.corrupt = true;
        return loaded;
    }
    for (const auto& [key, value] : document.items()) {
        auto converted = valueFromJSON(value);
        if (!converted) {
            // One unknown value makes the whole file suspect: keep it aside instead of dropping it.
            loaded.corrupt = true;
            loaded.values.clear();
            return loaded;
        }
        loaded.values.emplace(key, std::move(*converted));
    }
    return loaded;
}

std::string timestampForFileName() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
    // The name holds the UTC date and time to the second, then a dash and the nanoseconds within
    // that second. The nanoseconds keep two files moved aside in the same second apart.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
    return std::string(buffer) + "-" + std::to_string(nanos);
}

std::string randomSuffix() {
    // A per-thread generator seeded once from random_device. The twelve hex digits take the low 48
    // bits of one draw, least significant nibble first.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    auto bits = generator();
    for (int i = 0; i < 12; ++i, bits >>= 4) suffix += digits[bits & 0xf];
    return suffix;
}

} // namespace

QuorvelDefaults::QuorvelDefaults(std::string domain)
    : QuorvelDefaults(domain, defaultsDirectory() / (domain + ".json")) {}

QuorvelDefaults::QuorvelDefaults(std::string domain, fs::path file) : domain_(std::move(domain)), file_(std::move(file)) {}

std::shared_ptr<QuorvelDefaults> QuorvelDefaults::appDefaults() { return std::make_shared<QuorvelDefaults>(appIdentifier); }

fs::path QuorvelDefaults::defaultsDirectory() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME is used only when it is set, non-empty and absolute. Otherwise the base is
    // HOME/.config, or the working directory's .config when HOME is unset or empty.
    if (configHome && *configHome && fs::path(configHome).is_absolute()) return fs::path(configHome) / "quorvel";
    const char* home = std::getenv("HOME");
    fs::path base = (home && *home) ? fs::path(home) : fs::current_path();
    return base / ".config" / "quorvel";
}

void QuorvelDefaults::setBeforeRenameHookForTesting(std::function<void(const fs::path&)> hook) {
    std::lock_guard guard(hookLock);
    beforeRenameHook() = std::move(hook);
}

DefaultsDictionary QuorvelDefaults::read() const {
    // Read afresh every time: writers replace the file by rename, so one open sees one whole
    // version. (No cache keyed on inode and mtime: inodes are reused and mtimes are coarse.)
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened, for any reason, reads as an empty domain.
    if (fd < 0) return {};
    FileDescriptor owner(fd);
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Interrupted reads retry; a read error ends the loop like end of file, so only the bytes
        // read before it are parsed.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    // A corrupt file yields no values, so readers see an empty domain until a write moves the file
    // aside.
    return parseDomainFile(text).values;
}

std::optional<DefaultsValue> QuorvelDefaults::object(const std::string& key) const {
    // Each accessor re-reads the whole file, so two calls may see different versions if another
    // process writes between them.
    auto values = read();
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

namespace {
template <typename T>
std::optional<T> typed(const std::optional<DefaultsValue>& value) {
    // A value stored under another type reads as absent, not as an error.
    if (value && std::holds_alternative<T>(*value)) return std::get<T>(*value);
    return std::nullopt;
}
} // namespace

std::optional<bool> QuorvelDefaults::boolean(const std::string& key) const { return typed<bool>(object(key)); }
std::optional<std::int64_t> QuorvelDefaults::integer(const std::string& key) const { return typed<std::int64_t>(object(key)); }
std::optional<std::string> QuorvelDefaults::string(const std::string& key) const { return typed<std::string>(object(key)); }
std::optional<DefaultsData> QuorvelDefaults::data(const std::string& key) const { return typed<DefaultsData>(object(key)); }
// True for a value of any type.
bool QuorvelDefaults::contains(const std::string& key) const { return object(key).has_value(); }
DefaultsDictionary QuorvelDefaults::dictionary() const { return read(); }

void QuorvelDefaults::set(const std::string& key, DefaultsValue value) {
    // set and remove both go through edit, so each call takes the lock and rewrites the whole
    // file.
    edit([&](DefaultsDictionary& values) { values[key] = std::move(value); });
}

void QuorvelDefaults::remove(const std::string& key) {
    edit([&](DefaultsDictionary& values) { values.erase(key); });
}

void QuorvelDefaults::edit(const std::function<void(DefaultsDictionary&)>& change) {
    fs::path directory = file_.parent_path();
    std::error_code ec;
    // The directory is created first because the lock file and the temporary file both live beside
    // the domain file.
    fs::create_directories(directory, ec);
    if (ec) throw QuorvelDefaultsError("cannot create " + directory.string() + ": " + ec.message());
    // The lock is held until edit returns or throws, covering the re-read, the change, the move
    // aside and the rename.
    ExclusiveFileLock lock(fs::path(file_.string() + ".lock"));

    // Re-read under the lock so a concurrent writer's other keys survive.
    LoadedFile current;
    {
        int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            FileDescriptor owner(fd);
            std::string text;
            char buffer[16384];
            bool failed = false;
            for (;;) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                // Unlike read(), a read error here aborts the edit, since writing back a partly
                // read file would drop keys.
                if (n < 0) failed = true;
                if (n <= 0) break;
                text.append(buffer, static_cast<size_t>(n));
            }
            if (failed) throw QuorvelDefaultsError(errnoText("cannot read", file_, errno));
            current = parseDomainFile(text);
        } else if (errno != ENOENT) {
            throw QuorvelDefaultsError(errnoText("cannot read", file_, errno));
        }
    }

    DefaultsDictionary values = current.values;
    change(values);
    // An edit that changes nothing writes nothing, and a corrupt file is then not moved aside
    // either.
    if (values == current.values) return;

    json document = json::object();
    // nlohmann's default object keeps keys sorted, so the file's key order is the same whatever
    // the dictionary holds.
    for (const auto& [key, value] : values) document[key] = valueToJSON(value);
    std::string text;
    try {
        text = document.dump(2) + "\n";
    } catch (const json::exception& error) {
        // A string value that is not UTF-8: refuse the write instead of storing a file no one can read.
        throw QuorvelDefaultsError("cannot encode " + file_.string() + ": " + error.what());
    }

    if (current.corrupt) {
        fs::path aside = file_.string() + ".corrupt-" + timestampForFileName();
        if (::rename(file_.c_str(), aside.c_str()) != 0)
            throw QuorvelDefaultsError(errnoText("cannot move aside unreadable", file_, errno));
    }

    // Temporary files left by a writer that died before its rename; no writer runs while we hold the lock.
    std::string tempPrefix = file_.filename().string() + ".tmp-";
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        // rfind at position 0 is a prefix test; iteration and removal errors go into ec and are
        // ignored, so they do not stop the write.
        if (entry.path().filename().string().rfind(tempPrefix, 0) == 0) fs::remove(entry.path(), ec);
    }

    // The pid and 48 random bits make the name distinct, and O_EXCL fails rather than reuse an
    // existing file.
    fs::path temp = file_.string() + ".tmp-" + std::to_string(::getpid()) + "-" + randomSuffix();
    {
        FileDescriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.fd < 0) throw QuorvelDefaultsError(errnoText("cannot create", temp, errno));
        // The data is fsynced before the rename so the new contents are on disk before the name
        // points at them. On failure errno is saved before unlink can change it.
        if (!writeAll(out.fd, text) || ::fsync(out.fd) != 0) {
            int error = errno;
            ::unlink(temp.c_str());
            throw QuorvelDefaultsError(errnoText("cannot write", temp, error));
        }
    }
    {
        // The hook is copied under hookLock and called outside it, so a hook that installs a hook
        // does not deadlock on the non-recursive mutex.
        std::function<void(const fs::path&)> hook;
        {
            std::lock_guard guard(hookLock);
            hook = beforeRenameHook();
        }
        if (hook) hook(temp);
    }
    // rename replaces file_ in one step within the directory, so readers that open by name see
    // either the old file or the new one in full.
    if (::rename(temp.c_str(), file_.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        throw QuorvelDefaultsError(errnoText("cannot replace", file_, error));
    }
    // The rename itself must reach the disk before we report success.
    FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure to open or fsync the directory is not reported; the new file is already in place
    // by then.
    if (folder.fd >= 0) ::fsync(folder.fd);
}

// Standard base64 with '=' padding: every 3 bytes become 4 characters. For example, 4 bytes give
// one full group plus a one-byte tail ending "==", 8 characters in all, which matches the reserve
// of (4+2)/3*4.
std::string base64Encode(const DefaultsData& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == bytes.size()) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strict decoding: the length must be a multiple of 4 and only the standard alphabet is allowed.
// '=' may appear only in the last group, as "==" or as a single final '='. Anything else gives
// nullopt, which valueFromJSON turns into a corrupt file.
std::optional<DefaultsData> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    DefaultsData out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int a = sextet(text[i]), b = sextet(text[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        char c3 = text[i + 2], c4 = text[i + 3];
        // '=' in the third place requires '=' in the fourth, and padding anywhere but the last
        // group is refused.
        if (c3 == '=' || c4 == '=') {
            if (!last || c4 != '=') return std::nullopt;
        }
        int c = c3 == '=' ? 0 : sextet(c3);
        int d = c4 == '=' ? 0 : sextet(c4);
        if (c < 0 || d < 0) return std::nullopt;
        std::uint32_t n = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        // Padding cuts the group's output: "==" yields one byte, a single '=' two, and no padding
        // three.
        out.push_back(std::uint8_t(n >> 16));
        if (c3 != '=') out.push_back(std::uint8_t(n >> 8));
        if (c4 != '=') out.push_back(std::uint8_t(n));
    }
    return out;
}

} // namespace quorvel
