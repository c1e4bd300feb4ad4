import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnock.UI

// "网络模拟": slows traffic through the proxy down on purpose (bandwidth each way and added
// latency) to see loading states and timeouts; a preset or custom figures, for every host or
// the hosts whose name holds one of the texts. Its own view model: NetworkConditionsViewModel.
ColumnLayout {
    id: section
    required property var model
    property string problem: ""

    spacing: 6
    Layout.fillWidth: true

    function applyCustom() {
        section.problem = section.model.setCustom(parseInt(downField.text || "0"), parseInt(upField.text || "0"),
                                                  parseInt(latencyField.text || "0"))
    }

    RowLayout {
        spacing: 10
        Layout.fillWidth: true
        Text {
            text: "网络模拟"
            font: AppFont.heading
            color: AppColors.textPrimary
            Accessible.role: Accessible.Heading
        }
        // Visible from afar while on: forgotten throttling looks like a broken network.
        Rectangle {
            objectName: "networkConditionsBadge"
            visible: section.model.enabled
            radius: height / 2
            color: AppColors.withOpacity(AppColors.warning, 0.14)
            implicitWidth: badgeText.implicitWidth + 16
            implicitHeight: badgeText.implicitHeight + 8
            Text {
                id: badgeText
                anchors.centerIn: parent
                text: "已开启"
                font: AppFont.caption
                color: AppColors.warning
            }
        }
        Item { Layout.fillWidth: true }
        Switch {
            objectName: "networkConditionsSwitch"
            checked: section.model.enabled
            onToggled: section.model.enabled = checked
            Accessible.name: "开启网络模拟"
        }
    }
    Text {
        objectName: "networkConditionsSummary"
        text: section.model.summary
        font: AppFont.caption
        color: section.model.enabled ? AppColors.warning : AppColors.textSecondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    SegmentedPicker {
        objectName: "networkProfilePicker"
        options: section.model.profiles
        value: section.model.profile
        onEdited: (value) => section.model.profile = value
    }
    // The custom figures; typing them chooses the custom profile.
    RowLayout {
        visible: section.model.profile === "custom"
        spacing: 6
        Layout.fillWidth: true
        Text { text: "下行"; font: AppFont.caption; color: AppColors.textSecondary }
        PlainTextField {
            id: downField
            objectName: "customDownloadField"
            text: String(section.model.downloadKbps)
            validator: IntValidator { bottom: 0; top: 10000000 }
            inputMethodHints: Qt.ImhDigitsOnly
            Layout.preferredWidth: 90
            onEditingFinished: section.applyCustom()
        }
        Text { text: "kbit/s  上行"; font: AppFont.caption; color: AppColors.textSecondary }
        PlainTextField {
            id: upField
            objectName: "customUploadField"
            text: String(section.model.uploadKbps)
            validator: IntValidator { bottom: 0; top: 10000000 }
            inputMethodHints: Qt.ImhDigitsOnly
            Layout.preferredWidth: 90
            onEditingFinished: section.applyCustom()
        }
        Text { text: "kbit/s  延迟"; font: AppFont.caption; color: AppColors.textSecondary }
        PlainTextField {
            id: latencyField
            objectName: "customLatencyField"
            text: String(section.model.latencyMs)
            validator: IntValidator { bottom: 0; top: 10000 }
            inputMethodHints: Qt.ImhDigitsOnly
            Layout.preferredWidth: 70
            onEditingFinished: section.applyCustom()
        }
        Text { text: "ms"; font: AppFont.caption; color: AppColors.textSecondary }
    }
    Text {
        text: "只对这些主机（主机名包含其中之一，逗号分隔；留空表示所有主机）"
        font: AppFont.caption
        color: AppColors.textSecondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    PlainTextField {
        objectName: "networkHostsField"
        text: section.model.hosts
        placeholderText: "api.example.com, cdn"
        Layout.fillWidth: true
        onEditingFinished: if (text !== section.model.hosts) section.model.hosts = text
    }
    ActionMessage {
        objectName: "networkConditionsProblem"
        text: section.model.problem
    }
}
