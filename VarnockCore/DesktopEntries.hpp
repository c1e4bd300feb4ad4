#pragma once

// Reading of freedesktop.org desktop entries: the Linux stand-in for application bundles.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

/// One application's desktop entry ([Desktop Entry] group only).
struct DesktopEntry {
    /// Desktop-file id without ".desktop": the path below the applications folder with "/" as "-".
    std::string desktopId;
    /// Name= (the plain key; localized variants are ignored).
    std::string name;
    /// Exec= as written (after string unescaping).
    std::string exec;
    /// The program file name that Exec= runs (see executableNameFromExec).
    std::string executableName;
    std::string icon;
    std::vector<std::string> categories;
    std::filesystem::path filePath;
    /// Type= ("Application", "Link", "Directory"…).
    std::string type;
    bool hidden = false;
    bool noDisplay = false;

    /// Type=Application and neither Hidden nor NoDisplay.
    bool isVisibleApplication() const { return type == "Application" && !hidden && !noDisplay; }
    /// Whether Categories= holds the given category.
    bool hasCategory(std::string_view category) const;

    friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

/// The program file name an Exec= value starts: quoting and escapes resolved, field codes
/// dropped, "env VAR=x prog" and "flatpak run [--command=X] app.id" looked through. Empty when none.
std::string executableNameFromExec(std::string_view exec);

/// Parses the text of a desktop file; nothing when it has no [Desktop Entry] group.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view contents, std::string desktopId = {},
                                              std::filesystem::path filePath = {});
/// Reads and parses one file; nothing when it cannot be read or has no [Desktop Entry] group.
std::optional<DesktopEntry> readDesktopEntry(const std::filesystem::path& file, std::string desktopId = {});

/// $XDG_DATA_HOME/applications (default ~/.local/share/applications), each $XDG_DATA_DIRS
/// entry's applications (default /usr/local/share:/usr/share), then the Flatpak export folders;
/// duplicates removed, order kept (earlier folders take precedence).
std::vector<std::filesystem::path> applicationFolders();

/// Walks the folders recursively (hidden files and folders and unreadable folders skipped) and
/// returns the visible application entries. The first entry of a desktop id wins, as in the XDG
/// lookup order, so a hidden entry in an earlier folder masks the same id in a later one.
std::vector<DesktopEntry> scanApplications(const std::vector<std::filesystem::path>& folders);

} // namespace quorvel
