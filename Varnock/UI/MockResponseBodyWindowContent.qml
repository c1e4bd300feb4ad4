import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The mock body at full size, edited live on the same rule as its row.
Rectangle {
    id: content
    property var viewModel
    property string ruleId
    property alias editor: editor

    implicitWidth: 720
    implicitHeight: 520
    color: AppColors.background

    RuleRecord {
        id: record
        model: content.viewModel ? content.viewModel.ruleLists.rules("mock") : null
        ruleId: content.ruleId
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        SelectableText {
            text: "MOCK 返回值"
            font: AppFont.heading
            color: AppColors.textPrimary
        }
        SelectableText {
            text: "内容会实时同步到当前 MOCK 规则。"
            font: AppFont.caption
            color: AppColors.textSecondary
            wrapMode: TextEdit.Wrap
            Layout.fillWidth: true
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            TextArea {
                id: editor
                objectName: "responseEditor"
                text: (record.revision, record.field("responseBody"))
                font: AppFont.mono
                color: AppColors.textPrimary
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                focus: true
                Accessible.name: "MOCK 返回值"
                onTextChanged: if (text !== record.field("responseBody")) record.setField("responseBody", text)
                background: Rectangle {
                    radius: 8
                    color: AppColors.surface
                    border.width: 1
                    border.color: editor.activeFocus ? AppColors.accent : AppColors.divider
                }
            }
        }
    }
}
