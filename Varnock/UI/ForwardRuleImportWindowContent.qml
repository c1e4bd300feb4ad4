import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Pasted whistle rule lines → entries of one forwarding group.
Rectangle {
    id: content
    property var viewModel
    property string groupId
    property alias importText: editor.text
    property string errorText
    // Some lines were imported: the report is a warning, not a failure.
    property bool isPartialSuccess: false
    signal close()

    function importRules() {
        const report = viewModel.ruleLists.importForwardRules(groupId, importText)
        if (report.clearText)
            importText = ""
        errorText = report.errorText
        isPartialSuccess = report.importedCount > 0
        if (report.shouldClose) {
            errorText = ""
            close()
        }
    }

    implicitWidth: 720
    implicitHeight: 520
    color: AppColors.background

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        SelectableText {
            text: "导入转发规则"
            font: AppFont.heading
            color: AppColors.textPrimary
        }
        SelectableText {
            text: "粘贴 whistle 规则，目前仅提取匹配地址、转发到、请求方法和排除地址。"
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
                objectName: "importEditor"
                font.family: AppFont.mono.family
                font.pixelSize: AppFont.mono.pixelSize
                font.italic: text.length === 0
                color: AppColors.textPrimary
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                focus: true
                placeholderText: "示例：\napi.example.com http://127.0.0.1:3000\napi.example.com http://127.0.0.1:3000 method://GET,POST\nstatic.example.com https://static.example.net excludeFilter://remoteEntry.js"
                placeholderTextColor: AppColors.withOpacity(AppColors.textSecondary, 0.6)
                Accessible.name: "whistle 规则"
                // The report speaks of the text it was made for; new text makes it stale.
                onTextChanged: content.errorText = ""
                Keys.onTabPressed: (event) => { nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason) }
                background: Rectangle {
                    radius: 8
                    color: AppColors.surface
                    border.width: 1
                    border.color: editor.activeFocus ? AppColors.accent : AppColors.divider
                }
            }
        }
        SelectableText {
            objectName: "importError"
            visible: content.errorText !== ""
            text: content.errorText
            font: AppFont.caption
            color: content.isPartialSuccess ? AppColors.warning : AppColors.error
            wrapMode: TextEdit.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            ProxyButton {
                objectName: "cancelButton"
                text: "取消"
                tint: AppColors.textSecondary
                tintMuted: AppColors.surfaceRaised
                minimumHeight: 32
                implicitWidth: 88
                onClicked: content.close()
            }
            ProxyButton {
                objectName: "importConfirmButton"
                text: "导入"
                minimumHeight: 32
                implicitWidth: 88
                onClicked: content.importRules()
            }
        }
    }
}
