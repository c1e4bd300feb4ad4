import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnock.UI

// The exchanges breakpoints hold, at the top of the traffic window: a list with a badge, and the
// selected one in an editor (request: method, URL; response: status; headers as lines; body)
// with its three actions. Shortcuts: Ctrl+Return continues with the edits, Ctrl+Shift+Return
// continues unchanged, Ctrl+Shift+X aborts.
Rectangle {
    id: root

    // The controller's BreakpointsViewModel.
    required property var breakpoints
    // The held exchange in the editor (BreakpointsViewModel.detail), {} when none.
    property var detail: ({})
    property var selectedId: undefined
    property string message: ""
    // The clock the countdowns read.
    property double now: Date.now()

    readonly property bool isRequest: detail.stage === "request"
    readonly property bool bodyEdited: detail.bodyEditable === true && bodyEditor.editor.text !== detail.body
    readonly property bool looksJson: /json/i.test(headersEditor.editor.text.match(/^content-type:.*$/im) || "")
                                      || /^\s*[\[{]/.test(bodyEditor.editor.text)
    readonly property string jsonNote: detail.bodyEditable === true && looksJson
                                       ? root.breakpoints.jsonProblem(bodyEditor.editor.text) : ""

    objectName: "pausedExchanges"
    visible: root.breakpoints.count > 0
    color: AppColors.surface
    border.color: AppColors.accent
    radius: 8
    implicitHeight: column.implicitHeight + 16

    function show(id) {
        root.selectedId = id
        root.detail = id === undefined ? ({}) : root.breakpoints.detail(id)
        root.message = ""
        if (root.detail.id === undefined) return
        methodField.text = root.detail.method
        urlField.text = root.detail.url
        statusField.text = root.detail.status > 0 ? String(root.detail.status) : ""
        headersEditor.editor.text = root.detail.headers
        bodyEditor.editor.text = root.detail.body
    }
    // The list changed: keep the exchange in the editor while it is held, else take the first.
    function follow() {
        const list = root.breakpoints.paused
        for (let i = 0; i < list.length; ++i)
            if (list[i].id === root.selectedId) {
                // A body still arriving: show what came, unless the user is editing.
                if (!root.detail.bodyComplete && !root.detail.bodyTooLarge) {
                    const next = root.breakpoints.detail(root.selectedId)
                    if (next.bodyComplete || next.bodyTooLarge || next.bodySize !== root.detail.bodySize) {
                        root.detail = next
                        bodyEditor.editor.text = next.body
                    }
                }
                return
            }
        root.show(list.length > 0 ? list[0].id : undefined)
    }
    function done(problem) { root.message = problem }
    function continueEdited() {
        if (root.detail.id === undefined) return
        const edits = { headers: headersEditor.editor.text }
        if (root.isRequest) {
            edits.method = methodField.text
            edits.url = urlField.text
        } else {
            edits.status = statusField.text
        }
        if (root.bodyEdited) edits.body = bodyEditor.editor.text
        done(root.breakpoints.resume(root.detail.id, edits))
    }
    function continueUnchanged() {
        if (root.detail.id !== undefined) done(root.breakpoints.resumeUnchanged(root.detail.id))
    }
    function abortSelected() {
        if (root.detail.id !== undefined)
            done(root.breakpoints.abort(root.detail.id, !root.isRequest || abortChoice.currentIndex === 1))
    }
    function remaining(deadline) {
        const seconds = Math.max(0, Math.round((deadline - root.now) / 1000))
        return Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0")
    }

    Connections {
        target: root.breakpoints
        function onPausedChanged() { root.follow() }
    }
    Component.onCompleted: root.follow()
    Timer {
        interval: 1000
        repeat: true
        running: root.visible
        onTriggered: root.now = Date.now()
    }
    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        enabled: root.visible && root.detail.id !== undefined
        onActivated: root.continueEdited()
    }
    Shortcut {
        sequences: ["Ctrl+Shift+Return", "Ctrl+Shift+Enter"]
        enabled: root.visible && root.detail.id !== undefined
        onActivated: root.continueUnchanged()
    }
    Shortcut {
        sequence: "Ctrl+Shift+X"
        enabled: root.visible && root.detail.id !== undefined
        onActivated: root.abortSelected()
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 8
        spacing: 6

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            SymbolIcon { name: "pause.fill"; color: AppColors.accent; size: 14 }
            Label {
                text: "断点暂停的请求"
                font: AppFont.bodyMedium
                color: AppColors.textPrimary
            }
            Rectangle {
                objectName: "pausedBadge"
                implicitWidth: Math.max(20, badgeText.implicitWidth + 10)
                implicitHeight: 18
                radius: 9
                color: AppColors.accent
                Label {
                    id: badgeText
                    anchors.centerIn: parent
                    text: root.breakpoints.count
                    font: AppFont.caption
                    color: "white"
                }
            }
            Item { Layout.fillWidth: true }
        }

        ListView {
            id: pausedList
            objectName: "pausedList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 3 * 26)
            clip: true
            model: root.breakpoints.paused
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: AbstractButton {
                id: pausedRow
                required property var modelData
                readonly property bool selected: modelData.id === root.selectedId
                width: ListView.view.width
                implicitHeight: 26
                focusPolicy: Qt.NoFocus
                Accessible.name: modelData.method + " " + modelData.url
                Accessible.role: Accessible.ListItem
                onClicked: root.show(modelData.id)
                background: Rectangle {
                    radius: 5
                    color: pausedRow.selected ? AppColors.accentMuted : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 8
                    Text {
                        text: pausedRow.modelData.stage === "request" ? "请求" : "响应 " + pausedRow.modelData.status
                        font: AppFont.caption
                        color: AppColors.accent
                        Layout.preferredWidth: 64
                        Layout.leftMargin: 6
                    }
                    Text {
                        text: pausedRow.modelData.method
                        font: AppFont.bodyMedium
                        color: AppColors.textPrimary
                        Layout.preferredWidth: 56
                    }
                    Text {
                        text: pausedRow.modelData.url
                        font: AppFont.mono
                        color: AppColors.textPrimary
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                    Text {
                        text: "断点 “" + pausedRow.modelData.breakpoint + "”"
                        font: AppFont.caption
                        color: AppColors.textSecondary
                        elide: Text.ElideRight
                        Layout.maximumWidth: 180
                    }
                    Text {
                        text: root.remaining(pausedRow.modelData.deadline) + " 后自动继续"
                        font: AppFont.caption
                        color: AppColors.textSecondary
                        Layout.rightMargin: 6
                    }
                }
            }
        }

        // The editor of the selected exchange.
        ColumnLayout {
            objectName: "pausedEditor"
            visible: root.detail.id !== undefined
            spacing: 6
            Layout.fillWidth: true

            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                PlainTextField {
                    id: methodField
                    objectName: "pausedMethodField"
                    visible: root.isRequest
                    placeholderText: "方法"
                    font.family: AppFont.mono.family
                    Layout.preferredWidth: 90
                }
                PlainTextField {
                    id: urlField
                    objectName: "pausedUrlField"
                    visible: root.isRequest
                    placeholderText: "网址"
                    font.family: AppFont.mono.family
                    Layout.fillWidth: true
                }
                PlainTextField {
                    id: statusField
                    objectName: "pausedStatusField"
                    visible: !root.isRequest
                    placeholderText: "状态码"
                    inputMethodHints: Qt.ImhDigitsOnly
                    Layout.preferredWidth: 90
                }
                Label {
                    visible: !root.isRequest
                    text: root.detail.reason || ""
                    font: AppFont.caption
                    color: AppColors.textSecondary
                    Layout.fillWidth: true
                }
            }

            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Label {
                        text: "头部（每行一个“名称: 值”；Content-Length 与 Transfer-Encoding 按正文重新计算）"
                        font: AppFont.caption
                        color: AppColors.textSecondary
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    HeaderRuleTextArea {
                        id: headersEditor
                        objectName: "pausedHeadersEditor"
                        accessibleName: "头部"
                        minimumHeight: 120
                        maximumHeight: 200
                    }
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    RowLayout {
                        spacing: 6
                        Layout.fillWidth: true
                        Label {
                            text: "正文"
                            font: AppFont.caption
                            color: AppColors.textSecondary
                        }
                        Label {
                            objectName: "pausedJsonNote"
                            text: root.jsonNote !== "" ? root.jsonNote : (root.looksJson && root.detail.bodyEditable ? "JSON 有效" : "")
                            font: AppFont.caption
                            color: root.jsonNote !== "" ? AppColors.warning : AppColors.success
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        HeaderInlineButton {
                            objectName: "pausedFormatButton"
                            visible: root.detail.bodyEditable === true && root.looksJson
                            enabled: root.jsonNote === ""
                            systemName: "curlybraces.square"
                            text: "格式化 JSON"
                            onClicked: {
                                const pretty = root.breakpoints.prettyJson(bodyEditor.editor.text)
                                if (pretty !== "") bodyEditor.editor.text = pretty
                            }
                        }
                    }
                    HeaderRuleTextArea {
                        id: bodyEditor
                        objectName: "pausedBodyEditor"
                        accessibleName: "正文"
                        minimumHeight: 120
                        maximumHeight: 200
                        editor.readOnly: root.detail.bodyEditable !== true
                    }
                    Label {
                        objectName: "pausedBodyNote"
                        visible: text !== ""
                        text: root.detail.bodyNote || ""
                        font: AppFont.caption
                        color: AppColors.warning
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }

            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                Label {
                    objectName: "pausedMessage"
                    text: root.message
                    visible: text !== ""
                    font: AppFont.caption
                    color: AppColors.error
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "pausedShortcutHint"
                    visible: root.message === ""
                    text: "Ctrl+Enter 带上修改继续 · Ctrl+Shift+Enter 原样继续 · Ctrl+Shift+X 中止"
                    font: AppFont.caption
                    color: AppColors.textSecondary
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                PanelComboBox {
                    id: abortChoice
                    objectName: "pausedAbortChoice"
                    visible: root.isRequest
                    model: ["回复 502", "关闭连接"]
                    Layout.preferredWidth: 110
                    Accessible.name: "中止方式"
                }
                ProxyButton {
                    objectName: "pausedAbortButton"
                    text: "中止"
                    systemName: "xmark"
                    tint: AppColors.error
                    tintMuted: AppColors.withOpacity(AppColors.error, 0.12)
                    minimumHeight: 30
                    ToolTip.visible: hovered
                    ToolTip.text: "Ctrl+Shift+X"
                    onClicked: root.abortSelected()
                }
                ProxyButton {
                    objectName: "pausedResumeUnchangedButton"
                    text: "原样继续"
                    systemName: "arrow.up.right.circle"
                    minimumHeight: 30
                    ToolTip.visible: hovered
                    ToolTip.text: "Ctrl+Shift+Enter"
                    onClicked: root.continueUnchanged()
                }
                ProxyButton {
                    objectName: "pausedResumeButton"
                    text: "继续"
                    systemName: "play.fill"
                    buttonStyle: "primary"
                    minimumHeight: 30
                    ToolTip.visible: hovered
                    ToolTip.text: "Ctrl+Enter：带上修改继续"
                    onClicked: root.continueEdited()
                }
            }
        }
    }
}
