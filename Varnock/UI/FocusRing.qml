import QtQuick

// Drawn around a control that has keyboard focus.
Rectangle {
    property Item control
    property real cornerRadius: 6
    anchors.fill: parent
    anchors.margins: -2
    radius: cornerRadius + 2
    color: "transparent"
    border.width: 2
    border.color: AppColors.accent
    visible: control !== null && control.visualFocus
}
