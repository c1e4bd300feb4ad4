import QtQuick
import QtQuick.Window

// Kept (hidden) after closing so the next import of the same group reuses it.
Window {
    id: window
    property alias viewModel: content.viewModel
    property alias groupId: content.groupId
    property alias content: content

    function present() {
        if (!visible) {
            x = Screen.virtualX + (Screen.width - width) / 2
            y = Screen.virtualY + (Screen.height - height) / 2
        }
        show()
        raise()
        requestActivate()
    }

    title: "导入转发规则"
    width: 720
    height: 520
    minimumWidth: 620
    minimumHeight: 420
    color: AppColors.background
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowCloseButtonHint | Qt.WindowMinimizeButtonHint | Qt.WindowMaximizeButtonHint

    ForwardRuleImportWindowContent {
        id: content
        anchors.fill: parent
        onClose: window.close()
    }
}
