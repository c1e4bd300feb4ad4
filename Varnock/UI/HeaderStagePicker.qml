import QtQuick
import QtQuick.Controls

// Request / response stage of a header rule.
Rectangle {
    id: picker
    property string stage: "request"
    signal stageEdited(string stage)

    implicitWidth: row.implicitWidth + 4
    implicitHeight: row.implicitHeight + 4
    radius: height / 2
    color: AppColors.surface
    border.width: 1
    border.color: AppColors.divider

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 0
        Repeater {
            model: [{ value: "request", title: "请求", label: "Request" },
                    { value: "response", title: "返回", label: "Response" }]
            delegate: AbstractButton {
                id: option
                required property var modelData
                readonly property bool selected: picker.stage === modelData.value
                objectName: "stage_" + modelData.value
                focusPolicy: Qt.StrongFocus
                implicitWidth: optionLabel.implicitWidth + 16
                implicitHeight: optionLabel.implicitHeight + 8
                Accessible.name: modelData.label
                Accessible.role: Accessible.RadioButton
                Accessible.checkable: true
                Accessible.checked: selected
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: if (!selected) picker.stageEdited(modelData.value)
                contentItem: Label {
                    id: optionLabel
                    text: option.modelData.title
                    font.family: AppFont.defaultFamily
                    font.pixelSize: 10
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
