// The autostart entry: where it goes, how its Exec key reads back through GLib's own desktop
// entry parser, and when the desktop's start-up settings count as switched off.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Varnock/Host/LaunchAtLogin.hpp"
#include "support/TestPaths.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::test::IsolatedHome;
using quorvel::test::TempDir;

namespace {

// Returns the whole file as one string. A file that cannot be opened gives an empty string, so
// failure messages stay printable.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A program that writes its argument vector, one per line, to `record`.
void makeRecordingProgram(const fs::path& path, const fs::path& record) {
    // The script writes to a .tmp file and then renames it, so a waiter never reads a half-written
    // record. The record path is single-quoted inside the script.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.string() << ".tmp' && mv '"
                        << record.string() << ".tmp' '" << record.string() << "'\n";
    fs::permissions(path, fs::perms::owner_all);
}

std::string waitForFile(const fs::path& path) {
    // Polls at most 500 times at 20 ms, about ten seconds, because the launch returns before the
    // child has written its record.
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return readFile(path);
}

} // namespace

TEST(LaunchAtLogin, EntryLivesInTheXdgAutostartFolder) {
    IsolatedHome home;
    // The default-constructed entry is expected in the autostart folder under the isolated home's
    // config folder.
    EXPECT_EQ(LaunchAtLogin().entryFile(), home.configHome() / "autostart" / "com.ostrevane.quorvel.desktop");
}

// GLib launches the entry the way a desktop session does: the program must receive exactly its
// own path and the one argument, whatever characters the path holds.
TEST(LaunchAtLogin, DesktopLaunchRunsTheSameProgramWithItsArgument) {
    TempDir dir;
    // Each name becomes a folder in the program's path. Between them they cover spaces, quotes,
    // shell metacharacters, a tab, glob characters and a percent sign.
    const std::string names[] = {"quorvel", "with space", "quote\"d", "dollar$HOME", "back\\slash", "tick`s",
                                 "semi;colon&amp", "hash#(paren)", "apostrophe's", "tab\there", "star*?", "100%"};
    int index = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path record = dir.path() / ("argv-" + std::to_string(index++));
        const fs::path executable = dir.path() / name / "quorvel";
        makeRecordingProgram(executable, record);
        // index has already been advanced at this point, so the first name's record is argv-0 and
        // its entry is 1.desktop. Every name still gets its own pair of files.
        const LaunchAtLogin entry(dir.path() / (std::to_string(index) + ".desktop"));
        entry.enable(executable);
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.entryFile().c_str());
        ASSERT_NE(info, nullptr) << readFile(entry.entryFile());
        GError* error = nullptr;
        // Launched with no files and no launch context, the way a session starts an autostart
        // entry.
        const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        g_object_unref(info);
        ASSERT_TRUE(launched) << (error ? error->message : "") << "\n" << readFile(entry.entryFile());
        // The record holds $0, which is the program path, then each argument on its own line, so
        // exactly one --autostart is expected.
        EXPECT_EQ(waitForFile(record), executable.string() + "\n--autostart\n") << readFile(entry.entryFile());
    }
}

TEST(LaunchAtLogin, ExecArgumentsEscapeFieldCodesAndReservedCharacters) {
    const struct {
        const char* argument;
        const char* expected;
    } cases[] = {
        {"/usr/bin/quorvel", "/usr/bin/quorvel"},
        {"/opt/My Apps/quorvel", "\"/opt/My Apps/quorvel\""},
        {"/opt/100%/quorvel", "/opt/100%%/quorvel"},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // A percent sign is doubled, because % starts a field code. A space calls for quotes.
        // Inside quotes, a double quote becomes two backslashes plus the quote, and one backslash
        // becomes four, because the value is unescaped once as a string before the quoting rules
        // apply. An empty argument becomes a pair of quotes.
        EXPECT_EQ(LaunchAtLogin::execArgument(c.argument), c.expected);
    }
}

TEST(LaunchAtLogin, EnableWritesTheEntryAndDisableRemovesIt) {
    IsolatedHome home;
    const LaunchAtLogin entry;
    EXPECT_FALSE(entry.isEnabled());
    EXPECT_NO_THROW(entry.disable());  // nothing to remove

    entry.enable("/usr/bin/quorvel");
    EXPECT_TRUE(entry.isEnabled());
    const std::string text = readFile(entry.entryFile());
    // Exec has to be the path followed by --autostart, and TryExec the bare path. The newlines
    // around each key make sure they are whole lines.
    EXPECT_NE(text.find("\nExec=/usr/bin/quorvel --autostart\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec=/usr/bin/quorvel\n"), std::string::npos) << text;
    struct stat info {};
    ASSERT_EQ(::stat(entry.entryFile().c_str(), &info), 0);
    // Only the permission bits are compared: owner read-write, and read for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    entry.enable("/opt/quorvel/bin/quorvel");  // replaced, not appended
    // The file has to equal exactly the text entryText builds for the new path, so nothing of the
    // old entry survives.
    EXPECT_EQ(readFile(entry.entryFile()), LaunchAtLogin::entryText("/opt/quorvel/bin/quorvel"));
    // Finding a single file in the folder shows that the second enable left no extra or temporary
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.entryFile().parent_path()), fs::directory_iterator()), 1);

    entry.disable();
    EXPECT_FALSE(fs::exists(entry.entryFile()));
    EXPECT_FALSE(entry.isEnabled());
}

TEST(LaunchAtLogin, DesktopSwitchesOffCount) {
    TempDir dir;
    const struct {
        const char* name;
        const char* text;
        bool enabled;
    } cases[] = {
        {"ours", nullptr, true},
        {"hidden", "[Desktop Entry]\nType=Application\nExec=quorvel\nHidden=true\n", false},
        {"gnome switch off", "[Desktop Entry]\nExec=quorvel\nX-GNOME-Autostart-enabled = false\n", false},
        {"gnome switch on", "[Desktop Entry]\nExec=quorvel\nX-GNOME-Autostart-enabled=true\n", true},
        {"hidden in another group", "[Desktop Entry]\nExec=quorvel\n[Desktop Action x]\nHidden=true\n", true},
        {"a folder", "", false},
    };
    // Each case uses its own file. A null text writes our entry through enable, an empty text puts
    // a folder where the file would be, and any other text is written as it stands.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LaunchAtLogin entry(dir.path() / (std::string(c.name) + ".desktop"));
        if (!c.text) entry.enable("/usr/bin/quorvel");
        else if (!*c.text) fs::create_directory(entry.entryFile());
        else std::ofstream(entry.entryFile()) << c.text;
        // Only keys in the Desktop Entry group count, and spaces around the equals sign are
        // accepted, as the gnome switch off case shows.
        EXPECT_EQ(entry.isEnabled(), c.enabled);
    }
}

TEST(LaunchAtLogin, FileInPlaceOfTheFolderMakesEnableThrow) {
    TempDir dir;
    // A plain file named autostart sits where the entry's folder would have to be created.
    std::ofstream(dir.path() / "autostart") << "a file where the folder should be";
    const LaunchAtLogin blocked(dir.path() / "autostart" / "com.ostrevane.quorvel.desktop");
    // enable is expected to throw the filesystem error rather than return as if it worked, and
    // isEnabled stays false afterwards.
    EXPECT_THROW(blocked.enable("/usr/bin/quorvel"), fs::filesystem_error);
    EXPECT_FALSE(blocked.isEnabled());
}

TEST(LaunchAtLogin, ReadOnlyFolderRefusesAndLeavesNothingBehind) {
    // Permission bits do not stop root, so under root this case would prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    fs::create_directory(dir.path() / "readonly");
    fs::permissions(dir.path() / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    const LaunchAtLogin readOnly(dir.path() / "readonly" / "entry.desktop");
    EXPECT_THROW(readOnly.enable("/usr/bin/quorvel"), fs::filesystem_error);
    // The folder has to stay empty, which shows that a failed enable leaves no temporary file
    // behind.
    EXPECT_TRUE(fs::is_empty(dir.path() / "readonly"));
}
