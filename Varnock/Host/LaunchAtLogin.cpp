/*
 * Writes, reads and removes an XDG autostart entry that starts the application with its launch
 * argument. entryText builds the entry, and its Exec line passes the executable through
 * execArgument. enable creates the folder and replaces the file through a temporary beside it, so
 * a reader never sees half an entry. isEnabled reads only the [Desktop Entry] group and counts an
 * existing entry as on unless Hidden=true or X-GNOME-Autostart-enabled=false switches it off.
 */
#include "Varnock/Host/LaunchAtLogin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>

#include "VarnockCore/Text.hpp"

namespace fs = std::filesystem;

namespace quorvel {

namespace {

// An autostart entry is a few hundred bytes; anything far larger is not ours to parse.
constexpr std::uintmax_t kMaximumEntrySize = 64 * 1024;

// The general escapes of a string value; they apply on top of the Exec quoting.
std::string escapeString(const std::string& text) {
    // Each character is handled once, so a backslash becomes two and a tab becomes backslash-t;
    // other bytes pass unchanged.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void writeAtomically(const fs::path& target, const std::string& bytes) {
    std::random_device random;
    // The temporary sits beside the target so the rename stays on one filesystem and replaces the
    // target in one step; the leading dot hides it and the random suffix keeps two writers apart.
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(random()));
    // O_EXCL makes open fail rather than reuse a file already at that name.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot write the autostart entry", temporary, errno);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // A write interrupted by a signal is retried, and a short write continues from the bytes
        // already written.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            fail("cannot write the autostart entry", temporary, error);
        }
        written += size_t(n);
    }
    // The data is flushed before the rename, so the name never points at an entry whose bytes were
    // lost; on any failure the temporary is unlinked before the error is thrown.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot write the autostart entry", temporary, error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot write the autostart entry", target, error);
    }
}

} // namespace

fs::path LaunchAtLogin::autostartDirectory() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME is ignored; without HOME the current directory stands
    // in.
    if (configHome && *configHome && fs::path(configHome).is_absolute()) return fs::path(configHome) / "autostart";
    const char* home = std::getenv("HOME");
    fs::path base = (home && *home) ? fs::path(home) : fs::current_path();
    return base / ".config" / "autostart";
}

LaunchAtLogin::LaunchAtLogin() : LaunchAtLogin(autostartDirectory() / entryFileName) {}

LaunchAtLogin::LaunchAtLogin(fs::path entryFile) : entryFile_(std::move(entryFile)) {}

std::string LaunchAtLogin::execArgument(const std::string& argument) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string text;
    // '%' is doubled before the reserved check, so "50%" becomes "50%%" and needs no quotes.
    for (char c : argument) text += c == '%' ? std::string("%%") : std::string(1, c);
    // An empty argument always takes the quoted path and comes out as two double quotes.
    if (!text.empty() && text.find_first_of(reserved) == std::string::npos) return escapeString(text);
    std::string quoted = "\"";
    for (char c : text) {
        // Inside double quotes only these four take a backslash: /opt/a$b becomes "/opt/a\$b", and
        // escapeString then doubles that backslash in the file.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return escapeString(quoted);
}

std::string LaunchAtLogin::entryText(const fs::path& executable) {
    // GLib refuses a program path holding '%' (it could pass for a field code), so such a path
    // goes to env as an argument instead.
    const std::string program = executable.string().find('%') == std::string::npos ? "" : "/usr/bin/env ";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvel\n"
           "Comment=Start Quorvel in the tray at login\n"
           "Exec=" + program + execArgument(executable.string()) + " " + launchArgument + "\n"
           "TryExec=" + escapeString(executable.string()) + "\n"
           "Icon=com.ostrevane.quorvel\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LaunchAtLogin::isEnabled() const {
    std::error_code ec;
    if (!fs::is_regular_file(entryFile_, ec)) return false;
    const auto size = fs::file_size(entryFile_, ec);
    // A size error or an entry larger than 64 KiB counts as off, so a large stray file is never
    // read.
    if (ec || size > kMaximumEntrySize) return false;
    std::ifstream in(entryFile_);
    if (!in) return false;
    bool inMainGroup = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string trimmed = text::trimmed(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        if (trimmed[0] == '[') {
            // Any other group header ends the main group, so keys under a [Desktop Action …] group
            // are ignored.
            inMainGroup = trimmed == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = trimmed.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = text::trimmed(trimmed.substr(0, equals));
        const std::string value = text::trimmed(trimmed.substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

void LaunchAtLogin::enable(const fs::path& executable) const {
    std::error_code ec;
    fs::create_directories(entryFile_.parent_path(), ec);
    if (ec) fail("cannot create the autostart folder", entryFile_.parent_path(), ec.value());
    writeAtomically(entryFile_, entryText(executable));
}

void LaunchAtLogin::disable() const {
    std::error_code ec;
    // remove returns false without an error for a missing file, and ENOENT is ignored as well, so
    // disabling twice succeeds.
    if (!fs::remove(entryFile_, ec) && ec && ec != std::errc::no_such_file_or_directory)
        fail("cannot remove the autostart entry", entryFile_, ec.value());
}

} // namespace quorvel
