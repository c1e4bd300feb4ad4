import QtQuick
import QtQuick.Controls

// Single-line field of the rule editors: on `surface` with a `divider` border.
TextField {
    id: field
    // A placeholder is an example, not a value: lighter and in italics, so that an empty field
    // never looks filled in.
    font.family: AppFont.body.family
    font.pixelSize: AppFont.body.pixelSize
    font.italic: text.length === 0
    color: AppColors.textPrimary
    placeholderTextColor: AppColors.withOpacity(AppColors.textSecondary, 0.6)
    selectByMouse: true
    selectionColor: AppColors.accent
    selectedTextColor: "white"
    leftPadding: 8
    rightPadding: 8
    topPadding: 6
    bottomPadding: 6
    Accessible.name: placeholderText
    background: Rectangle {
        radius: 7
        color: AppColors.surface
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? AppColors.accent : AppColors.divider
    }
}
