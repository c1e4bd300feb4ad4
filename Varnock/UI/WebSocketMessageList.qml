import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The messages of a WebSocket exchange: a filter, the list (direction arrow, time, size, one
// line of each) and the chosen message in full below it, as a body is shown.
ColumnLayout {
    id: list

    property var log
    property int row: -1
    // The exchange's id: a row may come to show another exchange.
    property var exchangeId: 0
    // detail.messageNote: older messages let go, or why parsing stopped.
    property string note: ""
    property string filter: ""
    property int chosen: -1
    property var messages: []

    spacing: 6

    function reload() {
        // Kept at the newest while the list was there already (an open WebSocket grows).
        const following = messageView.count === 0 || messageView.atYEnd
        messages = log && row >= 0 ? log.webSocketMessages(row, filter) : []
        if (chosen >= messages.length) chosen = messages.length - 1
        if (following) Qt.callLater(messageView.positionViewAtEnd)
    }
    // Rows move as others come and go; only another exchange resets the choice.
    onRowChanged: reload()
    onExchangeIdChanged: { chosen = -1; reload() }
    onFilterChanged: reload()
    Component.onCompleted: reload()

    Connections {
        target: list.log
        ignoreUnknownSignals: true
        function onWebSocketMessagesAdded(id) { if (id === list.exchangeId) list.reload() }
    }

    PlainTextField {
        objectName: "messageFilter"
        placeholderText: "按文本筛选消息"
        Layout.fillWidth: true
        onTextChanged: list.filter = text
    }
    Label {
        visible: list.note !== ""
        text: list.note
        font: AppFont.caption
        color: AppColors.warning
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Label {
        visible: list.messages.length === 0
        text: list.filter !== "" ? "没有符合筛选的消息" : "没有消息"
        font: AppFont.caption
        color: AppColors.textSecondary
    }
    Rectangle {
        visible: list.messages.length > 0
        color: AppColors.background
        border.color: AppColors.divider
        radius: 6
        clip: true
        Layout.fillWidth: true
        implicitHeight: Math.min(messageView.contentHeight + 8, 260)
        ListView {
            id: messageView
            objectName: "messageListView"
            anchors.fill: parent
            anchors.margins: 4
            model: list.messages
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                required property var modelData
                required property int index
                width: messageView.width
                height: 24
                radius: 4
                color: index === list.chosen ? AppColors.accentMuted : "transparent"
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 6
                    anchors.rightMargin: 6
                    spacing: 8
                    Label {
                        text: modelData.arrow
                        font: AppFont.bodyMedium
                        color: modelData.fromClient ? AppColors.accent : AppColors.success
                    }
                    Label {
                        text: modelData.time
                        font: AppFont.caption
                        color: AppColors.textSecondary
                    }
                    Label {
                        text: modelData.size
                        font: AppFont.caption
                        color: AppColors.textSecondary
                        Layout.preferredWidth: 110
                        elide: Text.ElideRight
                    }
                    Label {
                        text: modelData.preview
                        font: AppFont.mono
                        color: AppColors.textPrimary
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: list.chosen = parent.index
                }
            }
        }
    }
    ExchangeBodyView {
        objectName: "messageBodyView"
        visible: list.chosen >= 0 && list.chosen < list.messages.length
        title: visible ? list.messages[list.chosen].arrow + " " + list.messages[list.chosen].time : ""
        body: visible ? list.messages[list.chosen].body : ({})
        Layout.fillWidth: true
    }
}
