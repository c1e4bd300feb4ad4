import QtQuick
import QtQuick.Window

Window {
    id: window
    property alias viewModel: content.viewModel
    property alias ruleId: content.ruleId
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

    title: "MOCK 返回值"
    width: 720
    height: 520
    minimumWidth: 620
    minimumHeight: 420
    color: AppColors.background
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowCloseButtonHint | Qt.WindowMinimizeButtonHint | Qt.WindowMaximizeButtonHint

    MockResponseBodyWindowContent {
        id: content
        anchors.fill: parent
    }
}
