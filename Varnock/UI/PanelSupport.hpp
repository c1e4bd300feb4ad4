#pragma once

// What the panel's QML needs from the core and the host layer: the colour parser of the theme,
// the source-app selection texts and the installed applications.

#include <QColor>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace quorvel {

/// Parses a theme colour: 3 digits (each doubled), 6 (RRGGBB) or 8 (AARRGGBB) after dropping
/// every character that is not a letter or digit; anything else is opaque black.
QColor parseThemeColor(const QString& text);

/// Helpers the panel calls; stateless, one instance per engine.
class PanelSupport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    /// The theme colour parser (see parseThemeColor).
    Q_INVOKABLE QColor parseColor(const QString& text) const { return parseThemeColor(text); }

    /// The installed applications as maps with displayName, executableName, bundleIdentifier, icon.
    Q_INVOKABLE QVariantList scanInstalledApps() const;
    /// The selection split into names, in order (duplicates kept).
    Q_INVOKABLE QStringList tokens(const QString& selection) const;
    /// The installed browsers' executable names, one per line.
    Q_INVOKABLE QString defaultBrowserExecutableNames() const;
    /// Number of distinct chosen names.
    Q_INVOKABLE int selectedCount(const QString& selection) const;
    /// Whether the name is chosen.
    Q_INVOKABLE bool isChosen(const QString& selection, const QString& executableName) const;
    /// The selection with the name removed (first occurrence) or appended, joined by line feeds.
    Q_INVOKABLE QString toggled(const QString& selection, const QString& executableName) const;
    /// The chosen names in Finder order, each shown by its app's display name, joined by "、";
    /// the empty title when nothing is chosen.
    Q_INVOKABLE QString selectionTitle(const QString& selection, const QVariantList& apps,
                                       const QString& emptyTitle) const;
    /// Whether at least one chosen name is an installed application.
    Q_INVOKABLE bool hasInstalledSelection(const QString& selection, const QVariantList& apps) const;
    /// The apps whose display name, executable name or desktop id contains the trimmed query,
    /// ignoring case; all apps for an empty query.
    Q_INVOKABLE QVariantList filteredApps(const QVariantList& apps, const QString& searchText) const;
};

} // namespace quorvel
