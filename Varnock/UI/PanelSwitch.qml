import QtQuick
import QtQuick.Controls

// The panel's on/off switch: a capsule in the accent colour while on, its text beside it.
Switch {
    id: control

    font: AppFont.caption
    hoverEnabled: true
    spacing: 8

    indicator: Rectangle {
        implicitWidth: 32
        implicitHeight: 18
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? AppColors.accent : AppColors.surfaceRaised
        border.width: 1
        border.color: control.checked ? AppColors.accent : (control.hovered ? AppColors.accent : AppColors.divider)
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutQuad } }

        Rectangle {
            width: 14
            height: 14
            radius: 7
            x: control.checked ? parent.width - width - 2 : 2
            anchors.verticalCenter: parent.verticalCenter
            color: "white"
            border.width: control.checked ? 0 : 1
            border.color: AppColors.divider
            Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
        FocusRing { control: control; cornerRadius: parent.radius }
    }

    contentItem: Text {
        leftPadding: control.indicator.width + control.spacing
        text: control.text
        font: control.font
        color: control.enabled ? AppColors.textPrimary : AppColors.textSecondary
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
}
