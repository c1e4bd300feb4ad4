/*
 * Decides whether a client application falls under the configured source-app selection, and builds
 * the default selection from the installed browsers. allows splits the selection at the shared
 * separators. It matches devices by exact name or by the devices token, and other applications by
 * case-insensitive substring. installedAppExecutables scans desktop entries and filters them
 * through executableName and isBrowser; it de-duplicates them in a set and sorts them in collator
 * order, and defaultBrowserExecutableNames joins that list with line feeds. sourceAppsSection
 * wires these into the configuration loader and computes the browser default only when the load
 * options ask for it.
 */
#include "VarnockCore/SourceAppPolicy.hpp"

#include <algorithm>
#include <set>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/DeviceAccess.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel::SourceAppPolicy {

std::vector<std::string> tokens(std::string_view text) { return text::tokens(text, text::kSourceAppSeparators); }

bool allows(const std::optional<std::string>& sourceAppName, const std::string& selectedApps) {
    const auto names = text::tokenViews(selectedApps, text::kSourceAppSeparators);
    // An empty or separator-only selection (e.g. ", \n") yields no tokens and so allows every
    // application.
    if (names.empty()) return true;
    // An unresolved application cannot be matched, so it is let through rather than blocked.
    if (!sourceAppName || sourceAppName->empty()) return true;
    // A device ("device 192.168.1.20") is selected by the token "devices" or by its own name,
    // never by a local application's name that happens to be part of it.
    if (isDeviceAppName(*sourceAppName))
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
            // Case is compared only in ASCII, so the token "DEVICES" also selects every device.
            return text::equalsIgnoringASCIICase(name, devicesSelectionToken) ||
                   (isDeviceAppName(name) && text::equalsIgnoringASCIICase(name, *sourceAppName));
        });
    // The selected name is the needle: a selected "Chrome" also covers its helper processes.
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return text::containsIgnoringCase(*sourceAppName, name); });
}

bool isBrowser(const DesktopEntry& entry) {
    if (entry.hasCategory("WebBrowser")) return true;
    const std::string stem = entry.filePath.empty() ? std::string() : entry.filePath.stem().string();
    const auto isKnownId = [&](std::string_view id) {
        // Empty ids are rejected first, so an entry with neither a desktopId nor a file path is
        // never matched by id.
        return !id.empty() && (std::find(std::begin(browserBundleIdentifiers), std::end(browserBundleIdentifiers), id) !=
                                   std::end(browserBundleIdentifiers) ||
                               std::find(std::begin(linuxBrowserDesktopIds), std::end(linuxBrowserDesktopIds), id) !=
                                   std::end(linuxBrowserDesktopIds));
    };
    if (isKnownId(entry.desktopId) || isKnownId(stem)) return true;
    // The name tested for keywords falls back from Name to desktopId to the file stem, so an
    // unnamed entry can still match: a stem "my-firefox-build" contains "Firefox" ignoring case.
    const std::string displayName = entry.name.empty() ? (entry.desktopId.empty() ? stem : entry.desktopId) : entry.name;
    for (std::string_view keyword : browserNameKeywords)
        if (text::containsIgnoringCase(displayName, keyword) || text::containsIgnoringCase(entry.executableName, keyword))
            return true;
    return false;
}

std::optional<std::string> executableName(const DesktopEntry& entry, bool includeOnlyBrowsers) {
    if (entry.executableName.empty()) return std::nullopt;
    if (includeOnlyBrowsers && !isBrowser(entry)) return std::nullopt;
    return entry.executableName;
}

std::vector<std::string> installedAppExecutables(bool includeOnlyBrowsers,
                                                 const std::vector<std::filesystem::path>& folders) {
    // The set drops executables shared by several desktop entries before sorting.
    std::set<std::string> names;
    for (const auto& entry : scanApplications(folders))
        if (auto name = executableName(entry, includeOnlyBrowsers)) names.insert(std::move(*name));
    std::vector<std::string> sorted(names.begin(), names.end());
    // The set's byte order is replaced by the collator's numeric, locale-aware order, so "app2"
    // sorts before "app10".
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string& a, const std::string& b) { return text::localizedStandardLess(a, b); });
    return sorted;
}

std::vector<std::string> installedAppExecutables(bool includeOnlyBrowsers) {
    return installedAppExecutables(includeOnlyBrowsers, applicationFolders());
}

std::string defaultBrowserExecutableNames(const std::vector<std::filesystem::path>& folders) {
    return text::join(installedAppExecutables(true, folders), "\n");
}

std::string defaultBrowserExecutableNames() { return defaultBrowserExecutableNames(applicationFolders()); }

} // namespace quorvel::SourceAppPolicy

namespace quorvel {

ConfigurationSection sourceAppsSection() {
    return sections::make(sections::Required<std::string>{
        .key = "sourceApps",
        .member = &QuorvelConfigurationSnapshot::sourceApps,
        .field = &ProxyConfiguration::sourceApps,
        .normalized = [](const std::string& selection) { return QuorvelConfigurationValidator::normalizedSourceApps(selection); },
        .storage = sections::Storage::native,
        .load = [](const DefaultsDictionary& values, const SectionLoadOptions& options) -> std::string {
            const auto found = values.find("sourceApps");
            // The default selection scans the installed applications: only when it is wanted.
            if (found == values.end())
                return options.computeDefaultSelection ? SourceAppPolicy::defaultBrowserExecutableNames() : std::string();
            // An existing empty value means every application and must stay empty.
            const auto* selection = std::get_if<std::string>(&found->second);
            // Stored text is re-tokenized and joined with line feeds, so "a, b" loads as "a\nb"; a
            // stored value of another type loads as empty.
            return text::join(SourceAppPolicy::tokens(selection ? *selection : std::string()), "\n");
        },
        // An empty imported selection keeps the current one.
        .mergeImport = [](const std::string& current, const std::string& imported) {
            return imported.empty() ? current : imported;
        },
    });
}

} // namespace quorvel
