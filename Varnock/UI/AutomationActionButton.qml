import QtQuick
import QtQuick.Controls

AbstractButton {
    id: control
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.name: text
    Accessible.role: Accessible.Button
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    implicitWidth: label.implicitWidth + 20
    implicitHeight: label.implicitHeight + 12

    contentItem: Label {
        id: label
        text: control.text
        font: AppFont.caption
        color: control.hovered ? AppColors.accent : AppColors.textPrimary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 9
        color: control.hovered ? AppColors.withOpacity(AppColors.accentMuted, 0.9) : AppColors.surfaceRaised
        border.width: 1
        border.color: control.hovered ? AppColors.withOpacity(AppColors.accent, 0.35) : AppColors.divider
        FocusRing { control: control; cornerRadius: 9 }
    }
}
