#pragma once

// Which client applications the rules apply to: splitting the selection text, testing a
// resolved application name against it, and finding the installed browsers.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VarnockCore/DesktopEntries.hpp"

namespace quorvel::SourceAppPolicy {

/// Identifiers of applications that count as browsers (the macOS bundle ids and the Linux
/// desktop-file ids of the same browsers).
inline constexpr std::array<std::string_view, 10> browserBundleIdentifiers = {
    "com.apple.Safari",        "com.google.Chrome",          "com.google.Chrome.canary", "org.chromium.Chromium",
    "com.microsoft.edgemac",   "org.mozilla.firefox",        "company.thebrowser.Browser",
    "com.brave.Browser",       "com.operasoftware.Opera",    "com.vivaldi.Vivaldi"};
inline constexpr std::string_view linuxBrowserDesktopIds[] = {
    "com.microsoft.Edge", "com.opera.Opera",    "firefox",           "firefox-esr",
    "chromium",           "chromium-browser",   "google-chrome",     "google-chrome-beta",
    "brave-browser",      "microsoft-edge",     "microsoft-edge-beta", "opera",
    "vivaldi-stable"};
/// Names whose presence (ignoring case) in the display or executable name marks a browser.
inline constexpr std::array<std::string_view, 9> browserNameKeywords = {
    "Safari", "Chrome", "Chromium", "Firefox", "Edge", "Arc", "Brave", "Opera", "Vivaldi"};

/// The selection split at line feeds, commas, full-width commas and tabs; trimmed; empty
/// pieces dropped; duplicates and order kept. Spaces stay inside names.
std::vector<std::string> tokens(std::string_view text);

/// True when nothing is selected, when the application is unknown or empty, or when a
/// selected name is contained in the application name, ignoring case. A device on the network
/// ("device <address>") is selected by the token "devices" or by its own full name.
bool allows(const std::optional<std::string>& sourceAppName, const std::string& selectedApps);

/// Whether a desktop entry is a browser: Categories holds WebBrowser, its id is a browser
/// id, or its display or executable name contains a keyword.
bool isBrowser(const DesktopEntry& entry);

/// The executable name of one entry, or nothing (no executable, or not a browser when only
/// browsers are wanted).
std::optional<std::string> executableName(const DesktopEntry& entry, bool includeOnlyBrowsers);

/// Sorted (Finder-like order), de-duplicated executable names of the installed applications.
std::vector<std::string> installedAppExecutables(bool includeOnlyBrowsers);
std::vector<std::string> installedAppExecutables(bool includeOnlyBrowsers,
                                                 const std::vector<std::filesystem::path>& folders);

/// The installed browsers' executable names joined with line feeds; empty when none.
std::string defaultBrowserExecutableNames();
std::string defaultBrowserExecutableNames(const std::vector<std::filesystem::path>& folders);

} // namespace quorvel::SourceAppPolicy
