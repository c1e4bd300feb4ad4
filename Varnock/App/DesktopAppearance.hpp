#pragma once

#include <QObject>

namespace quorvel {

/// Follows the desktop's light/dark preference (GNOME's `color-scheme`): sets the application
/// palette to match at start and whenever the setting changes. Without the setting, the style's
/// own palette stays.
class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    explicit DesktopAppearance(QObject* parent = nullptr);
    ~DesktopAppearance() override;

    /// Whether the dark palette is in use.
    bool isDark() const { return isDark_; }
    /// The palette the panel uses for a scheme.
    static void applyPalette(bool dark);

signals:
    void schemeChanged(bool isDark);

private:
    void refresh();

    struct State;
    State* state_ = nullptr;
    bool isDark_ = false;
};

} // namespace quorvel
