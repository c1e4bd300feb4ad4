import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// What a rule tab shows while its list is empty.
Rectangle {
    id: empty
    property string systemName
    property string title
    property string hint

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 32
    radius: 12
    color: AppColors.surfaceRaised
    Accessible.role: Accessible.StaticText
    Accessible.name: title

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: parent.width - 32
        spacing: 6
        SymbolIcon {
            name: empty.systemName
            color: AppColors.accent
            size: 20
            weight: 2.2
            Layout.alignment: Qt.AlignHCenter
        }
        SelectableText {
            text: empty.title
            font: AppFont.bodyMedium
            color: AppColors.textPrimary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: TextEdit.Wrap
            Layout.fillWidth: true
        }
        SelectableText {
            text: empty.hint
            font: AppFont.caption
            color: AppColors.textSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: TextEdit.Wrap
            Layout.fillWidth: true
        }
    }
}
