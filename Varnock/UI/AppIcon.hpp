#pragma once

// An installed application's icon, from its desktop entry's Icon= (a theme name or a path).
// Where neither the theme nor the file has it, a tile with the name's first letter stands in,
// so the list never shows an empty square.

#include <QIcon>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace quorvel {

class AppIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    /// Icon= as written in the desktop entry.
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    /// The name whose first letter the stand-in shows.
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    /// Tile colour of the stand-in.
    Q_PROPERTY(QColor tint READ tint WRITE setTint NOTIFY tintChanged)
    /// Whether a real icon was found.
    Q_PROPERTY(bool hasIcon READ hasIcon NOTIFY sourceChanged)
public:
    explicit AppIcon(QQuickItem* parent = nullptr);

    QString source() const { return source_; }
    void setSource(const QString& source);
    QString name() const { return name_; }
    void setName(const QString& name);
    QColor tint() const { return tint_; }
    void setTint(const QColor& tint);
    bool hasIcon() const { return !icon_.isNull(); }

    void paint(QPainter* painter) override;

signals:
    void sourceChanged();
    void nameChanged();
    void tintChanged();

private:
    QString source_;
    QString name_;
    QColor tint_{0xD7, 0x60, 0x3F};
    QIcon icon_;
};

} // namespace quorvel
