import QtQuick
import QtQuick.Controls

// A 24 × 24 symbol button; destructive ones turn red while hovered.
AbstractButton {
    id: control
    property string systemName
    property string accessibilityLabel
    property bool destructive: false

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    implicitWidth: 24
    implicitHeight: 24
    Accessible.name: accessibilityLabel
    Accessible.role: Accessible.Button
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    ToolTip.visible: hovered && accessibilityLabel !== ""
    ToolTip.text: accessibilityLabel
    ToolTip.delay: 600

    contentItem: Item {
        SymbolIcon {
            anchors.centerIn: parent
            name: control.systemName
            size: 14
            weight: 2.4
            color: control.hovered || control.visualFocus
                   ? (control.destructive ? AppColors.error : AppColors.accent)
                   : AppColors.textSecondary
            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
    }
    background: Item { FocusRing { control: control } }
}
