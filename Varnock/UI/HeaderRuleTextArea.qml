import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Multi-line monospaced editor; Tab moves focus on instead of typing a tab.
ScrollView {
    id: area
    property string placeholder
    property string text
    property string accessibleName: placeholder
    property int minimumHeight: 72
    property int maximumHeight: 96
    property alias editor: editor
    signal edited(string text)

    Layout.fillWidth: true
    Layout.minimumHeight: minimumHeight
    Layout.preferredHeight: Math.max(minimumHeight, Math.min(maximumHeight, editor.implicitHeight))
    Layout.maximumHeight: maximumHeight
    clip: true
    contentWidth: availableWidth
    // A short editor (the mock body) must show that there is more below.
    ScrollBar.vertical.policy: editor.implicitHeight > height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

    TextArea {
        id: editor
        objectName: "editor"
        text: area.text
        font.family: AppFont.mono.family
        font.pixelSize: AppFont.mono.pixelSize
        font.italic: text.length === 0
        color: AppColors.textPrimary
        wrapMode: TextEdit.Wrap
        selectByMouse: true
        selectionColor: AppColors.accent
        selectedTextColor: "white"
        placeholderText: area.placeholder
        placeholderTextColor: AppColors.withOpacity(AppColors.textSecondary, 0.6)
        Accessible.name: area.accessibleName
        onTextChanged: if (text !== area.text) area.edited(text)
        Keys.onTabPressed: (event) => { nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason) }
        Keys.onBacktabPressed: (event) => { nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason) }
        background: Rectangle {
            radius: 7
            color: AppColors.surface
            border.width: editor.activeFocus ? 2 : 1
            border.color: editor.activeFocus ? AppColors.accent : AppColors.divider
        }
    }
}
