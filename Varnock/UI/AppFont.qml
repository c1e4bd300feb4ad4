pragma Singleton
import QtQuick

// The panel's type scale on the desktop's serif, default and monospaced families.
QtObject {
    readonly property string serifFamily: "serif"
    readonly property string defaultFamily: Qt.application.font.family
    readonly property string monoFamily: "monospace"

    readonly property font display: Qt.font({ family: serifFamily, pixelSize: 24, weight: Font.Bold })
    readonly property font heading: Qt.font({ family: defaultFamily, pixelSize: 15, weight: Font.DemiBold })
    readonly property font body: Qt.font({ family: defaultFamily, pixelSize: 13, weight: Font.Normal })
    readonly property font bodyMedium: Qt.font({ family: defaultFamily, pixelSize: 13, weight: Font.Medium })
    readonly property font caption: Qt.font({ family: defaultFamily, pixelSize: 11, weight: Font.Normal })
    readonly property font mono: Qt.font({ family: monoFamily, pixelSize: 12, weight: Font.Normal, styleHint: Font.Monospace })
}
