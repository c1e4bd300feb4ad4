import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The panel's filled buttons: `PrimaryProxyButtonStyle` (style "primary", the start/stop button)
// and `SecondaryProxyButtonStyle` (style "secondary", tinted).
AbstractButton {
    id: control

    property string buttonStyle: "secondary"
    property bool isRunning: false
    property color tint: AppColors.accent
    property color tintMuted: AppColors.accentMuted
    property string systemName
    property string subtitle
    property bool busy: false
    property font titleFont: AppFont.bodyMedium
    property int minimumHeight: 36

    readonly property bool primary: buttonStyle === "primary"
    readonly property color foreground: !enabled ? AppColors.textSecondary
                                      : primary ? (isRunning ? AppColors.error : "white")
                                      : tint
    readonly property color fill: !enabled ? AppColors.surfaceRaised
                                : primary ? (isRunning ? AppColors.withOpacity(AppColors.error, 0.12) : AppColors.accent)
                                : tintMuted

    focusPolicy: Qt.StrongFocus
    implicitHeight: Math.max(minimumHeight, content.implicitHeight + 16)
    implicitWidth: content.implicitWidth + 28
    Accessible.name: text
    Accessible.role: Accessible.Button
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Item {
        implicitWidth: content.implicitWidth
        implicitHeight: content.implicitHeight
        scale: control.down ? 0.98 : 1
        Behavior on scale { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }

        RowLayout {
            id: content
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: 8

            BusyIndicator {
                visible: control.busy
                running: control.busy
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
            }
            SymbolIcon {
                visible: !control.busy && control.systemName !== ""
                name: control.systemName
                color: control.foreground
                size: control.subtitle !== "" ? 20 : 16
                weight: 2.2
            }
            ColumnLayout {
                spacing: 0
                Layout.fillWidth: true
                Label {
                    text: control.text
                    font: control.titleFont
                    color: control.foreground
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    horizontalAlignment: control.subtitle !== "" ? Text.AlignLeft : Text.AlignHCenter
                }
                Label {
                    visible: control.subtitle !== ""
                    text: control.subtitle
                    font: AppFont.caption
                    color: AppColors.textSecondary
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }
        }
    }

    background: Rectangle {
        radius: control.primary ? 14 : 12
        color: control.fill
        // On the dark background the muted tint alone reads as a disabled button; an outline in
        // the tint marks it as live.
        border.width: !control.primary && control.enabled && AppColors.isDark ? 1 : 0
        border.color: AppColors.withOpacity(control.tint, 0.55)
        scale: control.down ? 0.98 : 1
        Behavior on scale { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        FocusRing { control: control; cornerRadius: parent.radius }
    }
}
