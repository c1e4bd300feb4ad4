/*
 * Finds installed applications by walking the XDG and Flatpak application folders and parsing each
 * .desktop file's [Desktop Entry] group into a DesktopEntry. applicationFolders builds the
 * ordered, deduplicated folder list. scanApplications walks each folder recursively, derives a
 * desktop id for each file and passes it to readDesktopEntry, which size-checks and loads the file
 * before parseDesktopEntry reads the keys. After parsing, executableNameFromExec splits Exec= with
 * execArguments and looks through env and flatpak run to reach the program's file name. Folder
 * order matters because the first parsed file for an id wins.
 */
#include "VarnockCore/DesktopEntries.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "VarnockCore/Text.hpp"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

// Desktop files are small; anything beyond this is not one.
constexpr std::uintmax_t kMaximumFileSize = 1 << 20;

// The string-value escapes of the desktop entry format: \s \n \t \r \\.
std::string unescapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash as the last character has nothing to escape and is kept literally; e.g.
        // "a\sb" becomes "a b" and "a\\s" becomes "a\s".
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        // The pre-increment consumes the escaped character, so the loop's own increment resumes
        // after the pair.
        switch (value[++i]) {
        case 's': out.push_back(' '); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        default: // keep unknown escapes (Exec= has its own quoting rules below)
            out.push_back('\\');
            out.push_back(value[i]);
        }
    }
    return out;
}

// Splits an Exec= value into arguments: white space separates, double (and, leniently, single)
// quotes group, a backslash escapes the next character; field codes are dropped and "%%" is "%".
std::vector<std::string> execArguments(std::string_view exec) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    char quote = 0;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        // Inside quotes, only the matching quote character ends the group, and backslash escapes
        // apply only inside double quotes, so single-quoted text is taken literally.
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < exec.size()) {
                current.push_back(exec[++i]);
            } else {
                current.push_back(c);
            }
            continue;
        }
        // Emission depends on inArgument rather than on current being non-empty, so a bare ""
        // still yields one empty argument.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inArgument) arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
            continue;
        }
        inArgument = true;
        // A quote opens a group inside the current argument, so a"b c"d becomes the single
        // argument "ab cd".
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\' && i + 1 < exec.size()) {
            current.push_back(exec[++i]);
        } else {
            current.push_back(c);
        }
    }
    if (inArgument) arguments.push_back(std::move(current));

    std::vector<std::string> out;
    for (auto& argument : arguments) {
        // Only whole two-character arguments count as field codes; a code embedded in a longer
        // argument, such as --file=%f, is kept as written.
        if (argument.size() == 2 && argument[0] == '%') {
            if (argument[1] == '%') out.emplace_back("%");
            continue; // %f %F %u %U %i %c %k and the deprecated codes
        }
        out.push_back(std::move(argument));
    }
    return out;
}

std::string fileName(std::string_view path) {
    // Returns the text after the last '/', or the whole string when there is none; "/usr/bin/"
    // gives an empty name.
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string homeFolder() {
    // An empty $HOME counts as unset; the password-database entry for the real user id is tried
    // next, then "/".
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::string environment(const char* name) {
    // An unset variable maps to an empty string, so callers treat unset and empty alike.
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

bool DesktopEntry::hasCategory(std::string_view category) const {
    for (const auto& c : categories)
        if (c == category) return true;
    return false;
}

std::string executableNameFromExec(std::string_view exec) {
    const auto arguments = execArguments(exec);
    std::size_t i = 0;
    // Only the env branch repeats the loop; any other first program returns at once.
    while (i < arguments.size()) {
        const std::string program = fileName(arguments[i]);
        if (program == "env") {
            // env [-options] [VAR=value]... program
            ++i;
            // Skips env options and VAR=value assignments; -u/--unset and -C/--chdir also consume
            // the next argument, so "env -u FOO A=1 gimp %U" lands on gimp.
            while (i < arguments.size() &&
                   (arguments[i].starts_with('-') || arguments[i].find('=') != std::string::npos)) {
                const bool takesValue = arguments[i] == "-u" || arguments[i] == "--unset" ||
                                        arguments[i] == "-C" || arguments[i] == "--chdir";
                i += takesValue ? 2 : 1;
            }
            continue;
        }
        if (program == "flatpak" && i + 1 < arguments.size() && arguments[i + 1] == "run") {
            // flatpak run [--options] [--command=prog] app.id [args]: the app runs --command, or its own.
            std::string command;
            for (std::size_t k = i + 2; k < arguments.size(); ++k) {
                const std::string& argument = arguments[k];
                if (argument.starts_with("--command=")) {
                    command = argument.substr(10);
                } else if (!argument.starts_with('-')) {
                    // The first non-option argument is the app id: a --command= seen before it
                    // decides the program, otherwise the id's last dot-separated part is used, so
                    // "flatpak run org.gnome.Calculator" gives "Calculator".
                    if (!command.empty()) return fileName(command);
                    const auto dot = argument.rfind('.');
                    return dot == std::string::npos ? argument : argument.substr(dot + 1);
                }
            }
            // With no app id present, falls back to --command, or to "flatpak" itself.
            return command.empty() ? program : fileName(command);
        }
        return program;
    }
    // An empty Exec= or one holding only env arguments leaves no program.
    return {};
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view contents, std::string desktopId, fs::path filePath) {
    DesktopEntry entry;
    entry.desktopId = std::move(desktopId);
    entry.filePath = std::move(filePath);
    bool inMainGroup = false, sawMainGroup = false;
    std::set<std::string, std::less<>> seenKeys;
    for (const auto& rawLine : text::split(contents, U"\n")) {
        std::string_view line = rawLine;
        // Dropping a trailing \r makes CRLF files parse like LF files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmedLine = text::trimmedView(line);
        if (trimmedLine.empty() || trimmedLine.front() == '#') continue;
        if (trimmedLine.front() == '[') {
            // Groups before [Desktop Entry] are skipped, and reading stops at the first group
            // header after it.
            if (sawMainGroup && inMainGroup) break; // the main group is complete
            inMainGroup = trimmedLine == "[Desktop Entry]";
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = trimmedLine.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string key = text::trimmedWhitespace(trimmedLine.substr(0, equals));
        if (key.find('[') != std::string::npos) continue; // localized variants: the plain key serves
        if (!seenKeys.insert(key).second) continue;       // the first of duplicated keys counts
        // The value is trimmed before unescaping, so a trailing "\s" survives as a space.
        const std::string value = unescapeValue(text::trimmedWhitespace(trimmedLine.substr(equals + 1)));
        if (key == "Name") {
            entry.name = value;
        } else if (key == "Exec") {
            entry.exec = value;
        } else if (key == "Icon") {
            entry.icon = value;
        } else if (key == "Type") {
            entry.type = value;
        } else if (key == "Hidden") {
            // Only the exact text "true" sets the flag; "True" or "1" leaves it false.
            entry.hidden = value == "true";
        } else if (key == "NoDisplay") {
            entry.noDisplay = value == "true";
        } else if (key == "Categories") {
            // Empty pieces, such as the one after the conventional trailing ';', are dropped.
            for (auto& category : text::split(value, U";"))
                if (!category.empty()) entry.categories.push_back(std::move(category));
        }
    }
    // Key lines without a [Desktop Entry] header still yield nothing.
    if (!sawMainGroup) return std::nullopt;
    entry.executableName = executableNameFromExec(entry.exec);
    return entry;
}

std::optional<DesktopEntry> readDesktopEntry(const fs::path& file, std::string desktopId) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // Missing files and anything over 1 MiB are rejected before opening.
    if (error || size > kMaximumFileSize) return std::nullopt;
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    std::ostringstream contents;
    contents << stream.rdbuf();
    // Only a hard read error on the input stream rejects the file.
    if (stream.bad()) return std::nullopt;
    // Without a given id, the file stem serves, with no subfolder prefix.
    if (desktopId.empty()) desktopId = file.stem().string();
    return parseDesktopEntry(contents.str(), std::move(desktopId), file);
}

std::vector<fs::path> applicationFolders() {
    const std::string home = homeFolder();
    std::vector<fs::path> folders;
    // Keeps the first occurrence, comparing paths lexically without resolving links.
    const auto add = [&](const fs::path& folder) {
        for (const auto& existing : folders)
            if (existing == folder) return;
        folders.push_back(folder);
    };
    std::string dataHome = environment("XDG_DATA_HOME");
    // A relative or empty $XDG_DATA_HOME is replaced by ~/.local/share.
    if (dataHome.empty() || dataHome.front() != '/') dataHome = home + "/.local/share";
    add(fs::path(dataHome) / "applications");
    std::string dataDirs = environment("XDG_DATA_DIRS");
    if (text::trimmedView(dataDirs).empty()) dataDirs = "/usr/local/share:/usr/share";
    for (const auto& dir : text::split(dataDirs, U":"))
        if (!dir.empty() && dir.front() == '/') add(fs::path(dir) / "applications");
    // The user Flatpak exports come before the system ones, and both come after all XDG folders.
    add(fs::path(home) / ".local/share/flatpak/exports/share/applications");
    add("/var/lib/flatpak/exports/share/applications");
    return folders;
}

std::vector<DesktopEntry> scanApplications(const std::vector<fs::path>& folders) {
    std::vector<DesktopEntry> entries;
    std::set<std::string, std::less<>> seenIds;
    for (const auto& folder : folders) {
        std::error_code error;
        // Missing or unreadable folders are skipped without reporting an error.
        if (!fs::is_directory(folder, error)) continue;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
        if (error) continue;
        // Collect this folder's files first so the order inside one folder is stable.
        std::vector<std::pair<std::string, fs::path>> files;
        // increment(error) is used instead of ++, so a failed step ends this folder's walk instead
        // of throwing.
        for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
            if (error) break;
            const fs::path& path = it->path();
            const std::string name = path.filename().string();
            if (name.starts_with('.')) {
                // Hidden directories are not descended into; hidden files are simply skipped.
                if (it->is_directory(error)) it.disable_recursion_pending();
                continue;
            }
            if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
            // The desktop-file id: the path below the folder with "/" as "-".
            // Lexical: exported entries are often symlinks whose targets lie elsewhere.
            std::string id = path.lexically_relative(folder).replace_extension().string();
            // Falls back to the bare stem when the path does not lie lexically below the folder.
            if (id.empty() || id.starts_with("..")) id = path.stem().string();
            // e.g. kde/org.kde.foo.desktop below the folder becomes the id "kde-org.kde.foo".
            for (char& c : id)
                if (c == '/') c = '-';
            files.emplace_back(std::move(id), path);
        }
        // Sorting by id, then path, fixes the order regardless of directory iteration order.
        std::sort(files.begin(), files.end());
        for (auto& [id, path] : files) {
            if (seenIds.contains(id)) continue; // an earlier folder's entry takes precedence
            auto entry = readDesktopEntry(path, id);
            if (!entry) continue;
            // The id is recorded for every file that parses, visible or not, so a Hidden or
            // NoDisplay entry masks later folders; an unreadable file masks nothing.
            seenIds.insert(id);
            if (entry->isVisibleApplication()) entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

} // namespace quorvel
