import QtQuick
import QtQuick.Layouts

// One local file rule, laid out as a forwarding row: the match text and the path on the first
// line (with the file and folder pickers), the optional methods and exclude texts below.
RuleCard {
    id: card
    // The row's model and the panel that shows it.
    required property var rule
    required property var panel
    signal deleteRequested()

    objectName: "localFileRuleRow"
    dimmed: !rule.isEnabled
    spacing: 8

    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        HeaderRuleInput {
            objectName: "urlContains"
            title: "匹配地址"
            placeholder: "请求 URL 包含这段文本时用本地文件回答"
            text: card.rule.urlContains
            onEdited: (text) => card.rule.urlContains = text
        }
        HeaderRuleInput {
            objectName: "path"
            title: "本地文件或文件夹"
            placeholder: "绝对路径，例如 /home/me/build"
            text: card.rule.path
            onEdited: (text) => card.rule.path = text
        }
        HeaderIconButton {
            objectName: "chooseFile"
            systemName: "doc"
            accessibilityLabel: "选择文件"
            Layout.alignment: Qt.AlignBottom
            Layout.bottomMargin: 4
            onClicked: {
                const chosen = card.panel.viewModel.ruleLists.chooseFile(card.rule.path)
                if (chosen.length > 0) card.rule.path = chosen
            }
        }
        HeaderIconButton {
            objectName: "chooseFolder"
            systemName: "folder"
            accessibilityLabel: "选择文件夹"
            Layout.alignment: Qt.AlignBottom
            Layout.bottomMargin: 4
            onClicked: {
                const chosen = card.panel.viewModel.ruleLists.chooseFolder(card.rule.path)
                if (chosen.length > 0) card.rule.path = chosen
            }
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
    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        Layout.rightMargin: 32 * 4 + 8 * 3
        HeaderRuleInput {
            objectName: "methods"
            title: "请求方法（可选）"
            placeholder: "GET, HEAD"
            text: card.rule.methods
            onEdited: (text) => card.rule.methods = text
        }
        HeaderRuleInput {
            objectName: "excludeFilter"
            title: "排除地址（可选，多个用逗号分隔）"
            placeholder: "例如 /static/api"
            text: card.rule.excludeFilter
            onEdited: (text) => card.rule.excludeFilter = text
        }
    }
}
