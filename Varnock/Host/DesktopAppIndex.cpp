/*
 * Maps running processes to desktop entries. The constructor skips entries that launch through a
 * shell and indexes the rest by Flatpak id, resolved program path (as written and canonical),
 * executable file name and the program's own folder. entryFor tries those indexes in that order
 * and returns a pointer into the index's own copy of the entries, so the pointer is valid only
 * while the index lives. Earlier entries keep every key. A folder claimed by two entries is marked
 * ambiguous and never matched.
 */
#include "Varnock/Host/DesktopAppIndex.hpp"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel {

namespace {

std::string fileNameOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    // A bare name yields an empty folder, as does a path directly under the root folder such as
    // /foo. The constructor never indexes an empty folder.
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Folders full of unrelated programs: sharing one says nothing about belonging together.
bool isSharedProgramFolder(const std::string& folder) {
    static const std::set<std::string> shared = {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin",
                                                 "/usr/local/sbin", "/usr/games", "/usr/local/games", "/app/bin"};
    if (shared.count(folder)) return true;
    const char* home = std::getenv("HOME");
    // ~/.local/bin counts as shared only when HOME is set and non-empty.
    return home && *home && folder == std::string(home) + "/.local/bin";
}

// The word of Exec= that names the program: the first one whose file name is the entry's
// executable name (the reader already looked through env and quoting to find that name).
std::string programWord(const DesktopEntry& entry) {
    std::string word;
    // Returns true to keep a finished word. Otherwise it clears the word so that the next one
    // starts fresh.
    auto consider = [&](std::string& candidate) {
        if (!candidate.empty() && fileNameOf(candidate) == entry.executableName) return true;
        candidate.clear();
        return false;
    };
    char quote = 0;
    for (char c : entry.exec) {
        // Quotes only group characters: the quote marks are dropped and spaces inside them stay in
        // the word. For example, "/opt/My App/app" --x gives /opt/My App/app.
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ' ' || c == '\t') {
            if (consider(word)) return word;
        } else {
            word += c;
        }
    }
    // The last word has no trailing space, so it is checked here. If it is not the program, the
    // result is empty.
    consider(word);
    return word;
}

std::string resolveProgram(const std::string& word, const std::string& searchPath) {
    if (word.empty()) return {};
    // A word containing a slash is used only if it is absolute; a relative path such as ./run
    // resolves to nothing.
    if (word.find('/') != std::string::npos) return word.front() == '/' ? word : std::string();
    std::size_t start = 0;
    // The <= lets a trailing empty element be reached. Empty and relative folders are skipped, so
    // a PATH such as "/usr/bin:" never searches the working directory.
    while (start <= searchPath.size()) {
        auto end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        std::string folder = searchPath.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate = folder + "/" + word;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

} // namespace

DesktopAppIndex::DesktopAppIndex(const std::vector<DesktopEntry>& entries, std::string searchPath) {
    if (searchPath.empty()) {
        const char* path = std::getenv("PATH");
        // An empty searchPath argument means PATH, or a fixed default when PATH is unset or empty.
        searchPath = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    }
    for (const auto& entry : entries) {
        // Entries that launch through a shell say nothing about the shell's other processes.
        static const std::set<std::string> launchers = {"sh", "bash", "dash", "zsh", "env", "exec"};
        if (entry.executableName.empty() || launchers.count(entry.executableName)) continue;
        const std::size_t index = entries_.size();
        entries_.push_back(entry);
        // Earlier entries win, as in the XDG lookup order.
        byFileName_.emplace(entry.executableName, index);
        // Only entries whose Exec mentions flatpak are keyed by desktop id; that key is matched
        // against the process's flatpakId.
        if (entry.exec.find("flatpak") != std::string::npos && !entry.desktopId.empty()) {
            byFlatpakId_.emplace(entry.desktopId, index);
        }
        std::string program = resolveProgram(programWord(entry), searchPath);
        if (program.empty()) continue;
        byPath_.emplace(program, index);
        std::error_code error;
        fs::path real = fs::canonical(program, error);
        if (error) continue;
        const std::string realPath = real.string();
        // Both the written and the canonical path are keys, so a process that reports either form
        // matches, e.g. a linked /usr/bin/app and its target.
        byPath_.emplace(realPath, index);
        byFileName_.emplace(fileNameOf(realPath), index);
        const std::string folder = folderOf(realPath);
        if (folder.empty() || isSharedProgramFolder(folder)) continue;
        auto [it, inserted] = byFolder_.emplace(folder, static_cast<long>(index));
        // A second entry claiming the same folder sets it to -1, which entryFor ignores. The same
        // entry claiming it again keeps its index.
        if (!inserted && it->second != static_cast<long>(index)) it->second = -1;
    }
}

const DesktopEntry* DesktopAppIndex::entryFor(const ProcessIdentity& process) const {
    if (!process.flatpakId.empty()) {
        if (auto it = byFlatpakId_.find(process.flatpakId); it != byFlatpakId_.end()) return &entries_[it->second];
    }
    const std::string& exe = process.executablePath;
    if (exe.empty()) return nullptr;
    if (auto it = byPath_.find(exe); it != byPath_.end()) return &entries_[it->second];
    // The file name and then the folder are looser fallbacks. The folder match needs a folder that
    // is unambiguous and not a shared program folder.
    if (auto it = byFileName_.find(fileNameOf(exe)); it != byFileName_.end()) return &entries_[it->second];
    if (auto it = byFolder_.find(folderOf(exe)); it != byFolder_.end() && it->second >= 0) {
        return &entries_[static_cast<std::size_t>(it->second)];
    }
    return nullptr;
}

} // namespace quorvel
