import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A forwarding group: name, switch, its entries and the import window.
RuleCard {
    id: card
    // The row's model and the panel that shows it.
    required property var rule
    required property var panel
    readonly property var group: rule
    readonly property var viewModel: panel.viewModel.ruleLists
    signal deleteRequested()
    signal importRequested()

    objectName: "forwardRuleGroupRow"
    onImportRequested: panel.openImportWindow(group.id)
    dimmed: !group.isEnabled
    Accessible.name: "转发规则组 " + (group.name || "")

    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        HeaderRuleInput {
            objectName: "groupName"
            title: "规则组名称"
            placeholder: "例如 本地调试"
            text: card.group.name
            onEdited: (text) => card.group.name = text
        }
        HeaderEnabledToggle {
            objectName: "enabledToggle"
            isOn: card.group.isEnabled
            Layout.alignment: Qt.AlignBottom
            Layout.bottomMargin: 4
            onFlipped: (isOn) => card.group.isEnabled = isOn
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
        spacing: 4
        Layout.fillWidth: true
        SelectableText {
            text: "转发规则"
            font: AppFont.bodyMedium
            color: AppColors.textPrimary
        }
        Item { Layout.fillWidth: true }
        HeaderInlineButton {
            objectName: "importButton"
            systemName: "square.and.arrow.down"
            text: "导入"
            accessibilityLabel: "导入 whistle 转发规则"
            onClicked: card.importRequested()
        }
        HeaderInlineButton {
            objectName: "addEntryButton"
            systemName: "plus"
            text: "添加规则"
            accessibilityLabel: "添加转发规则"
            onClicked: card.viewModel.addForwardRuleEntry(card.group.id)
        }
    }

    Rectangle {
        visible: entries.count === 0
        Layout.fillWidth: true
        implicitHeight: hint.implicitHeight + 20
        radius: 8
        color: AppColors.surfaceRaised
        SelectableText {
            id: hint
            anchors.fill: parent
            anchors.margins: 10
            text: "还没有转发规则，点击「添加规则」开始配置。"
            font: AppFont.caption
            color: AppColors.textSecondary
            wrapMode: TextEdit.Wrap
        }
    }

    Repeater {
        id: entries
        model: card.group.rules
        delegate: ForwardRuleEntryRow {
            required property var model
            objectName: "forwardRuleEntryRow"
            rule: model
            onDeleteRequested: card.viewModel.deleteForwardRuleEntry(card.group.id, model.id)
        }
    }
}
