import QtQuick
import QtQuick.Controls

// On/off check circle of a rule.
AbstractButton {
    id: control
    property bool isOn: false
    signal flipped(bool isOn)

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    implicitWidth: 24
    implicitHeight: 24
    Accessible.name: "开启头规则"
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: isOn
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    onClicked: flipped(!isOn)

    contentItem: Item {
        SymbolIcon {
            anchors.centerIn: parent
            name: control.isOn ? "checkmark.circle.fill" : "circle"
            size: 16
            color: control.isOn ? AppColors.success
                 : (control.hovered ? AppColors.accent : AppColors.textSecondary)
            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
    }
    background: Item { FocusRing { control: control } }
}
