/*
 * Finds and reads the files shipped for AI tooling (the command manifest, its schema, examples and
 * SKILL.md) and installs SKILL.md into a workspace. QuorvelResourceSearchContext::current gathers
 * the process's first argument, executable link, home, working folder, XDG variables and install
 * prefix, or returns a test override instead. candidateResourceDirectories turns that context into
 * an ordered folder list, and resourcePath takes the first folder that holds the file.
 * installSkill writes through writeAtomically and can keep a backup first.
 */
#include "VarnockCore/QuorvelAIManifest.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "VarnockCore/QuorvelAIManifestError.hpp"
#include "VarnockCore/QuorvelCommandManifest.hpp"

#ifndef QUORVEL_INSTALL_PREFIX
// Used only when the build defines no prefix; it seeds the install-prefix search folder.
#define QUORVEL_INSTALL_PREFIX "/usr/local"
#endif

namespace quorvel {

namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string readFirstArgument() {
    // The file holds the arguments separated by NUL bytes, so reading up to the first NUL gives
    // argv[0]. Where the file cannot be read, the result is empty.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    if (in) std::getline(in, first, '\0');
    return first;
}

/// Absolute, lexically normal, with every symbolic link that exists resolved.
fs::path resolved(const fs::path& p, const fs::path& cwd) {
    // Relative paths are taken from cwd. weakly_canonical resolves the part that exists; on error
    // the lexical normal form is used, so "bin/../q" under "/opt" becomes "/opt/q".
    fs::path absolute = p.is_absolute() ? p : cwd / p;
    std::error_code ec;
    fs::path r = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : r;
}

fs::path withoutTrailingSeparator(fs::path p) {
    while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
    return p;
}

/// The bundle-style derivation: drop the executable and its folder, then Resources/QuorvelAI.
fs::path bundleResources(const fs::path& executable, const fs::path& cwd) {
    fs::path p = withoutTrailingSeparator(resolved(executable, cwd));
    // Example: "/A/q.app/Contents/MacOS/q" leads to "/A/q.app/Contents/Resources/QuorvelAI".
    return p.parent_path().parent_path() / "Resources" / "QuorvelAI";
}

bool isInsideApplicationBundle(const fs::path& executable) {
    fs::path macos = executable.parent_path();
    fs::path contents = macos.parent_path();
    fs::path bundle = contents.parent_path();
    return macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app";
}

// Empty pieces are dropped, so "a::b:" gives "a" and "b".
std::vector<std::string> splitColon(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == ':') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

std::string readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // An open failure reports errno; a stream left bad after the read reports EIO.
    if (!in) throw fs::filesystem_error("cannot read", file, std::error_code(errno, std::generic_category()));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) throw fs::filesystem_error("cannot read", file, std::error_code(EIO, std::generic_category()));
    return out.str();
}

/// Writes through a temporary file in the same folder, so readers never see half a file.
void writeAtomically(const fs::path& target, const std::string& bytes) {
    std::random_device rd;
    // Because of the random suffix and O_EXCL below, an existing file of that name makes the open
    // fail instead of being reused.
    fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(rd()));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw fs::filesystem_error("cannot write", temp, std::error_code(errno, std::generic_category()));
    size_t written = 0;
    // write may take fewer bytes than asked, so the loop runs until all are written and retries
    // when a signal interrupts.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw fs::filesystem_error("cannot write", temp, std::error_code(err, std::generic_category()));
        }
        written += size_t(n);
    }
    // The data is flushed to disk before the name is switched. Each later failure removes the
    // temporary file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw fs::filesystem_error("cannot write", temp, std::error_code(err, std::generic_category()));
    }
    // rename replaces the target in one step; the temporary sits in the same folder, so both are
    // on one file system.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw fs::filesystem_error("cannot write", target, std::error_code(err, std::generic_category()));
    }
}

} // namespace

namespace {
std::mutex overrideLock;
// Guarded by overrideLock; when it is set, current returns it instead of reading the process.
std::optional<QuorvelResourceSearchContext> testOverride;
} // namespace

void QuorvelResourceSearchContext::overrideForTesting(std::optional<QuorvelResourceSearchContext> context) {
    std::lock_guard lock(overrideLock);
    testOverride = std::move(context);
}

QuorvelResourceSearchContext QuorvelResourceSearchContext::current() {
    {
        std::lock_guard lock(overrideLock);
        // The override is copied out under the lock, and the lock is released before any file
        // access.
        if (testOverride) return *testOverride;
    }
    QuorvelResourceSearchContext c;
    c.firstArgument = readFirstArgument();
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Left empty when the link cannot be read, which makes the Linux layout fall back to the first
    // argument.
    if (!ec) c.executablePath = exe;
    c.homeDirectory = environment("HOME");
    c.currentDirectory = fs::current_path(ec);
    c.xdgDataHome = environment("XDG_DATA_HOME");
    c.xdgDataDirs = environment("XDG_DATA_DIRS");
    c.installPrefix = QUORVEL_INSTALL_PREFIX;
    return c;
}

std::vector<fs::path> QuorvelAIManifest::candidateResourceDirectories(const QuorvelResourceSearchContext& c) {
    const fs::path& cwd = c.currentDirectory;

    // The macOS bundle layout, in its fixed order.
    std::vector<fs::path> bundle;
    bundle.push_back(bundleResources(c.firstArgument, cwd));
    if (c.executablePath) bundle.push_back(bundleResources(*c.executablePath, cwd));
    bundle.push_back(fs::path("/Applications/quorvel.app") / "Contents" / "Resources" / "QuorvelAI");
    bundle.push_back(c.homeDirectory / "Applications" / "quorvel.app" / "Contents" / "Resources" / "QuorvelAI");
    bundle.push_back(cwd / "Resources" / "QuorvelAI");

    // The Linux layout: beside the binary (build tree), the install prefix, the XDG data folders.
    fs::path executable = c.executablePath ? resolved(*c.executablePath, cwd)
                                           : withoutTrailingSeparator(resolved(c.firstArgument, cwd));
    std::vector<fs::path> linuxLayout;
    // Example: with the executable "/opt/q/bin/quorvel", the first two Linux folders are
    // "/opt/q/bin/QuorvelAI" and "/opt/q/share/quorvel/QuorvelAI".
    linuxLayout.push_back(executable.parent_path() / "QuorvelAI");
    linuxLayout.push_back(executable.parent_path().parent_path() / "share" / "quorvel" / "QuorvelAI");
    linuxLayout.push_back(c.installPrefix / "share" / "quorvel" / "QuorvelAI");
    // A missing or relative XDG_DATA_HOME falls back to HOME/.local/share, as the XDG base
    // directory rules say.
    fs::path dataHome = c.xdgDataHome.empty() || fs::path(c.xdgDataHome).is_relative()
                            ? c.homeDirectory / ".local" / "share"
                            : fs::path(c.xdgDataHome);
    linuxLayout.push_back(dataHome / "quorvel" / "QuorvelAI");
    auto dataDirs = splitColon(c.xdgDataDirs);
    // With no usable XDG_DATA_DIRS the standard pair is used; relative entries in it are skipped.
    if (dataDirs.empty()) dataDirs = {"/usr/local/share", "/usr/share"};
    for (const auto& dir : dataDirs)
        if (fs::path(dir).is_absolute()) linuxLayout.push_back(fs::path(dir) / "quorvel" / "QuorvelAI");

    std::vector<fs::path> result;
    // Inside an app bundle the bundle folders come first, otherwise the Linux ones; both lists are
    // always kept, and only their order changes.
    bool inBundle = isInsideApplicationBundle(executable);
    auto& first = inBundle ? bundle : linuxLayout;
    auto& second = inBundle ? linuxLayout : bundle;
    result.insert(result.end(), first.begin(), first.end());
    result.insert(result.end(), second.begin(), second.end());
    return result;
}

std::optional<fs::path> QuorvelAIManifest::resourcePath(const std::string& name, const std::string& extension,
                                                        const QuorvelResourceSearchContext& context) {
    std::string fileName = name + "." + extension;
    for (const auto& dir : candidateResourceDirectories(context)) {
        fs::path candidate = dir / fileName;
        std::error_code ec;
        // The first existing entry wins, and an error while checking counts as absent. Only
        // existence is tested, so a folder of that name also wins.
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::string QuorvelAIManifest::data(const std::string& name, const std::string& extension) {
    auto path = resourcePath(name, extension);
    if (!path) throw QuorvelAIManifestError::resourceNotFound(name + "." + extension);
    return readWhole(*path);
}

std::string QuorvelAIManifest::toolVersion() {
#ifdef QUORVEL_VERSION
    return QUORVEL_VERSION;
#else
    return "0";
#endif
}

std::string QuorvelAIManifest::manifestData() { return data("command-manifest", "json"); }
std::string QuorvelAIManifest::schemaData() { return data("manifest.schema", "json"); }
std::string QuorvelAIManifest::examplesData() { return data("examples", "json"); }
// Passed through replacingInvalidUTF8, so the returned text is always valid UTF-8.
std::string QuorvelAIManifest::skillMarkdown() { return replacingInvalidUTF8(data("SKILL", "md")); }

std::string QuorvelAIManifest::commandSchemaData(const std::string& commandId) {
    // The manifest is parsed as raw JSON and again as the typed manifest; the raw form is searched
    // for the extra keys added below.
    const auto document = nlohmann::json::parse(manifestData());
    auto manifest = document.get<QuorvelCommandManifest>();
    const Command* command = manifest.command(commandId);
    if (!command) throw QuorvelAIManifestError::commandNotFound(commandId);
    nlohmann::json described = *command;
    // With what the file says beside the call itself: its labels and the fields it prints.
    for (const auto& entry : document.at("commands")) {
        // Only the first entry with a matching id is used. Its "annotations" and "output" keys,
        // where present, overwrite those of the serialised command.
        if (!entry.is_object() || entry.value("id", "") != commandId) continue;
        for (const char* key : {"annotations", "output"})
            if (entry.contains(key)) described[key] = entry[key];
        break;
    }
    return described.dump(2);
}

namespace {

/// Keeps the file at `target` under the first free name "<name>.bak", "<name>.bak.2", …:
/// a hard link where the file system allows one (the old content stays exactly as it was),
/// else a copy. Never replaces an existing file.
fs::path keepBackup(const fs::path& target) {
    // Tries up to 1000 names: ".bak" first, then ".bak.2" onward.
    for (int n = 1; n <= 1000; ++n) {
        fs::path candidate = target;
        candidate += n == 1 ? std::string(".bak") : ".bak." + std::to_string(n);
        // A hard link succeeds only on a free name. EEXIST moves on to the next name; any other
        // link error falls through to copying.
        if (::link(target.c_str(), candidate.c_str()) == 0) return candidate;
        if (errno == EEXIST) continue;
        std::error_code error;
        // copy_options::none makes copy_file refuse an existing target, so a taken name is skipped
        // rather than overwritten.
        if (fs::copy_file(target, candidate, fs::copy_options::none, error)) return candidate;
        if (error == std::errc::file_exists) continue;
        throw fs::filesystem_error("cannot keep a backup", target, candidate, error);
    }
    throw fs::filesystem_error("cannot keep a backup", target, std::make_error_code(std::errc::file_exists));
}

} // namespace

fs::path QuorvelAIManifest::installSkill(const std::string& workspacePath, bool force, bool backup,
                                         fs::path* backupWritten) {
    std::error_code ec;
    fs::path workspace = fs::path(workspacePath);
    // A relative path is joined to the working folder and then normalised lexically; links are not
    // resolved.
    if (workspace.is_relative()) workspace = fs::current_path(ec) / workspace;
    workspace = workspace.lexically_normal();
    if (workspacePath.empty() || !fs::is_directory(workspace, ec))
        throw QuorvelAIManifestError::workspaceNotFound(workspacePath);

    fs::path folder = workspace / ".trae" / "skills" / "quorvel-cli";
    fs::path target = folder / "SKILL.md";
    // symlink_status makes a dangling link at the target count as existing.
    const bool exists = fs::exists(fs::symlink_status(target, ec));
    // Without force or backup, an existing file is refused. Force alone overwrites it without
    // keeping a copy.
    if (!force && !backup && exists) throw QuorvelAIManifestError::skillExists(target.string());

    fs::create_directories(folder);
    const std::string markdown = skillMarkdown();
    // Local edits are kept; an unchanged file needs no copy.
    if (backup && exists && !(fs::is_regular_file(target, ec) && readWhole(target) == markdown)) {
        fs::path kept = keepBackup(target);
        if (backupWritten) *backupWritten = kept;
    }
    // Replaces whatever is at target by rename, so a symbolic link there is replaced by a plain
    // file rather than written through.
    writeAtomically(target, markdown);
    return target;
}

std::string replacingInvalidUTF8(const std::string& bytes) {
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // Lead bytes C2–DF start two-byte forms; C0 and C1 are left out because they could
            // only encode overlong ASCII.
            len = 2, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07;
        } else {
            // Continuation bytes 80–BF without a lead, and the bytes C0, C1 and F5–FF, each become
            // one replacement.
            out += replacement;
            ++i;
            continue;
        }
        size_t k = 1;
        // Gathers continuation bytes into the code point, stopping at the first byte that is not
        // 10xxxxxx or at the end of input.
        for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        // Rejects short sequences, overlong three-byte forms below 0x800, surrogates D800–DFFF,
        // and four-byte values outside 0x10000–0x10FFFF. For example, ED A0 80 gives 0xD800 and is
        // replaced.
        bool valid = k == len && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
                     !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        if (valid) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += replacement;
            // One replacement covers the lead byte and the continuation bytes already read: E2 82
            // at the end gives k = 2, so both bytes are skipped.
            i += std::max<size_t>(k, 1);
        }
    }
    return out;
}

} // namespace quorvel
