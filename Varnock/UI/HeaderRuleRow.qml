import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A header rule: stage, switch, header lines and the inline settings.
RuleCard {
    id: card
    // The row's model and the panel that shows it.
    required property var rule
    required property var panel
    readonly property var header: rule
    readonly property var viewModel: panel.viewModel.ruleLists
    readonly property bool isExpanded: panel.editingHeaderID !== "" && panel.editingHeaderID === header.id
    signal settingsRequested()
    signal deleteRequested()
    signal done()

    objectName: "headerRuleRow"
    onSettingsRequested: panel.toggleHeaderSettings(header.id)
    onDone: panel.editingHeaderID = ""
    dimmed: !header.isEnabled
    spacing: 4

    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        SelectableText {
            text: "请求/返回头"
            font: AppFont.caption
            color: AppColors.textSecondary
        }
        Item { Layout.fillWidth: true }
        HeaderStagePicker {
            objectName: "stagePicker"
            stage: card.header.stage
            onStageEdited: (stage) => card.header.stage = stage
        }
        HeaderEnabledToggle {
            objectName: "enabledToggle"
            isOn: card.header.isEnabled
            onFlipped: (isOn) => card.header.isEnabled = isOn
        }
        HeaderIconButton {
            objectName: "settingsButton"
            systemName: "slider.horizontal.3"
            accessibilityLabel: "配置规则"
            onClicked: card.settingsRequested()
        }
        HeaderIconButton {
            objectName: "deleteButton"
            systemName: "trash"
            accessibilityLabel: "删除"
            destructive: true
            onClicked: card.deleteRequested()
        }
    }
    HeaderRuleTextArea {
        objectName: "headersText"
        placeholder: "X-Trace-Id: abc123\nX-Debug-Mode: local"
        accessibleName: "请求/返回头"
        text: card.header.headersText
        onEdited: (text) => card.header.headersText = text
    }
    RowLayout {
        visible: card.header.summary !== ""
        spacing: 4
        Layout.fillWidth: true
        SymbolIcon {
            name: "line.3.horizontal.decrease.circle"
            size: 13
            color: AppColors.textSecondary
        }
        Label {
            objectName: "summary"
            text: card.header.summary
            font: AppFont.caption
            color: AppColors.textSecondary
            elide: Text.ElideRight
            maximumLineCount: 1
            Layout.fillWidth: true
        }
    }
    HeaderRuleSettingsInlineView {
        objectName: "settings"
        visible: card.isExpanded
        header: card.header
        viewModel: card.viewModel
        onDone: card.done()
        opacity: card.isExpanded ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 160; easing.type: Easing.InOutQuad } }
    }
}
