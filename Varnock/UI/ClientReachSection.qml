import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnock.UI

// Clients that ignore the desktop proxy setting: the terminal lines that `quorvelctl env`
// prints, with a copy button, and a throwaway browser that goes through the proxy.
ColumnLayout {
    id: section

    required property var viewModel
    property alias reach: reach

    objectName: "clientReachSection"
    spacing: 8
    Layout.fillWidth: true

    ClientReach {
        id: reach
        port: section.viewModel.isRunning ? section.viewModel.activeListenPort : 0
    }

    RowLayout {
        spacing: 6
        SymbolIcon { name: "terminal"; color: AppColors.textPrimary; size: 16 }
        SelectableText {
            text: "在终端与浏览器中使用"
            font: AppFont.heading
            color: AppColors.textPrimary
        }
    }
    SelectableText {
        text: "curl、Node、Python 等终端程序不读取桌面代理设置：在终端中执行下面几行（或 eval \"$(quorvelctl env)\"），之后启动的程序会经过代理并信任本地根证书。"
        font: AppFont.caption
        color: AppColors.textSecondary
        wrapMode: TextEdit.Wrap
        Layout.fillWidth: true
    }
    Rectangle {
        objectName: "environmentBox"
        visible: reach.environmentLines !== ""
        color: AppColors.surfaceRaised
        radius: 8
        border.width: 1
        border.color: AppColors.divider
        Layout.fillWidth: true
        implicitHeight: environmentText.implicitHeight + 16
        SelectableText {
            id: environmentText
            objectName: "environmentLines"
            x: 8
            y: 8
            width: parent.width - 16
            text: reach.environmentLines.trim()
            font: AppFont.mono
            color: AppColors.textPrimary
            wrapMode: TextEdit.WrapAnywhere
        }
    }
    SelectableText {
        objectName: "environmentPlaceholder"
        visible: reach.environmentLines === ""
        text: reach.environmentProblem !== "" ? reach.environmentProblem : "代理运行后，这里显示终端所需的环境变量。"
        font: AppFont.caption
        color: reach.environmentProblem !== "" ? AppColors.error : AppColors.textSecondary
        wrapMode: TextEdit.Wrap
        Layout.fillWidth: true
    }
    RowLayout {
        spacing: 8
        AutomationActionButton {
            objectName: "copyEnvironmentButton"
            text: "复制环境变量"
            enabled: reach.environmentLines !== ""
            onClicked: reach.copyEnvironmentLines()
        }
        AutomationActionButton {
            objectName: "openBrowserButton"
            text: "用代理打开浏览器"
            enabled: reach.browserUnavailableReason === ""
            onClicked: reach.openBrowser()
        }
    }
    SelectableText {
        objectName: "browserHint"
        text: reach.browserUnavailableReason !== ""
              ? reach.browserUnavailableReason
              : "以临时配置启动 " + reach.browser + "：所有请求（包括本机地址）都经过代理，并信任根证书；不改动系统代理和你自己的浏览器配置。"
        font: AppFont.caption
        color: AppColors.textSecondary
        wrapMode: TextEdit.Wrap
        Layout.fillWidth: true
    }
    SelectableText {
        objectName: "reachMessage"
        visible: text !== ""
        text: reach.message
        font: AppFont.caption
        color: AppColors.textPrimary
        wrapMode: TextEdit.Wrap
        Layout.fillWidth: true
    }
}
