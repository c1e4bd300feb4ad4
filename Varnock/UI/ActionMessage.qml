import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Why an action failed, shown beside that action until the next one starts: selectable, with a
// copy button, so that the reason can be pasted into a search or a bug report.
RowLayout {
    id: message

    property string text
    // A partial success reads as a warning, not as an error.
    property bool warning: false
    readonly property color tone: warning ? AppColors.warning : AppColors.error

    visible: text !== ""
    spacing: 6
    Layout.fillWidth: true

    SymbolIcon {
        name: "exclamationmark.triangle"
        color: message.tone
        size: 14
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 1
    }
    SelectableText {
        id: body
        objectName: "actionMessageText"
        text: message.text
        font: AppFont.caption
        color: message.tone
        wrapMode: TextEdit.Wrap
        Layout.preferredWidth: 1
        Layout.fillWidth: true
    }
    HeaderInlineButton {
        objectName: "copyMessageButton"
        systemName: "doc.on.doc"
        text: "复制"
        Layout.alignment: Qt.AlignTop
        onClicked: {
            body.selectAll()
            body.copy()
            body.deselect()
        }
    }
}
