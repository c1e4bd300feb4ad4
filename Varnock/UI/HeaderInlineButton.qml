import QtQuick
import QtQuick.Controls

// A plain symbol-and-title button; accent while hovered.
AbstractButton {
    id: control
    property string systemName
    property string accessibilityLabel: text
    readonly property color tone: hovered || visualFocus ? AppColors.accent : AppColors.textSecondary

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.name: accessibilityLabel
    Accessible.role: Accessible.Button
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    implicitWidth: row.implicitWidth + 8
    implicitHeight: Math.max(24, row.implicitHeight + 6)

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            SymbolIcon {
                name: control.systemName
                size: 16
                weight: 2.4
                color: control.tone
                anchors.verticalCenter: parent.verticalCenter
                Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutQuad } }
            }
            Label {
                text: control.text
                font: AppFont.caption
                color: control.tone
                anchors.verticalCenter: parent.verticalCenter
                Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutQuad } }
            }
        }
    }
    opacity: enabled ? 1 : 0.45
    background: Item { FocusRing { control: control } }
}
