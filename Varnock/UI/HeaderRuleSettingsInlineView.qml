import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The match conditions of a header rule, opened from its row.
ColumnLayout {
    id: settings
    property var header
    property var viewModel
    signal done()

    spacing: 10
    Layout.fillWidth: true

    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: AppColors.divider }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        SelectableText {
            text: "规则配置"
            font: AppFont.bodyMedium
            color: AppColors.textPrimary
        }
        Item { Layout.fillWidth: true }
        HeaderInlineButton {
            objectName: "clearRulesButton"
            text: "清空规则"
            onClicked: settings.viewModel.clearHeaderRuleConditions(settings.header.id)
        }
        ProxyButton {
            objectName: "doneButton"
            text: "完成"
            minimumHeight: 28
            titleFont: AppFont.caption
            onClicked: settings.done()
        }
    }
    SelectableText {
        text: "URL 留空时对所有请求生效；填写的条件会同时生效。Request 阶段注入请求头，Response 阶段注入响应头。"
        font: AppFont.caption
        color: AppColors.textSecondary
        wrapMode: TextEdit.Wrap
        Layout.fillWidth: true
    }
    RuleInputField {
        objectName: "urlContains"
        title: "请求 URL"
        subtitle: "留空匹配所有 HTTP 和 HTTPS 请求；填写时按 URL 包含文本匹配，例如 api.example.com 或 /graphql。"
        icon: "link"
        placeholder: "留空 = 所有请求"
        text: settings.header.urlContains
        onEdited: (text) => settings.header.urlContains = text
    }
    RuleInputField {
        objectName: "methods"
        title: "请求方法"
        subtitle: "多个方法用逗号或空格分隔。"
        icon: "arrow.up.right.circle"
        placeholder: "GET, POST"
        text: settings.header.methods
        onEdited: (text) => settings.header.methods = text
    }
}
