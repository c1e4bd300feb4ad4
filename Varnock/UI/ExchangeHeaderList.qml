import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A titled list of header fields, "name: value" per line, selectable as one text so that it can
// be copied. A collapsed list opens with a click on its title.
ColumnLayout {
    id: list

    property string title
    property var headers: []
    property bool collapsed: false

    spacing: 4

    AbstractButton {
        focusPolicy: Qt.StrongFocus
        Accessible.name: list.title
        Accessible.role: Accessible.Button
        Layout.fillWidth: true
        implicitHeight: titleRow.implicitHeight + 4
        onClicked: list.collapsed = !list.collapsed
        contentItem: RowLayout {
            id: titleRow
            spacing: 4
            SymbolIcon {
                name: "chevron.right"
                size: 11
                rotation: list.collapsed ? 0 : 90
                color: AppColors.textSecondary
            }
            Label {
                text: list.title + "（" + list.headers.length + "）"
                font: AppFont.bodyMedium
                color: AppColors.textPrimary
                Layout.fillWidth: true
            }
        }
        background: Item {}
    }
    SelectableText {
        visible: !list.collapsed
        text: list.headers.length === 0 ? "无"
              : list.headers.map(field => field.name + ": " + field.value).join("\n")
        font: AppFont.mono
        color: list.headers.length === 0 ? AppColors.textSecondary : AppColors.textPrimary
        wrapMode: TextEdit.WrapAnywhere
        Layout.fillWidth: true
        Layout.leftMargin: 15
    }
}
