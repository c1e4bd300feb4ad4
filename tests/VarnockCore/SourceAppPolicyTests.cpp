/*
 * Covers source-app selection and desktop entry discovery. It tests splitting a selection into
 * names, matching an app name against it, parsing desktop entries and their Exec lines, scanning
 * application folders, picking browsers, and building the folder list from XDG variables. The
 * fixtures sit in a user and a system applications folder, listed in that order, so user entries
 * take precedence.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "VarnockCore/DesktopEntries.hpp"
#include "VarnockCore/ProxyConfiguration.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "support/TestPaths.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

fs::path fixtureRoot() { return test::fixturesDir() / "desktop-entries"; }
std::vector<fs::path> fixtureFolders() {
    // The user folder comes first, so its entries shadow system entries with the same id.
    return {fixtureRoot() / "user/applications", fixtureRoot() / "system/applications"};
}

} // namespace

TEST(SourceAppPolicy, TokensSplitAtLineFeedsCommasFullWidthCommasAndTabs) {
    using V = std::vector<std::string>;
    // Names are trimmed and empty tokens dropped; spaces inside a name stay, and duplicates are
    // kept.
    EXPECT_EQ(SourceAppPolicy::tokens("Safari\nGoogle Chrome"), (V{"Safari", "Google Chrome"}));
    EXPECT_EQ(SourceAppPolicy::tokens("Safari,Google Chrome，Firefox\tArc"), (V{"Safari", "Google Chrome", "Firefox", "Arc"}));
    EXPECT_EQ(SourceAppPolicy::tokens(" Safari \r\n\n,Safari"), (V{"Safari", "Safari"}));
    EXPECT_TRUE(SourceAppPolicy::tokens(" \n\t,，").empty());
}

TEST(SourceAppPolicy, AllowsByContainmentOfASelectedName) {
    struct Case { const char* name; std::optional<std::string> app; std::string selection; bool expected; };
    // An empty or blank selection, an unresolved app, or an empty app name allows everything.
    // Otherwise the app name must contain a selected name, ignoring case with full case folding,
    // so "STRASSE-App" matches "straße". A shorter app name is not matched by a longer selected
    // name.
    const Case cases[] = {
        {"empty selection", "Firefox", "", true},
        {"blank selection", "Firefox", " \n\t", true},
        {"blank selection, unresolved", std::nullopt, " \n", true},
        {"unresolved app", std::nullopt, "Safari", true},
        {"empty app name", "", "Safari", true},
        {"helper process", "Google Chrome Helper (Renderer)", "Safari\nGoogle Chrome", true},
        {"not selected", "Firefox", "Safari\nGoogle Chrome", false},
        {"ignoring case", "google-chrome-stable", "Google\tCHROME-stable", true},
        {"full-width comma list", "firefox-esr", "Safari，firefox", true},
        {"name with spaces stays whole", "Google", "Google Chrome", false},
        {"non-ASCII folding", "STRASSE-App", "straße", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SourceAppPolicy::allows(c.app, c.selection), c.expected);
        ProxyConfiguration configuration;
        configuration.sourceApps = c.selection;
        // ProxyConfiguration's general and HTTPS checks must both give the same answer as
        // SourceAppPolicy for the same selection.
        EXPECT_EQ(configuration.allowsSourceApp(c.app), c.expected);
        EXPECT_EQ(configuration.allowsHTTPSInterceptionSourceApp(c.app), c.expected);
    }
}

TEST(DesktopEntries, ExecutableNameOfExecLines) {
    struct Case { std::string exec, expected; };
    // The executable is the basename of the first word, with quotes and backslash escapes
    // honoured. env skips its assignments and options, including -u with its argument. flatpak run
    // uses --command when given, or else the last dotted part of the app id; other flatpak
    // subcommands yield "flatpak". A field code alone or blank text gives "", and an unterminated
    // quote takes the rest of the line.
    const Case cases[] = {
        {"firefox %u", "firefox"},
        {"/usr/bin/google-chrome-stable %U", "google-chrome-stable"},
        {"\"/opt/My App/bin/my app\" --x %F", "my app"},
        {"'/opt/single quoted/app' x", "app"},
        {"prog\\ name --flag", "prog name"},
        {"env A=1 B=2 /usr/bin/prog %f", "prog"},
        {"/usr/bin/env -u DISPLAY -i A=1 prog", "prog"},
        {"flatpak run --branch=stable --command=firefox org.mozilla.firefox @@u %u @@", "firefox"},
        {"/usr/bin/flatpak run --arch=x86_64 org.chromium.Chromium", "Chromium"},
        {"flatpak info org.x.Y", "flatpak"},
        {"%U", ""},
        {"", ""},
        {"   ", ""},
        {"\"unterminated", "unterminated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        EXPECT_EQ(executableNameFromExec(c.exec), c.expected);
    }
}

TEST(DesktopEntries, ParsesTheMainGroupOnly) {
    // Only the [Desktop Entry] group counts. Keys are trimmed around '=', the localized Name[fr]
    // is ignored, and the first Name wins with \s turned into a space. Categories split at ';'
    // with the trailing empty item dropped. Hidden=true in the action group does not apply.
    const auto entry = parseDesktopEntry("# comment\r\n[Desktop Entry]\r\nType = Application\r\nName[fr]=Navigateur\r\n"
                                         "Name=My\\sBrowser\r\nName=Second\r\nExec=/opt/b/browser --x %U\r\n"
                                         "Icon=b\r\nCategories=Network;WebBrowser;\r\nNoDisplay=false\r\n"
                                         "[Desktop Action x]\r\nName=Other\r\nExec=other\r\nHidden=true\r\n",
                                         "com.example.Browser", "/x/com.example.Browser.desktop");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->desktopId, "com.example.Browser");
    EXPECT_EQ(entry->name, "My Browser");
    EXPECT_EQ(entry->exec, "/opt/b/browser --x %U");
    EXPECT_EQ(entry->executableName, "browser");
    EXPECT_EQ(entry->icon, "b");
    EXPECT_EQ(entry->categories, (std::vector<std::string>{"Network", "WebBrowser"}));
    EXPECT_EQ(entry->type, "Application");
    EXPECT_FALSE(entry->hidden);
    EXPECT_FALSE(entry->noDisplay);
    EXPECT_TRUE(entry->isVisibleApplication());
    EXPECT_TRUE(entry->hasCategory("WebBrowser"));
    // Text without a main group, empty text, invalid bytes and a missing file all give no entry.
    EXPECT_FALSE(parseDesktopEntry("[Desktop Action new]\nExec=x\n"));
    EXPECT_FALSE(parseDesktopEntry(""));
    EXPECT_FALSE(parseDesktopEntry(std::string(100000, '\xff')));
    EXPECT_FALSE(readDesktopEntry(fixtureRoot() / "does-not-exist.desktop"));
}

TEST(DesktopEntries, ScanSkipsHiddenInvisibleAndMaskedEntries) {
    std::vector<std::string> ids, executables;
    for (const auto& entry : scanApplications(fixtureFolders())) {
        ids.push_back(entry.desktopId);
        executables.push_back(entry.executableName);
    }
    // The ids are sorted because the test does not rely on scan order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"Tool2", "brave", "com.operasoftware.Opera", "file-roller", "firefox",
                                             "gedit", "google-chrome",
                                             "nested-kde-vivaldi", "no-exec", "notes", "org.gnome.Epiphany",
                                             "org.mozilla.firefox", "tool10", "tool9"}));
    // The user's firefox entry shadows the system one of the same id.
    EXPECT_EQ(std::count(executables.begin(), executables.end(), "firefox-esr"), 0);
    // Missing folders are skipped.
    EXPECT_TRUE(scanApplications({fixtureRoot() / "missing", fixtureRoot() / "user/applications/firefox.desktop"}).empty());
}

TEST(SourceAppPolicy, InstalledApplicationScanFindsBrowsersInFinderOrder) {
    // The list is sorted ignoring case, with digit runs compared as numbers: Tool2, tool9, tool10.
    // Passing true keeps only the browsers.
    EXPECT_EQ(SourceAppPolicy::installedAppExecutables(true, fixtureFolders()),
              (std::vector<std::string>{"brave-browser", "epiphany", "file-roller", "firefox", "google-chrome", "vivaldi",
                                        "webthing"}));
    EXPECT_EQ(SourceAppPolicy::installedAppExecutables(false, fixtureFolders()),
              (std::vector<std::string>{"brave-browser", "epiphany", "file-roller", "firefox", "gedit", "google-chrome",
                                        "notes", "Tool2", "tool9", "tool10", "vivaldi", "webthing"}));
    // The browser names are joined with newlines; no folders gives an empty string.
    EXPECT_EQ(SourceAppPolicy::defaultBrowserExecutableNames(fixtureFolders()),
              "brave-browser\nepiphany\nfile-roller\nfirefox\ngoogle-chrome\nvivaldi\nwebthing");
    EXPECT_EQ(SourceAppPolicy::defaultBrowserExecutableNames({}), "");
}

TEST(SourceAppPolicy, BrowserTest) {
    struct Case { const char* name; DesktopEntry entry; bool expected; };
    auto entry = [](std::string id, std::string name, std::string exec, std::vector<std::string> categories = {}) {
        DesktopEntry e;
        e.desktopId = std::move(id);
        e.name = std::move(name);
        e.executableName = std::move(exec);
        e.categories = std::move(categories);
        e.type = "Application";
        return e;
    };
    // An entry is a browser through the WebBrowser category, a known identifier matched with exact
    // case, or a keyword in its name or executable. executableName gives a value only for browsers
    // when asked for browsers only, and gives any entry's executable otherwise.
    const Case cases[] = {
        {"category", entry("x", "Web", "epiphany", {"Network", "WebBrowser"}), true},
        {"bundle identifier", entry("org.mozilla.firefox", "Nightly", "nightly"), true},
        {"linux identifier", entry("com.microsoft.Edge", "Microsoft Web", "msweb"), true},
        {"keyword in name", entry("x", "Arc Welder", "welder"), true},
        {"keyword in executable", entry("x", "Web", "vivaldi-bin"), true},
        {"plain application", entry("org.gnome.gedit", "Text Editor", "gedit"), false},
        {"identifier case matters", entry("ORG.MOZILLA.FIREFOX", "Web", "web"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SourceAppPolicy::isBrowser(c.entry), c.expected);
        EXPECT_EQ(SourceAppPolicy::executableName(c.entry, true).has_value(), c.expected);
        EXPECT_EQ(SourceAppPolicy::executableName(c.entry, false), c.entry.executableName);
    }
    // An empty executable gives no name even without the browser filter.
    EXPECT_FALSE(SourceAppPolicy::executableName(entry("firefox", "Firefox", ""), false));
}

TEST(SourceAppPolicy, ApplicationFoldersFollowXDGVariables) {
    test::IsolatedHome home;
    const char* previous = std::getenv("XDG_DATA_DIRS");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    // Relative and repeated entries are dropped and a trailing slash is removed. The user's data
    // home comes first, and the flatpak export folder is appended.
    setenv("XDG_DATA_DIRS", "/opt/a:relative:/opt/b/:/opt/a", 1);
    const auto folders = applicationFolders();
    ASSERT_GE(folders.size(), 5u);
    EXPECT_EQ(folders[0], home.dataHome() / "applications");
    EXPECT_EQ(folders[1], fs::path("/opt/a/applications"));
    EXPECT_EQ(folders[2], fs::path("/opt/b/applications"));
    EXPECT_NE(std::find(folders.begin(), folders.end(), fs::path("/var/lib/flatpak/exports/share/applications")),
              folders.end());
    // An empty variable falls back to /usr/local/share then /usr/share, after the user's folder.
    setenv("XDG_DATA_DIRS", "", 1);
    const auto defaults = applicationFolders();
    EXPECT_EQ(defaults[1], fs::path("/usr/local/share/applications"));
    EXPECT_EQ(defaults[2], fs::path("/usr/share/applications"));
    // Restores XDG_DATA_DIRS so later tests see the earlier environment.
    if (saved)
        setenv("XDG_DATA_DIRS", saved->c_str(), 1);
    else
        unsetenv("XDG_DATA_DIRS");
}
