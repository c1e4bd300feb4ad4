import QtQuick
import QtQuick.Layouts

// A row's card; fades in when a rule is added.
Rectangle {
    id: card
    default property alias content: column.data
    property alias spacing: column.spacing

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: AppColors.surface
    border.width: 1
    border.color: AppColors.divider

    NumberAnimation on opacity { from: 0; to: 1; duration: 160; easing.type: Easing.InOutQuad }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
    }
}
