/*
 * Tests CLIInstaller, which places a symlink to the app's bundled command-line tool at a link path
 * and removes it again, first with the user's own rights and, when that cannot work, through one
 * privileged shell command. A Fixture supplies a temporary tool and link path and collects
 * privileged commands instead of running them. Further tests cover which existing links uninstall
 * may delete, the error when the bundled tool is gone, and the pkexec and osascript wrappers that
 * run privileged commands.
 */
#include "Varnock/Host/CLIInstaller.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// Parent folders are created first so files can be placed at any depth; the content is a shell
// header line, giving a small non-empty file.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

/// A fake privileged helper (pkexec or osascript) that records its arguments, one per line,
/// then runs nothing and exits with `status`.
std::string recordingTool(const fs::path& dir, const std::string& name, int status) {
    // The script writes each argument on its own line of <name>.args and overwrites that file on
    // every run, so it shows the arguments of the last run only.
    auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir / (name + ".args")).string()
                        << "\"\nexit " << status << "\n";
    // owner_all makes the script executable for the user running the tests.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
}

struct Fixture {
    test::TempDir dir;
    fs::path tool = dir.path() / "app/bin/quorvelctl";
    fs::path link = dir.path() / "usr/local/bin/quorvelctl";
    // Every command handed to privilegedShell lands here; an empty list shows the user's own
    // rights were enough.
    std::vector<std::string> privileged;

    Fixture() { touch(tool); }
    CLIInstaller installer(std::optional<fs::path> linkPath = std::nullopt) {
        CLIInstaller::Options options;
        // linkPath defaults to the fixture's link; tests pass another path to force the privileged
        // fallback.
        options.linkPath = linkPath.value_or(link);
        options.bundledCLIPath = tool;
        options.privilegedShell = [this](const std::string& command) { privileged.push_back(command); };
        return CLIInstaller(options);
    }
};

} // namespace

TEST(CLIInstaller, InstallsWithTheUsersRightsAndReportsTheLink) {
    Fixture f;
    auto installer = f.installer();
    // The status reports the not-installed state before the link exists and names the link path
    // once it does.
    EXPECT_EQ(installer.statusText(), "CLI 未安装");
    installer.install();
    EXPECT_TRUE(f.privileged.empty());
    EXPECT_EQ(fs::read_symlink(f.link), f.tool);
    EXPECT_EQ(installer.statusText(), "CLI 已安装到 " + f.link.string());

    // Whatever is there is replaced: a regular file, a dangling link.
    fs::remove(f.link);
    touch(f.link);
    installer.install();
    EXPECT_EQ(fs::read_symlink(f.link), f.tool);
    fs::remove(f.link);
    fs::create_symlink(f.dir.path() / "gone", f.link);
    installer.install();
    EXPECT_EQ(fs::read_symlink(f.link), f.tool);
    EXPECT_TRUE(f.privileged.empty());

    installer.uninstall();
    // symlink_status inspects the link itself, not its target, so this confirms the link is gone
    // even when its target still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.link)));
    EXPECT_EQ(installer.statusText(), "CLI 未安装");
}

TEST(CLIInstaller, FallsBackToOnePrivilegedCommand) {
    Fixture f;
    // A regular file where a folder should be: no user-rights path can create the link.
    touch(f.dir.path() / "blocked");
    // The parent "blocked" is a file, so blocked/bin cannot be created and install falls back to
    // one privileged command.
    auto installer = f.installer(f.dir.path() / "blocked/bin/quorvelctl");
    installer.install();
    ASSERT_EQ(f.privileged.size(), 1u);
    const std::string blocked = (f.dir.path() / "blocked/bin").string();
    // Only the tool path is single-quoted; the folder and link path appear unquoted.
    EXPECT_EQ(f.privileged[0], "mkdir -p " + blocked + " && rm -f " + blocked + "/quorvelctl && ln -s '" +
                                   f.tool.string() + "' " + blocked + "/quorvelctl");

    CLIInstaller::Options options;
    options.bundledCLIPath = "/Applications/quorvel.app/Contents/MacOS/it's quorvelctl";
    // With no linkPath set, the commands target /usr/local/bin/quorvelctl; the apostrophe in the
    // tool path closes the single quotes, is escaped with a backslash and reopens them.
    EXPECT_EQ(CLIInstaller(options).installCommand(*options.bundledCLIPath),
              "mkdir -p /usr/local/bin && rm -f /usr/local/bin/quorvelctl && ln -s "
              "'/Applications/quorvel.app/Contents/MacOS/it'\\''s quorvelctl' /usr/local/bin/quorvelctl");
    EXPECT_EQ(CLIInstaller(options).uninstallCommand(), "rm -f /usr/local/bin/quorvelctl");
}

TEST(CLIInstaller, RemovesOnlyItsOwnLinks) {
    Fixture f;
    touch(f.dir.path() / "elsewhere/tool");
    touch(f.dir.path() / "Old/quorvel.app/Contents/MacOS/quorvelctl");
    touch(f.dir.path() / "old-install/quorvel");
    touch(f.dir.path() / "old-install/quorvelctl");
    touch(f.dir.path() / "lonely/quorvelctl");
    struct Case {
        const char* name;
        std::function<void()> place;
        bool removed;
    };
    // Removal is allowed for a link to the current tool, to a quorvelctl inside a quorvel.app
    // bundle, or to a quorvelctl with a quorvel file beside it; a foreign target, a lone
    // quorvelctl or a regular file is refused.
    const Case cases[] = {
        {"ours", [&] { fs::create_symlink(f.tool, f.link); }, true},
        {"an old bundle's", [&] { fs::create_symlink(f.dir.path() / "Old/quorvel.app/Contents/MacOS/quorvelctl", f.link); }, true},
        {"an older install beside quorvel", [&] { fs::create_symlink(f.dir.path() / "old-install/quorvelctl", f.link); }, true},
        {"a foreign link", [&] { fs::create_symlink(f.dir.path() / "elsewhere/tool", f.link); }, false},
        {"a quorvelctl without the app", [&] { fs::create_symlink(f.dir.path() / "lonely/quorvelctl", f.link); }, false},
        {"a regular file", [&] { touch(f.link); }, false},
    };
    auto installer = f.installer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The link's folder does not exist until the first round creates it.
        fs::create_directories(f.link.parent_path());
        c.place();
        if (c.removed) {
            installer.uninstall();
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.link)));
        } else {
            try {
                installer.uninstall();
                ADD_FAILURE() << "uninstall should refuse";
            } catch (const CLIInstallerError& error) {
                EXPECT_EQ(error.kind(), CLIInstallerError::Kind::refuseToRemoveUnknownFile);
                EXPECT_EQ(error.what(), "拒绝删除未知文件：" + f.link.string() + "。");
            }
            // A refused uninstall leaves the entry in place; it is removed by hand before the next
            // case.
            EXPECT_TRUE(fs::exists(fs::symlink_status(f.link)));
            fs::remove(f.link);
        }
    }
    // A dangling link counts as not installed and stays.
    fs::create_symlink(f.dir.path() / "gone", f.link);
    EXPECT_EQ(installer.statusText(), "CLI 未安装");
    // uninstall must not throw on the dangling link either, and nothing in this whole test went
    // through the privileged shell.
    installer.uninstall();
    EXPECT_TRUE(fs::is_symlink(f.link));
    EXPECT_TRUE(f.privileged.empty());
}

TEST(CLIInstaller, FailsWithoutTheBundledTool) {
    Fixture f;
    fs::remove(f.tool);
    auto installer = f.installer();
    // Both member functions are called through member pointers, so one loop checks both against
    // the same expected error.
    for (auto action : {&CLIInstaller::install, &CLIInstaller::uninstall}) {
        fs::remove(f.link);
        touch(f.link);  // uninstall only looks for the tool when something is installed
        try {
            (installer.*action)();
            ADD_FAILURE() << "should fail";
        } catch (const CLIInstallerError& error) {
            EXPECT_EQ(error.kind(), CLIInstallerError::Kind::missingBundledCLI);
            EXPECT_EQ(error.what(), "未找到 App 内置 CLI：" + f.tool.string() + "。");
        }
    }
}

TEST(CLIInstaller, RunsPrivilegedCommandsThroughPkexecOrOsascript) {
    test::TempDir dir;
    // The quotes and the backslash test the escaping into the AppleScript string, where each gets
    // a backslash added in front.
    const std::string command = "rm -f \"/usr/local/bin/quorvelctl\" && echo a\\b";
    // osascript keeps the specified script text; a failing prompt is privilegedCommandFailed.
    appleScriptPrivilegedShell(recordingTool(dir.path(), "osascript", 0))(command);
    EXPECT_EQ(readFile(dir.path() / "osascript.args"),
              "-e\ndo shell script \"rm -f \\\"/usr/local/bin/quorvelctl\\\" && echo a\\\\b\" with administrator privileges\n");
    try {
        // A nonzero osascript exit throws privilegedCommandFailed with a fixed message, not the
        // tool's output.
        appleScriptPrivilegedShell(recordingTool(dir.path(), "osascript", 1))(command);
        ADD_FAILURE() << "should fail";
    } catch (const CLIInstallerError& error) {
        EXPECT_EQ(error.kind(), CLIInstallerError::Kind::privilegedCommandFailed);
        EXPECT_STREQ(error.what(), "管理员授权命令执行失败。");
    }
    // A helper path that does not exist must throw something derived from std::runtime_error
    // rather than return quietly.
    EXPECT_THROW(appleScriptPrivilegedShell((dir.path() / "missing").string())(command), std::runtime_error);

    // pkexec wraps /bin/sh -c; as root the command runs directly, no prompt.
    const auto marker = dir.path() / "ran";
    const std::string touchMarker = "touch '" + marker.string() + "'";
    auto pkexec = recordingTool(dir.path(), "pkexec", 0);
    pkexecPrivilegedShell(pkexec)(touchMarker);
    // Which branch runs depends on the effective user running the tests; in both, a failing
    // command, exit 3 or pkexec's 126, must throw CLIInstallerError.
    if (::geteuid() == 0) {
        EXPECT_TRUE(fs::exists(marker));
        EXPECT_FALSE(fs::exists(dir.path() / "pkexec.args"));
        EXPECT_THROW(pkexecPrivilegedShell(pkexec)("exit 3"), CLIInstallerError);
    } else {
        EXPECT_EQ(readFile(dir.path() / "pkexec.args"), "/bin/sh\n-c\n" + touchMarker + "\n");
        EXPECT_THROW(pkexecPrivilegedShell(recordingTool(dir.path(), "pkexec", 126))(touchMarker), CLIInstallerError);
    }
}
