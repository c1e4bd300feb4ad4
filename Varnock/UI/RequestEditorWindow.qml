import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// "编辑后重发" and "新建请求": one editor for a logged request changed before it is sent again,
// and for a request composed from nothing. Sends through the workbench view model.
Window {
    id: window

    property var workbench: null
    // The editor's fields (WorkbenchViewModel.draft): replayOf, method, url, headers, body, bodyCut, app.
    property var draft: ({})
    property alias content: content

    function present(fields) {
        draft = fields
        methodField.text = fields.method || "GET"
        urlField.text = fields.url || ""
        headersArea.editor.text = fields.headers || ""
        bodyArea.editor.text = fields.body || ""
        appField.text = fields.app || "quorvelctl"
        if (!visible) {
            x = Screen.virtualX + (Screen.width - width) / 2
            y = Screen.virtualY + (Screen.height - height) / 2
        }
        show()
        raise()
        requestActivate()
    }
    function fields() {
        return { replayOf: draft.replayOf || 0, method: methodField.text, url: urlField.text,
                 headers: headersArea.editor.text, body: bodyArea.editor.text, app: appField.text }
    }

    title: draft.replayOf ? "编辑后重发 #" + draft.replayOf : "新建请求"
    width: 720
    height: 600
    minimumWidth: 560
    minimumHeight: 460
    color: AppColors.background
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowCloseButtonHint | Qt.WindowMinimizeButtonHint

    Connections {
        target: window.workbench
        function onSent(id) { if (window.visible) window.close() }
    }

    ColumnLayout {
        id: content
        objectName: "requestEditor"
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            PlainTextField {
                id: methodField
                objectName: "editorMethod"
                placeholderText: "GET"
                Layout.preferredWidth: 100
            }
            PlainTextField {
                id: urlField
                objectName: "editorURL"
                placeholderText: "https://api.example.com/v1/items"
                Layout.fillWidth: true
            }
        }
        Label {
            text: "请求头（每行一个 \"名称: 值\"）"
            font: AppFont.caption
            color: AppColors.textSecondary
        }
        HeaderRuleTextArea {
            id: headersArea
            objectName: "editorHeaders"
            placeholder: "Accept: application/json"
            minimumHeight: 120
            maximumHeight: 180
        }
        Label {
            text: "请求体"
            font: AppFont.caption
            color: AppColors.textSecondary
        }
        HeaderRuleTextArea {
            id: bodyArea
            objectName: "editorBody"
            placeholder: "{\"key\": \"value\"}"
            minimumHeight: 120
            maximumHeight: 220
        }
        Label {
            visible: !!window.draft.bodyCut
            text: "记录只保留了请求体的前 1 MiB：原样重发不可行，请在上面给出完整的请求体。"
            font: AppFont.caption
            color: AppColors.warning
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Label {
                text: "计为 App"
                font: AppFont.caption
                color: AppColors.textSecondary
            }
            PlainTextField {
                id: appField
                objectName: "editorApp"
                placeholderText: "quorvelctl"
                Layout.preferredWidth: 160
            }
            Label {
                objectName: "editorMessage"
                text: window.workbench ? window.workbench.message : ""
                font: AppFont.caption
                color: AppColors.textSecondary
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            ProxyButton {
                objectName: "editorSendButton"
                text: "发送"
                systemName: "square.and.arrow.up"
                buttonStyle: "primary"
                minimumHeight: 32
                busy: !!window.workbench && window.workbench.busy
                enabled: !!window.workbench && !window.workbench.busy && urlField.text !== ""
                onClicked: window.workbench.send(window.fields())
            }
        }
    }
}
