import QtQuick
import QtQuick.Controls

// "ON" / "OFF" capsule of the header.
Rectangle {
    id: pill
    property bool isRunning: false
    readonly property color tone: isRunning ? AppColors.success : AppColors.textSecondary

    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 12
    radius: height / 2
    color: AppColors.withOpacity(tone, 0.12)
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle {
            width: 7; height: 7; radius: 3.5
            color: pill.tone
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            id: label
            objectName: "statusPillText"
            text: pill.isRunning ? "ON" : "OFF"
            font: AppFont.caption
            color: pill.tone
        }
    }
}
