import QtQuick
import QtQuick.Layouts

// One forwarding entry of a group; edits write that entry only.
ColumnLayout {
    id: row
    property var rule
    signal deleteRequested()

    spacing: 8
    Layout.fillWidth: true

    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        HeaderRuleInput {
            objectName: "matchText"
            title: "匹配地址"
            placeholder: "请求 URL 包含这段文本时转发"
            text: row.rule.matchText
            onEdited: (text) => row.rule.matchText = text
        }
        HeaderRuleInput {
            objectName: "targetURL"
            title: "转发到"
            placeholder: "完整 http/https 目标地址"
            text: row.rule.targetURL
            onEdited: (text) => row.rule.targetURL = text
        }
        HeaderIconButton {
            objectName: "deleteEntry"
            systemName: "trash"
            accessibilityLabel: "删除规则"
            destructive: true
            Layout.alignment: Qt.AlignBottom
            Layout.bottomMargin: 4
            onClicked: row.deleteRequested()
        }
    }
    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        Layout.rightMargin: 32
        HeaderRuleInput {
            objectName: "methods"
            title: "请求方法（可选）"
            placeholder: "GET, POST"
            text: row.rule.methods
            onEdited: (text) => row.rule.methods = text
        }
        HeaderRuleInput {
            objectName: "excludeFilter"
            title: "排除地址（可选，多个用逗号分隔）"
            placeholder: "例如 /publisher/remoteEntry.js"
            text: row.rule.excludeFilter
            onEdited: (text) => row.rule.excludeFilter = text
        }
    }
}
