pragma Singleton
import QtQuick
import Varnock.UI

// The panel's colours; the dark values apply while the application palette is dark (the shell
// switches it with the desktop's colour scheme).
QtObject {
    id: colors

    property SystemPalette systemPalette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool isDark: systemPalette.window.hslLightness < 0.5

    function dynamic(light, dark) {
        return PanelSupport.parseColor(colors.isDark && dark !== undefined ? dark : light)
    }
    function withOpacity(color, opacity) {
        return Qt.rgba(color.r, color.g, color.b, opacity)
    }

    readonly property color accent: dynamic("D7603F")
    readonly property color accentMuted: dynamic("F7E8E1", "3B251F")
    readonly property color background: dynamic("FAF8F4", "1D1C1A")
    readonly property color surface: dynamic("FFFFFF", "2A2927")
    readonly property color surfaceRaised: dynamic("F2EEE8", "33312E")
    readonly property color textPrimary: dynamic("1D1B18", "F4F0EA")
    readonly property color textSecondary: dynamic("6D6760", "A29B93")
    readonly property color divider: dynamic("E6DED5", "42403C")
    readonly property color success: dynamic("2E9F63")
    readonly property color error: dynamic("D4472F")
    // Partial successes (an import that skipped lines); readable on both backgrounds.
    readonly property color warning: dynamic("A86A00", "E0A43A")
}
