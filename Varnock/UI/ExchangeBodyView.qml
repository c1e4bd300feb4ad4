import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A body as TrafficLogModel.detail() describes it: text, pretty JSON or a hex excerpt in a
// monospaced, selectable box; an image shown at most at its own size; notes above it.
ColumnLayout {
    id: bodyView

    property string title
    // {kind, text, image, size, notes}
    property var body: ({})
    readonly property string kind: body && body.kind ? body.kind : "empty"

    spacing: 4

    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        Label {
            text: bodyView.title
            font: AppFont.bodyMedium
            color: AppColors.textPrimary
        }
        Label {
            text: bodyView.kind === "empty" ? "无内容"
                  : bodyView.body.size + " · " + ({ text: "文本", json: "JSON", image: "图片", hex: "二进制" })[bodyView.kind]
            font: AppFont.caption
            color: AppColors.textSecondary
            Layout.fillWidth: true
        }
    }
    Repeater {
        model: bodyView.body && bodyView.body.notes ? bodyView.body.notes : []
        delegate: Label {
            required property string modelData
            text: modelData
            font: AppFont.caption
            color: AppColors.warning
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Rectangle {
        visible: bodyView.kind === "text" || bodyView.kind === "json" || bodyView.kind === "hex"
        color: AppColors.background
        border.color: AppColors.divider
        radius: 6
        Layout.fillWidth: true
        implicitHeight: Math.min(bodyText.implicitHeight + 16, 420)
        clip: true
        ScrollView {
            anchors.fill: parent
            anchors.margins: 8
            contentWidth: availableWidth
            SelectableText {
                id: bodyText
                objectName: "bodyText"
                width: bodyView.width - 16
                text: visible ? bodyView.body.text : ""
                textFormat: TextEdit.PlainText
                font: AppFont.mono
                color: AppColors.textPrimary
                wrapMode: bodyView.kind === "hex" ? TextEdit.NoWrap : TextEdit.WrapAnywhere
            }
        }
    }
    Image {
        objectName: "bodyImage"
        visible: bodyView.kind === "image"
        source: visible ? bodyView.body.image : ""
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        // Decoded no larger than the view needs, whatever the image claims to be.
        sourceSize.width: 1024
        sourceSize.height: 1024
        Layout.maximumWidth: bodyView.width
        Layout.preferredWidth: Math.min(implicitWidth, bodyView.width)
        Layout.preferredHeight: Math.min(implicitHeight, 360)
    }
}
