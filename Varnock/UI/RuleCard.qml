import QtQuick
import QtQuick.Layouts

// A row's card; fades in when a rule is added. A switched-off rule is dimmed so that it reads as
// inactive at a glance.
Rectangle {
    id: card
    default property alias content: column.data
    property alias spacing: column.spacing
    property bool dimmed: false
    property int padding: 12

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * padding
    radius: 12
    color: dimmed ? AppColors.surfaceRaised : AppColors.surface
    border.width: 1
    border.color: AppColors.divider

    NumberAnimation on opacity { from: 0; to: 1; duration: 160; easing.type: Easing.InOutQuad }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: card.padding
        spacing: 8
        opacity: card.dimmed ? 0.55 : 1
    }
}
