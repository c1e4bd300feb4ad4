import QtQuick

// Read-only text the user can select and copy.
TextEdit {
    readOnly: true
    selectByMouse: true
    activeFocusOnTab: false
    wrapMode: TextEdit.NoWrap
    selectionColor: AppColors.accent
    selectedTextColor: "white"
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
