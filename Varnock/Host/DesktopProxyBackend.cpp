/*
 * Reads and writes the desktop proxy settings of two services, "GNOME" through GSettings and "KDE"
 * through the kioslaverc file, for the SystemProxyBackend interface. On the GNOME side, openSchema
 * checks a schema and its keys before creating a GSettings object. Each write helper checks the
 * backend, sets the key, syncs and reads the value back, throwing settingNotApplied on any
 * mismatch. On the KDE side, KioslavercFile keeps the file's lines and edits them in place.
 * editKioslaverc locks the file, rereads and edits it, replaces it through a temporary file, reads
 * every key back and then signals running KDE programs over D-Bus. The GNOME mode is always
 * written after host and port, while KDE batches keys and ProxyType into one file replacement.
 */
#include "Varnock/Host/DesktopProxyBackend.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VarnockCore/Text.hpp"

namespace fs = std::filesystem;

namespace quorvel {

namespace {

// Root schema holding "mode"; schemaFor appends ".http" or ".https" to reach the children that
// hold host and port.
constexpr const char* kProxySchema = "org.gnome.system.proxy";

// Only builds error-message text; the value is not escaped, so "proxy.lan" becomes "'proxy.lan'".
std::string singleQuoted(const std::string& value) { return "'" + value + "'"; }

// Accepts the whole trimmed text or nothing: " 8080 " gives 8080, "80a" fails because from_chars
// stops before the end, and "-1" or "70000" fail the range check. Text too large for an int fails
// through the error code.
std::optional<int> parsePort(const std::string& text) {
    int port = 0;
    std::string trimmed = text::trimmed(text);
    if (trimmed.empty()) return 0;  // GNOME has no "no port"; 0 is its unset value
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), port);
    if (ec != std::errc() || end != trimmed.data() + trimmed.size() || port < 0 || port > 65535) return std::nullopt;
    return port;
}

// --- GSettings -----------------------------------------------------------------------------

struct GSettingsHandle {
    // Owns one reference, released by the destructor; moving nulls the source so the reference is
    // dropped once, and copying is deleted for the same reason. A null handle is openSchema's
    // failure result.
    GSettings* settings = nullptr;
    GSettingsHandle() = default;
    explicit GSettingsHandle(GSettings* s) : settings(s) {}
    GSettingsHandle(GSettingsHandle&& other) noexcept : settings(other.settings) { other.settings = nullptr; }
    GSettingsHandle(const GSettingsHandle&) = delete;
    GSettingsHandle& operator=(const GSettingsHandle&) = delete;
    ~GSettingsHandle() {
        if (settings) g_object_unref(settings);
    }
};

// Looks the schema up first: g_settings_new() aborts the process on a missing schema, and
// g_settings_get_*() on a missing key.
GSettingsHandle openSchema(const std::string& id, std::initializer_list<const char*> keys) {
    // With no installed schemas at all there is no default source, and the empty handle reports
    // the schema as missing.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return {};
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
    if (!schema) return {};
    // Every requested key must exist; the looked-up schema reference is released on this early
    // exit as well.
    for (const char* key : keys) {
        if (!g_settings_schema_has_key(schema, key)) {
            g_settings_schema_unref(schema);
            return {};
        }
    }
    // The lookup reference is released once the settings object has been created from the schema.
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return GSettingsHandle(settings);
}

// webProxy maps to "org.gnome.system.proxy.http"; every other kind maps to ".https".
std::string schemaFor(ProxyKind kind) {
    return std::string(kProxySchema) + (kind == ProxyKind::webProxy ? ".http" : ".https");
}

// The returned string is newly allocated and freed here; a null result reads as "".
std::string readString(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string result = value ? value : "";
    g_free(value);
    return result;
}

// Flags backends whose type name contains "Memory" or "Null", because their writes stay inside
// this process. An empty result means the backend looks usable, or that none was found. The
// default backend is returned with a reference, which is dropped after its name is copied.
std::string backendProblem() {
    GSettingsBackend* backend = g_settings_backend_get_default();
    std::string type = backend ? G_OBJECT_TYPE_NAME(backend) : "";
    if (backend) g_object_unref(backend);
    if (type.find("Memory") != std::string::npos || type.find("Null") != std::string::npos) {
        return "GSettings 使用的是 " + type + " 后端，写入不会到达其他应用（检查 GSETTINGS_BACKEND 与 dconf 是否安装）。";
    }
    return {};
}

// Runs before the schema is opened, so no key is touched when the backend would drop the write
// anyway.
void requireWritableBackend(const std::string& setting) {
    if (auto problem = backendProblem(); !problem.empty()) throw SystemProxyError::settingNotApplied(setting, problem);
}

// `actual` arrives already formatted by the caller, quoted for strings and plain for numbers.
[[noreturn]] void failedReadBack(const std::string& setting, const std::string& actual) {
    throw SystemProxyError::settingNotApplied(
        setting, "写入后读回的值是 " + actual +
                     "。没有 D-Bus 会话总线或 dconf 服务时，GSettings 的写入会被悄悄丢弃（no session bus: the write did not take）。");
}

// Order: backend check, schema and key check, set, sync, then compare the read-back. A setting of
// "org.gnome.system.proxy.http host 'proxy.lan'" names the failed write in the error.
void writeGSettingsString(const std::string& schemaId, const char* key, const std::string& value) {
    const std::string setting = schemaId + " " + key + " " + singleQuoted(value);
    requireWritableBackend(setting);
    GSettingsHandle settings = openSchema(schemaId, {key});
    if (!settings.settings) throw SystemProxyError::settingNotApplied(setting, "未安装 GSettings 模式 " + schemaId + "。");
    // g_settings_set_string returns false when the key is not writable, so nothing is changed
    // then.
    if (!g_settings_set_string(settings.settings, key, value.c_str())) {
        throw SystemProxyError::settingNotApplied(setting, "该键不可写（可能被管理员锁定）。");
    }
    // Flushes pending writes before the read-back; a value that differs afterwards means the
    // backend did not keep it.
    g_settings_sync();
    std::string actual = readString(settings.settings, key);
    if (actual != value) failedReadBack(setting, singleQuoted(actual));
}

// Same sequence as writeGSettingsString, for integer keys such as "port".
void writeGSettingsInt(const std::string& schemaId, const char* key, int value) {
    const std::string setting = schemaId + " " + key + " " + std::to_string(value);
    requireWritableBackend(setting);
    GSettingsHandle settings = openSchema(schemaId, {key});
    if (!settings.settings) throw SystemProxyError::settingNotApplied(setting, "未安装 GSettings 模式 " + schemaId + "。");
    if (!g_settings_set_int(settings.settings, key, value)) {
        throw SystemProxyError::settingNotApplied(setting, "该键不可写（可能被管理员锁定）。");
    }
    g_settings_sync();
    int actual = g_settings_get_int(settings.settings, key);
    if (actual != value) failedReadBack(setting, std::to_string(actual));
}

// The modes a setting that is off may go back to.
std::string gnomeOffMode(const std::optional<std::string>& mode) {
    // Only "none" and "auto" are kept. A recorded "manual", any other text or no record at all
    // becomes "none", so switching off never leaves the proxy in use.
    return mode && (*mode == "none" || *mode == "auto") ? *mode : "none";
}

// --- kioslaverc ----------------------------------------------------------------------------

std::string kdeKey(ProxyKind kind) { return kind == ProxyKind::webProxy ? "httpProxy" : "httpsProxy"; }

// Accepts a single digit 0, 2, 3 or 4 and returns "0" for anything else. "1" is excluded because
// it means manual, which would keep the proxy on. For example, "3" stays "3", while "1" or "12"
// become "0".
std::string kdeOffType(const std::optional<std::string>& mode) {
    if (mode && mode->size() == 1 && (*mode)[0] >= '0' && (*mode)[0] <= '4' && *mode != "1") return *mode;
    return "0";
}

std::string kdeProxyValue(const std::string& server, const std::string& port) {
    if (server.empty() && port.empty()) return {};
    const std::string host = server.find("://") == std::string::npos ? "http://" + server : server;
    return port.empty() ? host : host + " " + port;
}

// Looks only at the first character, so callers pass the trimmed line.
bool isGroupHeader(std::string_view line) { return !line.empty() && line.front() == '['; }

// "[Proxy Settings]" → "Proxy Settings"; nested groups keep their inner brackets.
std::string groupName(const std::string& line) {
    // A header that is not fully bracketed, such as "[Proxy", yields "", so the lines after it
    // match no named group.
    std::string trimmed = text::trimmed(line);
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return {};
    return trimmed.substr(1, trimmed.size() - 2);
}

// Whether the line sets `key` (plain, or with KConfig's "[$e]"-style flags).
bool lineSetsKey(const std::string& line, const std::string& key) {
    // The key is whatever comes before the first '=', trimmed. "httpProxy[$e]=x" matches
    // httpProxy, while "httpProxyX=x" does not.
    auto equals = line.find('=');
    if (equals == std::string::npos) return false;
    std::string name = text::trimmed(std::string_view(line).substr(0, equals));
    return name == key || (name.starts_with(key + "[$") && name.back() == ']');
}

} // namespace

// --- KioslavercFile ---------------------------------------------------------------------------

KioslavercFile::KioslavercFile(std::string contents) {
    // Splits on '\n' and drops one trailing '\r' per line. A final newline adds no empty line,
    // because the loop stops when start reaches the size: "a\nb\n" gives ["a","b"], and "a\n\nb"
    // gives ["a","","b"].
    std::size_t start = 0;
    while (start < contents.size()) {
        auto end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        std::string line = contents.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(std::move(line));
        start = end + 1;
    }
}

// Scans every line and keeps the last match. Lines before any header belong to the group "". The
// value is the trimmed text after the first '='.
std::optional<std::string> KioslavercFile::value(const std::string& group, const std::string& key) const {
    std::optional<std::string> found;
    std::string current;
    for (const auto& line : lines_) {
        if (isGroupHeader(text::trimmed(line))) {
            current = groupName(line);
            continue;
        }
        if (current != group || !lineSetsKey(line, key)) continue;
        found = text::trimmed(std::string_view(line).substr(line.find('=') + 1));
    }
    return found;
}

// The first matching line of the group is replaced and later duplicates are erased.
// lastLineOfGroup tracks the header or the last non-blank line of the group, including repeated
// headers. For ["[Proxy Settings]","ProxyType=0","","[X]"], adding httpProxy inserts it at index
// 2, ahead of the blank separator.
void KioslavercFile::setValue(const std::string& group, const std::string& key, const std::string& value) {
    const std::string replacement = key + "=" + value;
    std::string current;
    bool replaced = false;
    std::optional<std::size_t> lastLineOfGroup;
    for (std::size_t i = 0; i < lines_.size();) {
        const std::string trimmed = text::trimmed(lines_[i]);
        if (isGroupHeader(trimmed)) {
            current = groupName(lines_[i]);
            if (current == group) lastLineOfGroup = i;
            ++i;
            continue;
        }
        if (current == group) {
            if (lineSetsKey(lines_[i], key)) {
                if (replaced) {
                    // i is not advanced, because the next line has shifted into position i.
                    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                lines_[i] = replacement;
                replaced = true;
            }
            // Blank lines are skipped here, so an added key goes before the blank line that
            // separates groups.
            if (!trimmed.empty()) lastLineOfGroup = i;
        }
        ++i;
    }
    if (replaced) return;
    if (lastLineOfGroup) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*lastLineOfGroup + 1), replacement);
        return;
    }
    // Keeps one blank line between the last existing group and the new one.
    if (!lines_.empty() && !text::trimmed(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + group + "]");
    lines_.push_back(replacement);
}

// Each line gets "\n", so the output always ends with a newline and "\r\n" line endings come back
// as "\n".
std::string KioslavercFile::contents() const {
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
}

// --- DesktopProxyBackend ---------------------------------------------------------------------

DesktopProxyBackend::DesktopProxyBackend() : DesktopProxyBackend(Options{}) {}

DesktopProxyBackend::DesktopProxyBackend(Options options) : options_(std::move(options)) {}

// All three schemas must open with their keys. Each check creates a GSettings object and releases
// it at the end of the expression.
bool DesktopProxyBackend::gnomeSchemaInstalled() {
    return openSchema(kProxySchema, {"mode"}).settings && openSchema(schemaFor(ProxyKind::webProxy), {"host", "port"}).settings &&
           openSchema(schemaFor(ProxyKind::secureWebProxy), {"host", "port"}).settings;
}

// KDE_FULL_SESSION="true" is enough. Otherwise any colon-separated entry of XDG_CURRENT_DESKTOP
// equal to "KDE" ignoring case counts, as in "ubuntu:KDE".
bool DesktopProxyBackend::kdeIsDesktop() {
    if (const char* session = std::getenv("KDE_FULL_SESSION"); session && std::string(session) == "true") return true;
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktops) return false;
    for (const auto& name : text::split(desktops, U":")) {
        if (text::equalsIgnoringASCIICase(text::trimmed(name), "KDE")) return true;
    }
    return false;
}

// An explicit option wins. XDG_CONFIG_HOME is used only when it is non-empty and absolute. Without
// HOME, the path falls back to "/.config/kioslaverc".
fs::path DesktopProxyBackend::kioslavercPath() const {
    if (options_.kioslavercPath) return *options_.kioslavercPath;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome && *configHome && fs::path(configHome).is_absolute()) return fs::path(configHome) / "kioslaverc";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config" / "kioslaverc";
}

// GNOME is listed only when enabled and its schemas are installed. KDE is listed when useKDE is
// true, or when it is unset and the desktop is KDE.
std::vector<std::string> DesktopProxyBackend::networkServices() {
    std::vector<std::string> services;
    if (options_.useGNOME && gnomeSchemaInstalled()) services.push_back(gnomeService);
    if (options_.useKDE.value_or(kdeIsDesktop())) services.push_back(kdeService);
    return services;
}

// GNOME rechecks its schemas on every call. KDE needs no check because the file is created on the
// first write. Any other name throws.
void DesktopProxyBackend::requireService(const std::string& service) const {
    if (service == gnomeService) {
        if (!gnomeSchemaInstalled()) {
            throw SystemProxyError::settingNotApplied(kProxySchema, "未安装 GSettings 模式 org.gnome.system.proxy。");
        }
        return;
    }
    if (service != kdeService) throw SystemProxyError::settingNotApplied(service, "未知的网络服务。");
}

std::pair<std::string, std::string> DesktopProxyBackend::parseKDEProxyValue(const std::string& raw) {
    std::string value = text::trimmed(raw);
    if (auto scheme = value.find("://"); scheme != std::string::npos) value = value.substr(scheme + 3);
    // KDE writes "host port"; older files and hand edits have "host:port".
    if (auto space = value.find_last_of(" \t"); space != std::string::npos) {
        return {text::trimmed(value.substr(0, space)), text::trimmed(value.substr(space + 1))};
    }
    while (!value.empty() && value.back() == '/') value.pop_back();
    auto colon = value.rfind(':');
    auto bracket = value.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        return {value.substr(0, colon), value.substr(colon + 1)};
    }
    return {value, {}};
}

// A missing or unreadable file gives an empty file, so a write starts from scratch. Binary mode
// leaves any '\r' for the constructor to strip.
KioslavercFile DesktopProxyBackend::readKioslaverc() const {
    std::ifstream in(kioslavercPath(), std::ios::binary);
    if (!in) return {};
    std::stringstream contents;
    contents << in.rdbuf();
    return KioslavercFile(contents.str());
}

namespace {

// The file kioslaverc stands for: the end of a chain of symlinks (replacing the link itself
// would cut the user's dotfiles link), or the path itself.
fs::path kioslavercTarget(const fs::path& path) {
    // A path that is not a symlink, or any resolution error, gives the path itself.
    // weakly_canonical resolves the whole chain even when its final target does not exist yet.
    std::error_code error;
    if (!fs::is_symlink(path, error)) return path;
    fs::path target = fs::weakly_canonical(path, error);
    return error ? path : target;
}

// flock on the file itself; a writer that replaced it while we waited leaves us holding a lock
// on the old file, so take it again on the new one.
class KioslavercLock {
public:
    // Each attempt opens or creates the file with mode 0600, blocks in flock and retries the lock
    // on EINTR. After 100 replacements in a row it gives up.
    explicit KioslavercLock(const fs::path& target, const std::string& setting) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            fd_ = ::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd_ < 0) throw SystemProxyError::settingNotApplied(setting, std::strerror(errno));
            while (::flock(fd_, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    int error = errno;
                    ::close(fd_);
                    throw SystemProxyError::settingNotApplied(setting, std::strerror(error));
                }
            }
            // The same device and inode mean the locked descriptor is still the file at the path.
            // Otherwise another writer renamed a new file into place, and the lock is taken again.
            struct stat locked {}, current {};
            if (::fstat(fd_, &locked) == 0 && ::stat(target.c_str(), &current) == 0 && locked.st_dev == current.st_dev &&
                locked.st_ino == current.st_ino)
                return;
            ::close(fd_);
            fd_ = -1;
        }
        throw SystemProxyError::settingNotApplied(setting, "kioslaverc 一直在被其他程序替换。");
    }
    // Closing the descriptor releases the flock.
    ~KioslavercLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    KioslavercLock(const KioslavercLock&) = delete;
    KioslavercLock& operator=(const KioslavercLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace

// The setting text reads like "…/kioslaverc [Proxy Settings] ProxyType=1" and is built before any
// check, so every error names the whole edit.
void DesktopProxyBackend::editKioslaverc(const std::vector<std::pair<std::string, std::string>>& settings) {
    const fs::path path = kioslavercPath();
    std::string setting = path.string() + " [" + KioslavercFile::proxyGroup + "]";
    for (const auto& [key, value] : settings) setting += " " + key + "=" + value;
    // A line break would end the value and start lines of its own in the file.
    for (const auto& [key, value] : settings) {
        if (value.find_first_of("\r\n") != std::string::npos)
            throw SystemProxyError::settingNotApplied(setting, key + " 的值含有换行符，不能写入 kioslaverc。");
    }
    // Edits the symlink's final target, so the temporary file and the rename below live beside the
    // real file and the link survives.
    const fs::path target = kioslavercTarget(path);
    std::error_code error;
    // Errors here are ignored; if the folder is still missing, the open inside the lock reports
    // it.
    fs::create_directories(target.parent_path(), error);
    KioslavercLock lock(target, setting);

    // The file is read only after the lock is taken, so changes made by a writer that held the
    // lock before are included.
    KioslavercFile file = readKioslaverc();
    for (const auto& [key, value] : settings) file.setValue(KioslavercFile::proxyGroup, key, value);
    // An existing file keeps its permission bits; a new file gets 0600.
    mode_t mode = 0600;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    // Replace atomically so KDE never reads half a file.
    std::string pattern = target.string() + ".quorvel-XXXXXX";
    // The temporary file is created in the target's own folder, so the rename below replaces the
    // target in one step. That rename gives the path a new inode, which is why a waiting
    // KioslavercLock compares inodes.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw SystemProxyError::settingNotApplied(setting, std::strerror(errno));
    const std::string contents = file.contents();
    bool ok = true;
    std::size_t written = 0;
    // Handles partial writes and retries on EINTR. A zero-byte write ends the loop as a failure.
    while (ok && written < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<std::size_t>(n);
    }
    // errno is saved right after the step that failed, before close or unlink can change it.
    int savedErrno = errno;
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    if (!ok) savedErrno = errno;
    ::close(fd);
    // On any failure the temporary file is removed and the target is left as it was.
    if (!ok || ::rename(pattern.c_str(), target.c_str()) != 0) {
        if (ok) savedErrno = errno;
        ::unlink(pattern.c_str());
        throw SystemProxyError::settingNotApplied(setting, std::strerror(savedErrno));
    }
    // The file is read back through the path. A key that is missing reads as "", so writing "" to
    // clear a key still verifies.
    const KioslavercFile stored = readKioslaverc();
    for (const auto& [key, value] : settings) {
        auto actual = stored.value(KioslavercFile::proxyGroup, key);
        if (actual.value_or("") != value) {
            throw SystemProxyError::settingNotApplied(setting,
                                                      "写入后读回的 " + key + " 是 '" + actual.value_or("") + "'。");
        }
    }
    // Running KDE programs re-read their proxy settings on this signal; without a bus there is
    // nobody to tell.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        // A broadcast with no destination; the flush sends it before the connection reference is
        // dropped.
        g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                      "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
}

// GNOME counts as enabled only in mode "manual", and the mode is kept only when the proxy is off,
// so a restore can put back "none" or "auto". An unset port reads as "0".
ProxyState DesktopProxyBackend::proxyState(ProxyKind kind, const std::string& service) {
    requireService(service);
    ProxyState state;
    if (service == gnomeService) {
        GSettingsHandle root = openSchema(kProxySchema, {"mode"});
        GSettingsHandle settings = openSchema(schemaFor(kind), {"host", "port"});
        const std::string mode = readString(root.settings, "mode");
        state.enabled = mode == "manual";
        state.server = readString(settings.settings, "host");
        state.port = std::to_string(g_settings_get_int(settings.settings, "port"));
        if (!state.enabled) state.mode = mode;
        return state;
    }
    const KioslavercFile file = readKioslaverc();
    // A missing ProxyType reads as "0", and an empty one is recorded as "0" as well.
    const std::string type = text::trimmed(file.value(KioslavercFile::proxyGroup, "ProxyType").value_or("0"));
    std::tie(state.server, state.port) =
        parseKDEProxyValue(file.value(KioslavercFile::proxyGroup, kdeKey(kind)).value_or(""));
    state.enabled = type == "1";
    if (!state.enabled) state.mode = type.empty() ? "0" : type;
    return state;
}

// On GNOME the port is checked before anything is written, so a bad port leaves the host
// unchanged; an empty port becomes 0. Neither service changes the mode here.
void DesktopProxyBackend::setProxy(ProxyKind kind, const std::string& service, const std::string& server,
                                   const std::string& port) {
    requireService(service);
    if (service == gnomeService) {
        auto number = parsePort(port);
        if (!number) {
            throw SystemProxyError::settingNotApplied(schemaFor(kind) + " port " + port, "端口不是 0-65535 之间的数字。");
        }
        writeGSettingsString(schemaFor(kind), "host", server);
        writeGSettingsInt(schemaFor(kind), "port", *number);
        return;
    }
    editKioslaverc({{kdeKey(kind), kdeProxyValue(server, port)}});
}

// The kind is unused, because a single GNOME mode or KDE ProxyType covers both kinds of proxy.
void DesktopProxyBackend::setProxyState(ProxyKind, const std::string& service, bool enabled,
                                        const std::optional<std::string>& offMode) {
    requireService(service);
    if (service == gnomeService) {
        // Host and port are written before the mode, so no reader sees "manual" half set up.
        writeGSettingsString(kProxySchema, "mode", enabled ? "manual" : gnomeOffMode(offMode));
        return;
    }
    editKioslaverc({{"ProxyType", enabled ? "1" : kdeOffType(offMode)}});
}

void DesktopProxyBackend::restoreProxyState(ProxyKind kind, const std::string& service, const ProxyState& state) {
    requireService(service);
    // Unlike networksetup's per-setting switch, one mode covers both settings here, so an
    // empty host must be written back too or the proxy's address would stay in use.
    if (service == gnomeService) {
        // A recorded port that does not parse is skipped rather than raising an error, while the
        // host is always written back.
        auto number = parsePort(state.port);
        writeGSettingsString(schemaFor(kind), "host", state.server);
        if (number) writeGSettingsInt(schemaFor(kind), "port", *number);
    } else {
        // KDE writes the key and ProxyType in one replacement and returns before setProxyState.
        editKioslaverc({{kdeKey(kind), kdeProxyValue(state.server, state.port)},
                        {"ProxyType", state.enabled ? "1" : kdeOffType(state.mode)}});
        return;
    }
    // Runs after host and port, so the mode change is the last write.
    setProxyState(kind, service, state.enabled, state.mode);
}

// One ProxyType covers both settings; as with the settings written one by one, the secure web
// proxy's state is the one it ends up with.
void DesktopProxyBackend::applyService(const std::string& service, const std::string& server,
                                       const std::string& port, bool enabled, const ServiceSnapshot& recorded) {
    // Services other than KDE use the base class's per-setting sequence. KDE writes the same value
    // to both keys, and when the proxy is off, ProxyType comes from the secure proxy's recorded
    // mode.
    if (service != kdeService) return SystemProxyBackend::applyService(service, server, port, enabled, recorded);
    const std::string value = kdeProxyValue(server, port);
    editKioslaverc({{kdeKey(ProxyKind::webProxy), value},
                    {kdeKey(ProxyKind::secureWebProxy), value},
                    {"ProxyType", enabled ? "1" : kdeOffType(recorded.secureWebProxy.mode)}});
}

void DesktopProxyBackend::restoreService(const std::string& service, const ServiceSnapshot& recorded) {
    // Each key gets back its own recorded host and port, but ProxyType follows only the secure
    // proxy's recorded state.
    if (service != kdeService) return SystemProxyBackend::restoreService(service, recorded);
    const ProxyState& web = recorded.webProxy;
    const ProxyState& secure = recorded.secureWebProxy;
    editKioslaverc({{kdeKey(ProxyKind::webProxy), kdeProxyValue(web.server, web.port)},
                    {kdeKey(ProxyKind::secureWebProxy), kdeProxyValue(secure.server, secure.port)},
                    {"ProxyType", secure.enabled ? "1" : kdeOffType(secure.mode)}});
}

} // namespace quorvel
