import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A titled single-line field bound to one rule field.
ColumnLayout {
    id: input
    property string title
    property string placeholder
    property string text
    property alias field: field
    signal edited(string text)

    spacing: 3
    Layout.fillWidth: true
    // Fields in one row share its width evenly unless told otherwise.
    Layout.preferredWidth: 100

    Label {
        text: input.title
        font: AppFont.caption
        color: AppColors.textSecondary
        elide: Text.ElideRight
        Layout.fillWidth: true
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
