import QtQuick
import QtQuick.Layouts

RuleCard {
    id: card
    // The row's model and the panel that shows it.
    required property var rule
    required property var panel
    signal deleteRequested()

    objectName: "corsRuleRow"
    dimmed: !rule.isEnabled
    padding: 8

    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        HeaderRuleInput {
            objectName: "urlContains"
            title: "URL 匹配规则"
            placeholder: "例如 api.example.com 或 /graphql"
            text: card.rule.urlContains
            onEdited: (text) => card.rule.urlContains = text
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
}
