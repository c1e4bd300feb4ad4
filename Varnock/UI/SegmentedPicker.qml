import QtQuick
import QtQuick.Controls

// A capsule of mutually exclusive options ({value, title}); the chosen one filled in the accent.
Rectangle {
    id: picker
    property var options: []
    property string value: ""
    signal edited(string value)

    implicitWidth: row.implicitWidth + 4
    implicitHeight: row.implicitHeight + 4
    radius: height / 2
    color: AppColors.surface
    border.width: 1
    border.color: AppColors.divider
    Accessible.role: Accessible.Grouping

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 0
        Repeater {
            model: picker.options
            delegate: AbstractButton {
                id: option
                required property var modelData
                readonly property bool selected: picker.value === modelData.value
                objectName: "option_" + (modelData.value === "" ? "all" : modelData.value)
                focusPolicy: Qt.StrongFocus
                implicitWidth: optionLabel.implicitWidth + 16
                implicitHeight: optionLabel.implicitHeight + 8
                Accessible.name: modelData.title
                Accessible.role: Accessible.RadioButton
                Accessible.checkable: true
                Accessible.checked: selected
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: if (!selected) picker.edited(modelData.value)
                contentItem: Label {
                    id: optionLabel
                    text: option.modelData.title
                    font.family: AppFont.defaultFamily
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: option.selected ? "white" : AppColors.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: height / 2
                    color: option.selected ? AppColors.accent : "transparent"
                    FocusRing { control: option; cornerRadius: parent.radius }
                }
            }
        }
    }
}
