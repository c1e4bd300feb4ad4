/*
 * Helpers the panel's QML calls to work with a selection of applications and with the list of
 * installed apps. The selection is a string of executable names that SourceAppPolicy::tokens
 * splits in every method here, and toggled writes back joined by newlines. Installed apps travel
 * as QVariantMaps keyed displayName, executableName, bundleIdentifier and icon: scanInstalledApps
 * builds them, and the lookup, title and filter helpers read those keys back. parseThemeColor
 * turns a hex colour text into a QColor.
 */
#include "Varnock/UI/PanelSupport.hpp"

#include <algorithm>
#include <set>

#include "Varnock/Host/InstalledAppScanner.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {

std::vector<std::string> tokenList(const QString& selection) {
    return SourceAppPolicy::tokens(selection.toStdString());
}

// The first map with that executable name wins; a name no app has falls back to the executable
// name itself.
QString displayNameFor(const QString& executableName, const QVariantList& apps) {
    for (const QVariant& app : apps) {
        const QVariantMap map = app.toMap();
        if (map.value(QStringLiteral("executableName")).toString() == executableName)
            return map.value(QStringLiteral("displayName")).toString();
    }
    return executableName;
}

bool isInstalled(const QString& executableName, const QVariantList& apps) {
    return std::any_of(apps.begin(), apps.end(), [&](const QVariant& app) {
        return app.toMap().value(QStringLiteral("executableName")).toString() == executableName;
    });
}

} // namespace

// Keeps only letters and digits, so "#1a2B3c" and "1a 2b 3c" both become "1a2B3c", then reads them
// as hex; empty text or a non-hex letter makes the conversion fail and gives black.
QColor parseThemeColor(const QString& text) {
    QString digits;
    for (const QChar c : text)
        if (c.isLetterOrNumber()) digits.append(c);
    bool ok = false;
    const quint64 value = digits.toULongLong(&ok, 16);
    if (!ok) return QColor(0, 0, 0);
    switch (digits.size()) {
    // Three digits are the RGB shorthand: each nibble times 17 widens it, so f becomes 255 and 8
    // becomes 136.
    case 3:
        return QColor(int((value >> 8) & 0xF) * 17, int((value >> 4) & 0xF) * 17, int(value & 0xF) * 17);
    case 6:
        return QColor(int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF));
    // Eight digits are read as AARRGGBB, alpha in the top byte: "80ff0000" is red with alpha 128.
    case 8:
        return QColor(int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF),
                      int((value >> 24) & 0xFF));
    // Any other length, such as 4 or 7 digits, gives black.
    default:
        return QColor(0, 0, 0);
    }
}

// One map per scanned app, in the scanner's order.
QVariantList PanelSupport::scanInstalledApps() const {
    QVariantList list;
    for (const InstalledApp& app : InstalledAppScanner::scan()) {
        list.append(QVariantMap{{QStringLiteral("displayName"), QString::fromStdString(app.displayName)},
                                {QStringLiteral("executableName"), QString::fromStdString(app.executableName)},
                                {QStringLiteral("bundleIdentifier"), QString::fromStdString(app.bundleIdentifier)},
                                {QStringLiteral("icon"), QString::fromStdString(app.icon)}});
    }
    return list;
}

QStringList PanelSupport::tokens(const QString& selection) const {
    QStringList names;
    for (const std::string& name : tokenList(selection)) names.append(QString::fromStdString(name));
    return names;
}

QString PanelSupport::defaultBrowserExecutableNames() const {
    return QString::fromStdString(SourceAppPolicy::defaultBrowserExecutableNames());
}

// The set makes a name that appears twice count once.
int PanelSupport::selectedCount(const QString& selection) const {
    const std::vector<std::string> names = tokenList(selection);
    return int(std::set<std::string>(names.begin(), names.end()).size());
}

bool PanelSupport::isChosen(const QString& selection, const QString& executableName) const {
    const std::vector<std::string> names = tokenList(selection);
    return std::find(names.begin(), names.end(), executableName.toStdString()) != names.end();
}

// Removes only the first matching token when one exists, otherwise appends the name at the end;
// the rest keep their order and are rejoined with newlines.
QString PanelSupport::toggled(const QString& selection, const QString& executableName) const {
    std::vector<std::string> names = tokenList(selection);
    const std::string name = executableName.toStdString();
    if (auto found = std::find(names.begin(), names.end(), name); found != names.end())
        names.erase(found);
    else
        names.push_back(name);
    return QString::fromStdString(text::join(names, "\n"));
}

// Sorting is by executable name, not by the shown display name, and a name with no installed app
// is shown as it stands; the names are joined with 、.
QString PanelSupport::selectionTitle(const QString& selection, const QVariantList& apps,
                                     const QString& emptyTitle) const {
    const std::vector<std::string> tokens = tokenList(selection);
    std::vector<std::string> names(tokens.begin(), tokens.end());
    std::sort(names.begin(), names.end(), text::localizedStandardLess);
    // After the sort, identical names sit side by side, so unique removes every repeat.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty()) return emptyTitle;
    QStringList shown;
    for (const std::string& name : names) shown.append(displayNameFor(QString::fromStdString(name), apps));
    return shown.join(QStringLiteral("、"));
}

// True as soon as one selected name matches an installed app's executableName.
bool PanelSupport::hasInstalledSelection(const QString& selection, const QVariantList& apps) const {
    for (const std::string& name : tokenList(selection))
        if (isInstalled(QString::fromStdString(name), apps)) return true;
    return false;
}

// A search of only whitespace returns the list unchanged; otherwise the trimmed query is matched
// case-insensitively against three fields.
QVariantList PanelSupport::filteredApps(const QVariantList& apps, const QString& searchText) const {
    const std::string query = searchText.trimmed().toStdString();
    if (query.empty()) return apps;
    QVariantList result;
    for (const QVariant& app : apps) {
        const QVariantMap map = app.toMap();
        for (const char* key : {"displayName", "executableName", "bundleIdentifier"}) {
            if (text::containsIgnoringCase(map.value(QString::fromLatin1(key)).toString().toStdString(), query)) {
                result.append(app);
                // Stops at the first matching field so an app is appended once.
                break;
            }
        }
    }
    return result;
}

} // namespace quorvel
