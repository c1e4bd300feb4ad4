/*
 * Installs and removes a symbolic link to the bundled command-line tool. It tries first with the
 * user's own rights and, on failure, runs one shell command through a privileged shell (pkexec, or
 * osascript on macOS). Errors carry a kind and the path involved. install replaces whatever is at
 * the link path. uninstall removes only a link whose destination isOurLinkDestination accepts, and
 * throws otherwise.
 */
#include "Varnock/Host/CLIInstaller.hpp"

#include <system_error>
#include <unistd.h>

#include "Varnock/Host/ProcessRunner.hpp"

namespace fs = std::filesystem;

namespace quorvel {

// --- errors ------------------------------------------------------------------------------------

CLIInstallerError::CLIInstallerError(Kind kind, const std::string& description, std::string path)
    : std::runtime_error(description), kind_(kind), path_(std::move(path)) {}

CLIInstallerError CLIInstallerError::missingBundledCLI(const std::string& path) {
    return CLIInstallerError(Kind::missingBundledCLI, "未找到 App 内置 CLI：" + path + "。", path);
}

CLIInstallerError CLIInstallerError::refuseToRemoveUnknownFile(const std::string& path) {
    return CLIInstallerError(Kind::refuseToRemoveUnknownFile, "拒绝删除未知文件：" + path + "。", path);
}

CLIInstallerError CLIInstallerError::privilegedCommandFailed() {
    return CLIInstallerError(Kind::privilegedCommandFailed, "管理员授权命令执行失败。", {});
}

// --- privileged shells ----------------------------------------------------------------------------

PrivilegedShell pkexecPrivilegedShell(std::string pkexecPath) {
    // A launch failure and a nonzero exit both throw, so a cancelled or failed command is never
    // taken for success.
    return [pkexecPath = std::move(pkexecPath)](const std::string& command) {
        // Root needs no prompt; pkexec would ask anyway when no agent is around.
        auto result = ::geteuid() == 0 ? ProcessRunner::run("/bin/sh", {"-c", command})
                                       : ProcessRunner::run(pkexecPath, {"/bin/sh", "-c", command});
        if (!result.launchError.empty()) throw std::runtime_error(result.launchError);
        if (result.exitStatus != 0) throw CLIInstallerError::privilegedCommandFailed();
    };
}

PrivilegedShell appleScriptPrivilegedShell(std::string osascriptPath) {
    return [osascriptPath = std::move(osascriptPath)](const std::string& command) {
        // The command goes through administratorAppleScript and osascript -e. Failures are handled
        // the same way as in the pkexec shell.
        auto result = ProcessRunner::run(osascriptPath, {"-e", administratorAppleScript(command)});
        if (!result.launchError.empty()) throw std::runtime_error(result.launchError);
        if (result.exitStatus != 0) throw CLIInstallerError::privilegedCommandFailed();
    };
}

// --- installer ---------------------------------------------------------------------------------

namespace {

// Paths made only of these characters are written into the command as they are, so the
// standard link path gives the familiar command text; anything else is quoted.
std::string shellPath(const fs::path& path) {
    const std::string text = path.string();
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-';
        // A single character outside the plain set quotes the whole path: /usr/local/bin stays
        // bare, while "/opt/my tools" goes to shellQuoted.
        if (!plain) return shellQuoted(text);
    }
    return text;
}

fs::path runningExecutableFolder() {
    std::error_code error;
    // Reads the process's own executable link under /proc. On error the folder is empty, so the
    // default tool path becomes plain quorvelctl, relative to the working directory.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path();
}

} // namespace

CLIInstaller::CLIInstaller() : CLIInstaller(Options{}) {}

CLIInstaller::CLIInstaller(Options options) : options_(std::move(options)) {
    // Supplies a privileged shell when Options leaves it empty, so install and uninstall can
    // always call it.
    if (!options_.privilegedShell) options_.privilegedShell = pkexecPrivilegedShell();
}

CLIInstaller& CLIInstaller::shared() {
    static CLIInstaller instance;
    return instance;
}

bool CLIInstaller::isInstalled() const {
    std::error_code error;
    return fs::exists(options_.linkPath, error);
}

std::string CLIInstaller::statusText() const {
    return isInstalled() ? "CLI 已安装到 " + options_.linkPath.string() : "CLI 未安装";
}

fs::path CLIInstaller::bundledCLIURL() const {
    // An explicit bundledCLIPath overrides the tool beside the running executable. In either case
    // a missing file throws.
    const fs::path tool = options_.bundledCLIPath ? *options_.bundledCLIPath : runningExecutableFolder() / "quorvelctl";
    std::error_code error;
    if (!fs::exists(tool, error)) throw CLIInstallerError::missingBundledCLI(tool.string());
    return tool;
}

bool CLIInstaller::isOurLinkDestination(const fs::path& destination) const {
    const std::string text = destination.string();
    // This is a substring test, so any destination containing the app-bundle tool path counts,
    // wherever the bundle sits.
    if (text.find("quorvel.app/Contents/MacOS/quorvelctl") != std::string::npos) return true;
    if (options_.bundledCLIPath && destination == *options_.bundledCLIPath) return true;
    if (!options_.bundledCLIPath && destination == runningExecutableFolder() / "quorvelctl") return true;
    // An older install elsewhere: a quorvelctl that sits beside the quorvel application.
    const fs::path absolute = destination.is_absolute() ? destination : options_.linkPath.parent_path() / destination;
    std::error_code error;
    return absolute.filename() == "quorvelctl" && fs::is_regular_file(absolute.parent_path() / "quorvel", error);
}

std::string CLIInstaller::installCommand(const fs::path& tool) const {
    const fs::path& link = options_.linkPath;
    // The tool path is always quoted, unlike the link paths. The rm -f before ln -s lets the
    // command replace an existing file.
    return "mkdir -p " + shellPath(link.parent_path()) + " && rm -f " + shellPath(link) + " && ln -s " +
           shellQuoted(tool.string()) + " " + shellPath(link);
}

std::string CLIInstaller::uninstallCommand() const { return "rm -f " + shellPath(options_.linkPath); }

void CLIInstaller::install() {
    const fs::path tool = bundledCLIURL();
    const fs::path& link = options_.linkPath;
    std::error_code error;
    // Each step runs only while error is clear. The first failure skips the remaining steps and
    // hands the whole job to the privileged shell, which repeats every step.
    fs::create_directories(link.parent_path(), error);
    // Whatever is at the link path goes, a dangling link included.
    if (!error) {
        // symlink_status does not follow links, so a dangling link is found and removed rather
        // than treated as absent.
        const auto type = fs::symlink_status(link, error).type();
        if (type == fs::file_type::not_found) error.clear();
        else if (!error) fs::remove(link, error);
    }
    if (!error) fs::create_symlink(tool, link, error);
    if (!error) return;
    options_.privilegedShell(installCommand(tool));
}

void CLIInstaller::uninstall() {
    const fs::path& link = options_.linkPath;
    if (!isInstalled()) return;  // nothing there, or a dangling link that is left alone
    std::error_code error;
    std::optional<fs::path> destination;
    if (fs::is_symlink(link, error)) {
        fs::path target = fs::read_symlink(link, error);
        if (!error) destination = target;
    }
    // Called for its throw: a missing bundled tool aborts before anything is removed, even when
    // the link itself looks ours.
    bundledCLIURL();
    if (!destination || !isOurLinkDestination(*destination)) {
        throw CLIInstallerError::refuseToRemoveUnknownFile(link.string());
    }
    // fs::remove returns false without an error when nothing was removed. Either kind of failure
    // falls through to the privileged command.
    if (fs::remove(link, error) && !error) return;
    options_.privilegedShell(uninstallCommand());
}

} // namespace quorvel
