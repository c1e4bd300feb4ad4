#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

/// Everything the resource folder search looks at, so that it can be computed for any process.
struct QuorvelResourceSearchContext {
    /// The process's first argument as typed (empty when there is none).
    std::string firstArgument;
    /// The running executable's real path, when known (/proc/self/exe).
    std::optional<std::filesystem::path> executablePath;
    std::filesystem::path homeDirectory;
    std::filesystem::path currentDirectory;
    /// $XDG_DATA_HOME, or empty when unset (then ~/.local/share).
    std::string xdgDataHome;
    /// $XDG_DATA_DIRS, or empty when unset (then /usr/local/share:/usr/share).
    std::string xdgDataDirs;
    /// The compiled-in install prefix.
    std::filesystem::path installPrefix;

    /// The values of the running process (or the test override, when one is set).
    static QuorvelResourceSearchContext current();
    /// Test hook: makes current() return `context` until called with nothing.
    static void overrideForTesting(std::optional<QuorvelResourceSearchContext> context);
};

/// The agent resource files (command manifest, manifest schema, examples, skill) and the
/// skill installation. Every call reads the files again; nothing is cached.
class QuorvelAIManifest {
public:
    QuorvelAIManifest() = delete;

    /// Bytes of command-manifest.json. Throws QuorvelAIManifestError or std::filesystem errors.
    static std::string manifestData();
    /// Bytes of manifest.schema.json, unchanged.
    static std::string schemaData();
    /// Bytes of examples.json, unchanged.
    static std::string examplesData();
    /// Text of SKILL.md, invalid UTF-8 replaced.
    static std::string skillMarkdown();
    /// One command of the manifest as a pretty, key-sorted JSON document (the first with that id).
    static std::string commandSchemaData(const std::string& commandId);
    /// Writes SKILL.md to <workspace>/.trae/skills/quorvel-cli/SKILL.md and returns its path.
    /// An existing file is replaced only with `force` or `backup`; with `backup` a file whose
    /// content differs is kept beside it first, as SKILL.md.bak (SKILL.md.bak.2, … when taken),
    /// and that path is stored in `backupWritten`.
    static std::filesystem::path installSkill(const std::string& workspacePath, bool force, bool backup = false,
                                              std::filesystem::path* backupWritten = nullptr);

    /// The version of the tool and its resources.
    static std::string toolVersion();

    /// The folders searched for resources, in order, duplicates kept.
    static std::vector<std::filesystem::path> candidateResourceDirectories(
        const QuorvelResourceSearchContext& context = QuorvelResourceSearchContext::current());
    /// The folder the named resource is found in, or nothing.
    static std::optional<std::filesystem::path> resourcePath(
        const std::string& name, const std::string& extension,
        const QuorvelResourceSearchContext& context = QuorvelResourceSearchContext::current());
    /// Reads the first existing name.extension of the candidate folders.
    static std::string data(const std::string& name, const std::string& extension);
};

/// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string replacingInvalidUTF8(const std::string& bytes);

} // namespace quorvel
