import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnock.UI

// How the proxy reaches upstreams: CA files and loopback certificates for development servers
// with certificates of their own, and the proxy behind ours.
ColumnLayout {
    id: section
    required property var viewModel
    property string problem: ""
    // "指定代理" was chosen and waits for a URL that parses.
    property bool choosingExplicit: false

    spacing: 6
    Layout.fillWidth: true

    Text {
        text: "上游"
        font: AppFont.heading
        color: AppColors.textPrimary
    }
    Text {
        text: "上游信任的 CA 文件（开发服务器自有证书的签发 CA，PEM 格式）"
        font: AppFont.caption
        color: AppColors.textSecondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Repeater {
        model: section.viewModel.upstreamCAFiles
        delegate: RowLayout {
            required property string modelData
            Layout.fillWidth: true
            SelectableText {
                text: modelData
                font: AppFont.caption
                color: AppColors.textPrimary
                Layout.fillWidth: true
            }
            HeaderInlineButton {
                systemName: "trash"
                text: "移除"
                accessibilityLabel: "移除 CA 文件 " + modelData
                onClicked: section.viewModel.removeUpstreamCAFile(modelData)
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        PlainTextField {
            id: caFileField
            objectName: "upstreamCAFileField"
            placeholderText: "/path/to/dev-ca.pem"
            Layout.fillWidth: true
            onAccepted: addButton.clicked()
        }
        HeaderInlineButton {
            id: addButton
            objectName: "upstreamCAFileAddButton"
            systemName: "plus"
            text: "加入"
            enabled: caFileField.text.trim() !== ""
            onClicked: {
                section.problem = section.viewModel.addUpstreamCAFile(caFileField.text)
                if (section.problem === "") caFileField.text = ""
            }
        }
    }
    PanelSwitch {
        objectName: "acceptLoopbackCertificatesSwitch"
        text: "接受回环地址上游（localhost、127.0.0.1、::1）的任何证书"
        checked: section.viewModel.acceptLoopbackCertificates
        onToggled: section.viewModel.acceptLoopbackCertificates = checked
        Layout.fillWidth: true
    }

    Text {
        text: "上游代理（本机回环地址始终直连）"
        font: AppFont.caption
        color: AppColors.textSecondary
        Layout.fillWidth: true
    }
    PanelComboBox {
        id: modeBox
        objectName: "upstreamProxyModeBox"
        readonly property var modes: ["systemPrevious", "explicit", "none"]
        model: [section.viewModel.previousSystemProxy !== ""
                    ? "应用前的系统代理（" + section.viewModel.previousSystemProxy + "）"
                    : "应用前的系统代理（如有）",
                "指定代理", "直接连接"]
        currentIndex: modes.indexOf(section.viewModel.upstreamProxyMode)
        Accessible.name: "上游代理"
        Layout.fillWidth: true
        onActivated: (index) => {
            section.problem = ""
            section.choosingExplicit = modes[index] === "explicit"
            if (section.choosingExplicit) {
                if (proxyField.text.trim() === "") proxyField.forceActiveFocus()
                else section.problem = section.viewModel.setExplicitUpstreamProxy(proxyField.text)
                if (section.problem === "" && section.viewModel.upstreamProxyMode === "explicit")
                    section.choosingExplicit = false
            } else {
                section.viewModel.upstreamProxyMode = modes[index]
            }
            currentIndex = Qt.binding(() => modes.indexOf(section.viewModel.upstreamProxyMode))
        }
    }
    PlainTextField {
        id: proxyField
        objectName: "upstreamProxyURLField"
        visible: section.choosingExplicit || section.viewModel.upstreamProxyMode === "explicit"
        text: section.viewModel.upstreamProxyURL
        placeholderText: "http://proxy.example.com:3128"
        Layout.fillWidth: true
        onEditingFinished: {
            if (text.trim() === "" || (text === section.viewModel.upstreamProxyURL
                                       && section.viewModel.upstreamProxyMode === "explicit")) return
            section.problem = section.viewModel.setExplicitUpstreamProxy(text)
            if (section.problem === "") section.choosingExplicit = false
        }
    }
    PlainTextField {
        objectName: "upstreamNoProxyField"
        visible: section.viewModel.upstreamProxyMode !== "none"
        text: section.viewModel.upstreamNoProxy
        placeholderText: "不走代理的主机：.corp.example, 10.0.0.5, 10.0.0.0/8"
        Layout.fillWidth: true
        onEditingFinished: {
            section.problem = section.viewModel.upstreamNoProxyProblem(text)
            if (section.problem === "") section.viewModel.upstreamNoProxy = text
        }
    }
    SelectableText {
        objectName: "upstreamProblem"
        visible: text !== ""
        text: section.problem
        wrapMode: TextEdit.Wrap
        font: AppFont.caption
        color: AppColors.error
        Layout.fillWidth: true
    }
}
