/*
 * Checks the desktop-entry scanner against fixture folders. It covers the full scan's content and
 * order, the browser-only scan compared with the policy's list of installed executables, the
 * reading of single entries, and a scan over a folder that cannot be read. The fixture folders are
 * passed user first, then system.
 */
#include "Varnock/Host/InstalledAppScanner.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sys/stat.h>

using namespace quorvel;
namespace fs = std::filesystem;

namespace quorvel {
// Lets googletest print an InstalledApp in failure messages. It must sit in the quorvel namespace
// so that argument-dependent lookup finds it.
void PrintTo(const InstalledApp& app, std::ostream* out) {
    *out << "{" << app.displayName << ", " << app.executableName << ", " << app.bundleIdentifier << ", " << app.icon << "}";
}
} // namespace quorvel

namespace {

fs::path fixtureRoot() { return test::fixturesDir() / "desktop-entries"; }
// The user folder comes before the system folder, and the expected list relies on that order for
// the user's firefox entry to win.
std::vector<fs::path> fixtureFolders() {
    return {fixtureRoot() / "user/applications", fixtureRoot() / "system/applications"};
}

} // namespace

TEST(InstalledAppScanner, ListsOneEntryPerExecutableInFinderOrder) {
    // Hidden files and folders, NoDisplay, Hidden, non-Application and Exec-less entries are
    // left out; the user's firefox wins over the system's and the Flatpak's of the same name.
    const std::vector<InstalledApp> expected = {
        {"Archive Manager", "file-roller", "file-roller", ""},
        {"Brave Web Browser", "brave-browser", "brave", ""},
        {"Firefox", "firefox", "firefox", "firefox"},
        {"Google Chrome", "google-chrome", "google-chrome", ""},
        {"Notes", "notes", "notes", ""},
        {"Text Editor", "gedit", "gedit", ""},
        {"Tool 2", "Tool2", "Tool2", ""},
        {"Tool 9", "tool9", "tool9", ""},
        {"Tool 10", "tool10", "tool10", ""},
        {"Vivaldi", "vivaldi", "nested-kde-vivaldi", ""},
        {"Web", "epiphany", "org.gnome.Epiphany", ""},
        {"Web Thing", "webthing", "com.operasoftware.Opera", ""},  // a symlinked (exported) entry keeps its id
    };
    // The whole vector is compared, so order matters. Tool 2, Tool 9, Tool 10 shows that numbers
    // in display names are sorted by value, not character by character.
    auto apps = InstalledAppScanner::scan(fixtureFolders());
    EXPECT_EQ(apps, expected);

    // The picker's names are exactly the policy's installed executables.
    std::vector<std::string> names;
    // The true argument restricts the scan to browsers. Both lists are sorted because only the
    // sets of names must agree, not their order.
    for (const auto& app : InstalledAppScanner::scan(fixtureFolders(), true)) names.push_back(app.executableName);
    std::sort(names.begin(), names.end());
    auto browsers = SourceAppPolicy::installedAppExecutables(true, fixtureFolders());
    std::sort(browsers.begin(), browsers.end());
    EXPECT_EQ(names, browsers);
}

TEST(InstalledAppScanner, ReadsOneEntryAndSkipsWhatCannotBeRead) {
    // Read directly, the system firefox entry gives its own name and executable, firefox-esr,
    // which the full scan replaces with the user's entry.
    auto firefox = InstalledAppScanner::app(fixtureRoot() / "system/applications/firefox.desktop");
    ASSERT_TRUE(firefox);
    EXPECT_EQ(firefox->executableName, "firefox-esr");
    EXPECT_EQ(firefox->displayName, "Firefox ESR");
    // An entry without Exec, the helper entry and a missing file are all expected to give an empty
    // result rather than an app or an exception.
    EXPECT_FALSE(InstalledAppScanner::app(fixtureRoot() / "system/applications/no-exec.desktop"));
    EXPECT_FALSE(InstalledAppScanner::app(fixtureRoot() / "system/applications/chromium-helper.desktop"));
    EXPECT_FALSE(InstalledAppScanner::app(fixtureRoot() / "missing.desktop"));

}

TEST(InstalledAppScanner, SkipsAFolderItCannotReadAndScansTheRest) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "locked");
    std::ofstream(dir.path() / "locked/app.desktop") << "[Desktop Entry]\nType=Application\nName=Locked\nExec=app\n";
    std::ofstream(dir.path() / "Unnamed.desktop") << "[Desktop Entry]\nType=Application\nExec=unnamed\n";
    ::chmod((dir.path() / "locked").c_str(), 0);
    // Checked while the folder is still locked, because the permissions are restored right after
    // the scan.
    const bool readableAnyway = ::access((dir.path() / "locked").c_str(), R_OK | X_OK) == 0;
    // The list also includes a folder that does not exist, which has to be skipped just like the
    // unreadable one.
    auto apps = InstalledAppScanner::scan({dir.path(), dir.path() / "missing"});
    ::chmod((dir.path() / "locked").c_str(), 0700);
    ASSERT_FALSE(apps.empty());
    // The entry without Name= is expected to take its display name and identifier, Unnamed, from
    // the file name, while the executable stays unnamed.
    EXPECT_EQ(apps.back(), (InstalledApp{"Unnamed", "unnamed", "Unnamed", ""})) << "file name when Name= is missing";
    // Root reads every folder: there the folder is not unreadable and the case proves nothing.
    if (readableAnyway) GTEST_SKIP() << "a folder with mode 0 stays readable for this user (root)";
    EXPECT_EQ(apps, (std::vector<InstalledApp>{{"Unnamed", "unnamed", "Unnamed", ""}}))
        << "the unreadable folder's entry was listed";
}
