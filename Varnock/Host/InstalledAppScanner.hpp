#pragma once

// The installed applications the picker offers: one entry per executable name.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

/// One installed application, from its desktop entry.
struct InstalledApp {
    /// Name= of the entry, or the file name without ".desktop".
    std::string displayName;
    /// The program Exec= runs; what the source-app selection stores, and the entry's identity.
    std::string executableName;
    /// The desktop-file id (e.g. "org.mozilla.firefox").
    std::string bundleIdentifier;
    /// Icon= as written: a theme icon name or an absolute path; the UI loads the image.
    std::string icon;

    friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

/// Scans the XDG application folders (Flatpak exports included) for visible applications.
/// Never fails: unreadable folders and broken entries are skipped.
class InstalledAppScanner {
public:
    /// Every installed application (or only the browsers), sorted by display name in the
    /// Finder-like order (case-insensitive, numbers by value).
    static std::vector<InstalledApp> scan(bool onlyBrowsers = false);
    /// The same over explicit folders, the one that takes precedence first (the user's own):
    /// of two entries with the same executable name, the one from that folder is listed.
    static std::vector<InstalledApp> scan(const std::vector<std::filesystem::path>& folders, bool onlyBrowsers = false);
    /// One desktop file; nothing when it is not a visible application with a program.
    static std::optional<InstalledApp> app(const std::filesystem::path& desktopFile);
};

} // namespace quorvel
