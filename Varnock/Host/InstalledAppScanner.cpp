/*
 * Turns desktop entries from the given application folders into the picker's list. Entries that
 * are not visible applications or name no program are dropped, and with onlyBrowsers only those
 * SourceAppPolicy::isBrowser accepts are kept. The first entry of each executable name wins, and
 * the list is sorted by display name. A single desktop file goes through the same conversion, with
 * its file name stem as its desktop id.
 */
#include "Varnock/Host/InstalledAppScanner.hpp"

#include <algorithm>
#include <set>

#include "VarnockCore/DesktopEntries.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {

std::optional<InstalledApp> appFromEntry(const DesktopEntry& entry) {
    if (!entry.isVisibleApplication() || entry.executableName.empty()) return std::nullopt;
    InstalledApp app;
    app.displayName = text::trimmed(entry.name);
    // A Name= that is blank after trimming falls back to the file name stem, so "firefox.desktop"
    // shows as "firefox".
    if (app.displayName.empty()) app.displayName = entry.filePath.stem().string();
    app.executableName = entry.executableName;
    app.bundleIdentifier = entry.desktopId;
    app.icon = entry.icon;
    return app;
}

} // namespace

std::vector<InstalledApp> InstalledAppScanner::scan(bool onlyBrowsers) { return scan(applicationFolders(), onlyBrowsers); }

std::vector<InstalledApp> InstalledAppScanner::scan(const std::vector<std::filesystem::path>& folders, bool onlyBrowsers) {
    std::vector<InstalledApp> apps;
    std::set<std::string> seen;
    // Entries come in precedence order, so the first one of an executable name is the copy
    // the user's own folder holds when there is one.
    for (const DesktopEntry& entry : scanApplications(folders)) {
        if (onlyBrowsers && !SourceAppPolicy::isBrowser(entry)) continue;
        auto app = appFromEntry(entry);
        if (!app || !seen.insert(app->executableName).second) continue;
        apps.push_back(std::move(*app));
    }
    // stable_sort keeps folder precedence among entries whose display names compare equal.
    std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
        return text::localizedStandardLess(a.displayName, b.displayName);
    });
    return apps;
}

std::optional<InstalledApp> InstalledAppScanner::app(const std::filesystem::path& desktopFile) {
    auto entry = readDesktopEntry(desktopFile, desktopFile.stem().string());
    if (!entry) return std::nullopt;
    return appFromEntry(*entry);
}

} // namespace quorvel
