import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: field
    property string responseBody
    signal edited(string text)
    signal openFullScreen()

    spacing: 4
    Layout.fillWidth: true

    RowLayout {
        Layout.fillWidth: true
        SelectableText {
            text: "返回值"
            font: AppFont.caption
            color: AppColors.textSecondary
        }
        Item { Layout.fillWidth: true }
        HeaderIconButton {
            objectName: "fullScreenButton"
            systemName: "arrow.up.left.and.arrow.down.right"
            accessibilityLabel: "全屏查看 MOCK 返回值"
            onClicked: field.openFullScreen()
        }
    }
    HeaderRuleTextArea {
        objectName: "responseBody"
        accessibleName: "返回值"
        minimumHeight: 62
        maximumHeight: 62
        text: field.responseBody
        onEdited: (text) => field.edited(text)
    }
}
