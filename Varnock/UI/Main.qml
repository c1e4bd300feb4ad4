// Placeholder panel: status and the start/stop button, until the full panel replaces it.
// What the shell relies on (Varnock/App/VarnockApp.cpp, AppDelegate.cpp): this file is the root
// of both the main window and the tray popup; it gets `viewModel` (the controller) and
// `widthMode` ("adaptive" in the window, "fixed" in the popup) as initial properties, and the
// window reads `minimumWidth` / `minimumHeight` from the root to limit resizing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: root
    required property var viewModel
    property string widthMode: "adaptive"
    readonly property int minimumWidth: widthMode === "fixed" ? 540 : 620
    readonly property int minimumHeight: 560
    readonly property bool dark: systemPalette.window.hslLightness < 0.5

    SystemPalette { id: systemPalette }

    color: dark ? "#1D1C1A" : "#FAF8F4"
    implicitWidth: widthMode === "fixed" ? 540 : 760
    implicitHeight: 680

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 4
                Label {
                    text: "Quorvel"
                    font.pixelSize: 24
                    font.bold: true
                    font.family: "serif"
                    color: root.dark ? "#F4F0EA" : "#1D1B18"
                }
                Label {
                    objectName: "statusLabel"
                    text: root.viewModel.statusText
                    font.pixelSize: 13
                    color: root.dark ? "#A29B93" : "#6D6760"
                }
            }
            Item { Layout.fillWidth: true }
            Label {
                text: root.viewModel.isRunning ? "ON" : "OFF"
                color: root.viewModel.isRunning ? "#2E9F63" : (root.dark ? "#A29B93" : "#6D6760")
            }
        }

        Button {
            objectName: "toggleButton"
            Layout.fillWidth: true
            Layout.minimumHeight: 44
            enabled: !root.viewModel.isToggling
            text: root.viewModel.isToggling
                  ? (root.viewModel.isRunning ? "正在关闭..." : "正在开启...")
                  : (root.viewModel.isRunning ? "关闭代理" : "开启代理")
            onClicked: root.viewModel.toggleProxy()
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            Label {
                text: root.viewModel.proxyEndpointText
                font.pixelSize: 11
                color: root.dark ? "#A29B93" : "#6D6760"
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "quitButton"
                text: "退出"
                flat: true
                onClicked: root.viewModel.quit()
            }
        }
        Label {
            text: root.viewModel.versionText
            font.pixelSize: 11
            opacity: 0.8
            color: root.dark ? "#A29B93" : "#6D6760"
        }
    }
}
