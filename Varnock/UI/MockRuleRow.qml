import QtQuick
import QtQuick.Layouts

RuleCard {
    id: card
    // The row's model and the panel that shows it.
    required property var rule
    required property var panel
    signal deleteRequested()
    signal openFullScreen()

    objectName: "mockRuleRow"
    onOpenFullScreen: panel.openResponseWindow(rule.id)
    dimmed: !rule.isEnabled
    spacing: 4

    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        HeaderRuleInput {
            objectName: "urlContains"
            title: "URL 匹配规则"
            placeholder: "例如 api.example.com 或 /graphql"
            text: card.rule.urlContains
            Layout.preferredWidth: 300
            onEdited: (text) => card.rule.urlContains = text
        }
        HeaderRuleInput {
            objectName: "methods"
            title: "请求方法（可选）"
            placeholder: "GET, POST"
            text: card.rule.methods
            Layout.preferredWidth: 200
            onEdited: (text) => card.rule.methods = text
        }
        HeaderRuleInput {
            objectName: "statusCode"
            title: "状态码"
            placeholder: "200"
            text: card.rule.statusCodeText
            Layout.fillWidth: false
            Layout.preferredWidth: 82
            onEdited: (text) => card.rule.statusCodeText = text
        }
        HeaderEnabledToggle {
            objectName: "enabledToggle"
            isOn: card.rule.isEnabled
            Layout.alignment: Qt.AlignBottom
            Layout.bottomMargin: 4
            onFlipped: (isOn) => card.rule.isEnabled = isOn
        }
        HeaderIconButton {
            objectName: "deleteButton"
            systemName: "trash"
            accessibilityLabel: "删除"
            destructive: true
            Layout.alignment: Qt.AlignBottom
            Layout.bottomMargin: 4
            onClicked: card.deleteRequested()
        }
    }
    MockResponseBodyField {
        objectName: "bodyField"
        responseBody: card.rule.responseBody
        onEdited: (text) => card.rule.responseBody = text
        onOpenFullScreen: card.openFullScreen()
    }
}
