import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnock.UI

// "设备调试": a phone or a tablet on the same network uses this proxy through a second
// listener: the address to type as its Wi-Fi proxy, the set-up page as a QR code, who may
// connect and who did. Its own view model: DevicesViewModel.
ColumnLayout {
    id: section
    required property var model

    spacing: 6
    Layout.fillWidth: true

    // The devices seen and the listener's state change without an edit.
    Timer {
        interval: 5000
        repeat: true
        running: section.model.enabled && section.visible
        onTriggered: section.model.refreshStatus()
    }

    RowLayout {
        spacing: 10
        Layout.fillWidth: true
        Text {
            text: "设备调试"
            font: AppFont.heading
            color: AppColors.textPrimary
            Accessible.role: Accessible.Heading
        }
        Item { Layout.fillWidth: true }
        PanelSwitch {
            objectName: "devicesSwitch"
            text: "允许网络中的设备"
            checked: section.model.enabled
            onToggled: section.model.enabled = checked
            Accessible.name: "允许网络中的设备"
        }
    }
    Text {
        objectName: "devicesWarning"
        visible: text !== ""
        text: section.model.warning
        font: AppFont.caption
        color: AppColors.warning
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    ActionMessage {
        objectName: "devicesListenerProblem"
        text: section.model.listenerProblem
    }
    Text {
        objectName: "devicesFirewall"
        visible: text !== ""
        text: section.model.firewall
        font: AppFont.caption
        color: AppColors.error
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    // After switching on: a non-empty selection leaves devices out until it holds "devices".
    RowLayout {
        objectName: "devicesOffer"
        visible: section.model.offerAddDevices
        spacing: 8
        Layout.fillWidth: true
        Text {
            text: "App 选择不为空，设备的请求不会套用规则。把 devices 加入选择？"
            font: AppFont.caption
            color: AppColors.textSecondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        ProxyButton {
            objectName: "devicesOfferAccept"
            text: "加入"
            minimumHeight: 28
            onClicked: section.model.addDevicesToSelection()
        }
        ProxyButton {
            objectName: "devicesOfferDismiss"
            text: "不用"
            tint: AppColors.textPrimary
            tintMuted: AppColors.surfaceRaised
            minimumHeight: 28
            onClicked: section.model.dismissOffer()
        }
    }
    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        Text { text: "端口"; font: AppFont.caption; color: AppColors.textSecondary }
        PlainTextField {
            objectName: "devicesPortField"
            text: String(section.model.port)
            validator: IntValidator { bottom: 1; top: 65535 }
            inputMethodHints: Qt.ImhDigitsOnly
            Layout.preferredWidth: 80
            onEditingFinished: if (parseInt(text) !== section.model.port) section.model.setPort(parseInt(text || "0"))
        }
        Item { Layout.fillWidth: true }
    }
    Text {
        text: section.model.addresses.length > 0 ? "在手机的 Wi-Fi 代理中填写（主机:端口）：" : "本机没有可供设备连接的网络地址。"
        font: AppFont.caption
        color: AppColors.textSecondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Repeater {
        model: section.model.addresses
        SelectableText {
            required property string modelData
            text: modelData
            font: AppFont.bodyMedium
            color: AppColors.textPrimary
        }
    }
    RowLayout {
        visible: section.model.setupUrl !== ""
        spacing: 12
        Layout.fillWidth: true
        QrCodeView {
            objectName: "devicesQrCode"
            image: section.model.qrCode
            Layout.preferredWidth: 132
            Layout.preferredHeight: 132
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Text {
                text: "手机扫码打开设置页，安装根证书："
                font: AppFont.caption
                color: AppColors.textSecondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            SelectableText {
                objectName: "devicesSetupUrl"
                text: section.model.setupUrl
                font: AppFont.caption
                color: AppColors.textPrimary
            }
            Text {
                visible: section.model.fingerprint !== ""
                text: "页面上的证书指纹（SHA-256）应与此相同："
                font: AppFont.caption
                color: AppColors.textSecondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            SelectableText {
                objectName: "devicesFingerprint"
                visible: text !== ""
                text: section.model.fingerprint
                font: AppFont.caption
                color: AppColors.textPrimary
                wrapMode: TextEdit.WrapAnywhere
                Layout.fillWidth: true
            }
            PanelComboBox {
                objectName: "devicesSetupAddressPicker"
                visible: section.model.addresses.length > 1
                model: section.model.addresses
                currentIndex: section.model.setupAddress
                onActivated: (index) => section.model.setupAddress = index
                Layout.fillWidth: true
            }
        }
    }
    Text {
        text: "允许连接的网络（CIDR，逗号分隔；留空表示本机所在网络" +
              (section.model.localNetworks !== "" ? "：" + section.model.localNetworks : "") + "）"
        font: AppFont.caption
        color: AppColors.textSecondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    PlainTextField {
        objectName: "devicesAllowListField"
        text: section.model.allowList
        placeholderText: section.model.localNetworks !== "" ? section.model.localNetworks : "192.168.1.0/24, fd00::/8"
        Layout.fillWidth: true
        onEditingFinished: if (text !== section.model.allowList) section.model.allowList = text
    }
    ActionMessage {
        objectName: "devicesProblem"
        text: section.model.problem
    }
    Text {
        visible: section.model.listening
        text: section.model.devices.length === 0
              ? "最近一小时没有设备连接。" + (section.model.refused > 0 ? "已拒绝 " + section.model.refused + " 个不在允许网络中的连接。" : "")
              : "最近一小时的设备：" + (section.model.refused > 0 ? "（已拒绝 " + section.model.refused + " 个连接）" : "")
        font: AppFont.caption
        color: AppColors.textSecondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Repeater {
        objectName: "devicesSeen"
        model: section.model.devices
        Text {
            required property var modelData
            text: modelData.address + " · " + modelData.seen + " · " + modelData.connections + " 个连接"
            font: AppFont.caption
            color: AppColors.textPrimary
        }
    }
}
