#include "Varnock/UI/AppIcon.hpp"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QStandardPaths>

namespace quorvel {

namespace {

// Without a desktop icon theme (bare X sessions, the offscreen platform) the theme lookup finds
// nothing; look where desktops install application icons, largest first.
QIcon iconFromFolders(const QString& name) {
    QStringList roots = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    roots.append(QStringLiteral("/usr/share"));
    QStringList themes{QStringLiteral("hicolor")};
    if (!QIcon::themeName().isEmpty() && QIcon::themeName() != themes.front()) themes.prepend(QIcon::themeName());
    for (const QString& root : roots) {
        for (const QString& theme : themes) {
            for (const char* size : {"256x256", "128x128", "96x96", "64x64", "48x48", "32x32", "24x24"}) {
                // Every context folder of the size: apps, and the legacy names some themes keep
                // (utilities-terminal, accessories-text-editor).
                const QDir folder(QStringLiteral("%1/icons/%2/%3").arg(root, theme, QLatin1String(size)));
                for (const QString& context : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                    const QString path = folder.filePath(context + QLatin1Char('/') + name + QStringLiteral(".png"));
                    if (QFileInfo::exists(path)) return QIcon(path);
                }
            }
        }
        const QString pixmap = QStringLiteral("%1/pixmaps/%2.png").arg(root, name);
        if (QFileInfo::exists(pixmap)) return QIcon(pixmap);
    }
    return {};
}

// Without a platform theme (bare X sessions, the offscreen platform) Qt looks only into hicolor,
// where most application icons are missing; use an installed desktop theme as GNOME would.
void chooseIconThemeOnce() {
    static const bool chosen = [] {
        QStringList roots = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
        roots.append(QStringLiteral("/usr/share"));
        if (QIcon::themeSearchPaths().isEmpty()) {
            QStringList paths;
            for (const QString& root : roots) paths.append(root + QStringLiteral("/icons"));
            QIcon::setThemeSearchPaths(paths);
        }
        if (!QIcon::themeName().isEmpty() && QIcon::themeName() != QLatin1String("hicolor")) return true;
        for (const char* theme : {"Adwaita", "breeze", "Papirus", "Yaru"}) {
            for (const QString& root : roots) {
                if (QFileInfo::exists(QStringLiteral("%1/icons/%2/index.theme").arg(root, QLatin1String(theme)))) {
                    QIcon::setThemeName(QLatin1String(theme));
                    return true;
                }
            }
        }
        return false;
    }();
    (void)chosen;
}

} // namespace

AppIcon::AppIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void AppIcon::setSource(const QString& source) {
    if (source == source_) return;
    source_ = source;
    icon_ = QIcon();
    if (QFileInfo(source).isAbsolute()) {
        if (QFileInfo::exists(source)) icon_ = QIcon(source);
    } else if (!source.isEmpty()) {
        chooseIconThemeOnce();
        icon_ = QIcon::fromTheme(source);
        // A theme entry that draws nothing (an SVG without the SVG plugin) counts as missing.
        if (icon_.isNull() || icon_.pixmap(32, 32).isNull()) icon_ = iconFromFolders(source);
    }
    // A file that loads nothing counts as missing.
    if (!icon_.isNull() && icon_.availableSizes().isEmpty() && icon_.pixmap(32, 32).isNull()) icon_ = QIcon();
    emit sourceChanged();
    update();
}

void AppIcon::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    emit nameChanged();
    update();
}

void AppIcon::setTint(const QColor& tint) {
    if (tint == tint_) return;
    tint_ = tint;
    emit tintChanged();
    update();
}

void AppIcon::paint(QPainter* painter) {
    const QRectF box = boundingRect();
    if (!icon_.isNull()) {
        const qreal scale = window() ? window()->devicePixelRatio() : 1.0;
        const QSize size = (box.size() * scale).toSize();
        QPixmap pixmap = icon_.pixmap(size);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawPixmap(box, pixmap, QRectF(QPointF(0, 0), pixmap.size()));
        return;
    }
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(box.adjusted(1, 1, -1, -1), box.width() * 0.22, box.height() * 0.22);
    painter->fillPath(tile, tint_);
    QFont font = painter->font();
    font.setBold(true);
    font.setPixelSize(qMax(1, int(box.height() * 0.5)));
    painter->setFont(font);
    painter->setPen(Qt::white);
    const QString letter = name_.trimmed().left(1).toUpper();
    painter->drawText(box, Qt::AlignCenter, letter.isEmpty() ? QStringLiteral("?") : letter);
}

} // namespace quorvel
