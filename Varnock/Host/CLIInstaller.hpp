#pragma once

// Puts the command-line tool on the user's command path as a symbolic link, and takes it off.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel {

class CLIInstallerError : public std::runtime_error {
public:
    enum class Kind { missingBundledCLI, refuseToRemoveUnknownFile, privilegedCommandFailed };

    static CLIInstallerError missingBundledCLI(const std::string& path);
    static CLIInstallerError refuseToRemoveUnknownFile(const std::string& path);
    static CLIInstallerError privilegedCommandFailed();

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }

private:
    CLIInstallerError(Kind kind, const std::string& description, std::string path);
    Kind kind_;
    std::string path_;
};

/// Runs a shell command with administrator rights; throws privilegedCommandFailed when it
/// fails or is cancelled, std::runtime_error when the helper cannot be started.
using PrivilegedShell = std::function<void(const std::string& command)>;

/// `pkexec /bin/sh -c command`, or `/bin/sh -c command` directly when already root.
PrivilegedShell pkexecPrivilegedShell(std::string pkexecPath = "/usr/bin/pkexec");
/// macOS: osascript -e 'do shell script "…" with administrator privileges'.
PrivilegedShell appleScriptPrivilegedShell(std::string osascriptPath = "/usr/bin/osascript");

/// Manages the link "/usr/local/bin/quorvelctl" to the quorvelctl beside the application.
/// File operations run with the user's own rights first and, when they fail, as one shell
/// command with administrator rights. A file at the link path that is not our link is never
/// removed.
class CLIInstaller {
public:
    struct Options {
        std::filesystem::path linkPath = "/usr/local/bin/quorvelctl";
        /// The tool to link to; default: "quorvelctl" beside the running executable.
        std::optional<std::filesystem::path> bundledCLIPath;
        /// Default: pkexecPrivilegedShell().
        PrivilegedShell privilegedShell;
    };

    CLIInstaller();
    explicit CLIInstaller(Options options);

    /// The one instance of the process.
    static CLIInstaller& shared();

    /// "CLI 已安装到 <link>" when something exists at the link path (following links), else "CLI 未安装".
    std::string statusText() const;
    /// Whether a file exists at the link path, following links.
    bool isInstalled() const;
    /// Creates or repairs the link (replacing whatever is at the link path).
    void install();
    /// Removes the link when it is ours; refuses anything else.
    void uninstall();

    const std::filesystem::path& linkPath() const { return options_.linkPath; }
    /// The tool the link points at; throws missingBundledCLI when it does not exist.
    std::filesystem::path bundledCLIURL() const;
    /// Whether a link destination is one of ours: the tool itself, a tool inside a
    /// "quorvel.app" bundle, or a quorvelctl that sits beside a quorvel application binary.
    bool isOurLinkDestination(const std::filesystem::path& destination) const;

    /// The shell commands of the privileged path.
    std::string installCommand(const std::filesystem::path& tool) const;
    std::string uninstallCommand() const;

private:
    Options options_;
};

} // namespace quorvel
