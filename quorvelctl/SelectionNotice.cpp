/*
 * Finds the executable name the proxy would know a command by, and builds the messages about the
 * stored application selection. executableNameOf looks the command up through PATH with
 * findInPath, resolves links with fs::canonical and, when the file is a script, reads its
 * interpreter with interpreterOf and looks that up in turn. selectedAppsText joins the selection's
 * tokens from SourceAppPolicy. selectionNotice checks a name against the selection stored through
 * ConfigurationEditor, and ruleSelectionNote builds the hint shown after a rule is added.
 */
#include "quorvelctl/SelectionNotice.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "VarnockCore/SourceAppPolicy.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

namespace fs = std::filesystem;

namespace {

// A command containing a slash is checked as given, relative to the working directory. Otherwise
// each PATH folder is tried in order, and the first regular file the process may execute wins.
// When PATH is unset, a fixed list of three folders is used.
std::optional<fs::path> findInPath(const std::string& command) {
    std::error_code error;
    if (command.find('/') != std::string::npos) {
        if (fs::is_regular_file(command, error) && ::access(command.c_str(), X_OK) == 0) return fs::path(command);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // `<=` lets a trailing colon produce a final empty entry: for "/a:", start reaches 3 == size,
    // end is 3, and the entry is ".".
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        // An empty PATH entry means the current directory, so "/a::/b" tries /a, then ".", then
        // /b.
        fs::path candidate = fs::path(start == end ? "." : folders.substr(start, end - start)) / command;
        if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

/// The interpreter a script names on its first line ("#!/usr/bin/env node" gives node).
std::optional<std::string> interpreterOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[2] = {};
    // Only a file starting with the two bytes "#!" counts as a script; anything shorter or
    // different yields nothing.
    if (!in.read(magic, 2) || magic[0] != '#' || magic[1] != '!') return std::nullopt;
    std::string line;
    std::getline(in, line);
    // A first line over 4096 characters is treated as having no interpreter.
    if (line.size() > 4096) return std::nullopt;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.empty()) return std::nullopt;
    // For env, option words starting with '-' and NAME=VALUE assignments are skipped, so
    // "#!/usr/bin/env -S node" gives node. Each word is non-empty, so reading words[w][0] stays in
    // range.
    if (fs::path(words[0]).filename() == "env") {
        for (size_t w = 1; w < words.size(); ++w)
            if (words[w][0] != '-' && words[w].find('=') == std::string::npos) return words[w];
        return std::nullopt;
    }
    // Any other first word is the interpreter path itself, such as /bin/sh. findInPath then takes
    // it as given because it contains a slash.
    return words[0];
}

} // namespace

std::optional<std::string> executableNameOf(const std::string& command) {
    std::optional<fs::path> file = findInPath(command);
    // A script runs its interpreter (at most a few levels deep): that is the process's executable.
    for (int depth = 0; file && depth < 4; ++depth) {
        std::error_code error;
        fs::path resolved = fs::canonical(*file, error);
        // A path that canonical cannot resolve ends the lookup with nothing rather than falling
        // back to the unresolved name.
        if (error) return std::nullopt;
        auto interpreter = interpreterOf(resolved);
        if (!interpreter) return resolved.filename().string();
        file = findInPath(*interpreter);
    }
    // Reached when the command or an interpreter is not found, or the depth limit runs out.
    return std::nullopt;
}

std::string selectedAppsText(const std::string& selection) {
    std::string selected;
    // Tokens are joined with ", " and no separator comes before the first one; no tokens give an
    // empty string.
    for (const auto& token : SourceAppPolicy::tokens(selection)) selected += (selected.empty() ? "" : ", ") + token;
    return selected;
}

std::optional<std::string> selectionNotice(const std::string& name) {
    const std::string selection = ConfigurationEditor().load().sourceApps;
    // A name the stored selection allows needs no notice.
    if (SourceAppPolicy::allows(name, selection)) return std::nullopt;
    return "quorvelctl: the rules apply only to the selected applications (" + selectedAppsText(selection) +
           "), not to " + name + "; to include it: quorvelctl apps add " + name;
}

std::optional<std::string> ruleSelectionNote(const std::string& selection) {
    const std::string selected = selectedAppsText(selection);
    // An empty selection gives no note, because the rules then act for every application.
    if (selected.empty()) return std::nullopt;
    return "The rules act only for requests from the selected applications (" + selected +
           "); other clients such as curl or node pass through without them. Add one with `quorvelctl apps add "
           "NAME`, or let the rules act for every application with `quorvelctl apps set --apps \"\"`.";
}

} // namespace quorvel::ctl
