import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A setting with symbol, title and explanation above its field.
ColumnLayout {
    id: input
    property string title
    property string subtitle
    property string icon
    property string placeholder
    property string text
    property alias field: field
    signal edited(string text)

    spacing: 4
    Layout.fillWidth: true

    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        SymbolIcon {
            name: input.icon
            color: AppColors.accent
            size: 16
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: input.title
                font: AppFont.bodyMedium
                color: AppColors.textPrimary
            }
            Label {
                text: input.subtitle
                font: AppFont.caption
                color: AppColors.textSecondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }
    PlainTextField {
        id: field
        objectName: "field"
        Layout.fillWidth: true
        text: input.text
        placeholderText: input.placeholder
        Accessible.name: input.title
        onTextEdited: input.edited(text)
    }
}
