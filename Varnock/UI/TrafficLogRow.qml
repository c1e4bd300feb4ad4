import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One line of the traffic list, or its column titles (`isHeader`). Plain Text items: the list
// recycles these rows while a hundred exchanges a second arrive.
AbstractButton {
    id: row

    property bool isHeader: false
    property bool selected: false
    property bool striped: false
    property string timeText: "时间"
    property string appText: "App"
    property string methodText: "方法"
    property string hostPathText: "主机与路径"
    property string statusLabel: "状态"
    property color statusTone: AppColors.textSecondary
    property string durationText: "耗时"
    property string sizeText: "大小"
    property var tagList: []

    readonly property color textTone: isHeader ? AppColors.textSecondary : selected ? "white" : AppColors.textPrimary
    readonly property color mutedTone: selected ? Qt.rgba(1, 1, 1, 0.8) : AppColors.textSecondary

    implicitHeight: isHeader ? 26 : 28
    enabled: !isHeader
    focusPolicy: Qt.NoFocus
    Accessible.name: methodText + " " + hostPathText + " " + statusLabel
    Accessible.role: isHeader ? Accessible.ColumnHeader : Accessible.ListItem

    background: Rectangle {
        color: row.selected ? AppColors.accent
             : row.striped ? AppColors.withOpacity(AppColors.surfaceRaised, 0.55) : "transparent"
        radius: row.isHeader ? 8 : 0
    }

    padding: 0
    contentItem: RowLayout {
        spacing: 8
        Text {
            text: row.timeText
            font: row.isHeader ? AppFont.caption : AppFont.mono
            color: row.mutedTone
            Layout.preferredWidth: 88
            Layout.leftMargin: 8
        }
        Text {
            text: row.appText
            font: AppFont.caption
            color: row.mutedTone
            elide: Text.ElideRight
            Layout.preferredWidth: 70
        }
        Text {
            text: row.methodText
            font: row.isHeader ? AppFont.caption : AppFont.bodyMedium
            color: row.textTone
            elide: Text.ElideRight
            Layout.preferredWidth: 62
        }
        Text {
            text: row.hostPathText
            font: row.isHeader ? AppFont.caption : AppFont.body
            color: row.textTone
            elide: Text.ElideMiddle
            Layout.fillWidth: true
            Layout.minimumWidth: 80
        }
        Row {
            spacing: 3
            visible: !row.isHeader && row.tagList.length > 0
            clip: true
            Layout.maximumWidth: 150
            Repeater {
                model: row.tagList
                delegate: Rectangle {
                    required property string modelData
                    radius: 4
                    color: row.selected ? Qt.rgba(1, 1, 1, 0.22) : AppColors.accentMuted
                    implicitWidth: tagText.implicitWidth + 8
                    implicitHeight: tagText.implicitHeight + 2
                    Text {
                        id: tagText
                        anchors.centerIn: parent
                        text: parent.modelData
                        font.pixelSize: 10
                        color: row.selected ? "white" : AppColors.accent
                    }
                }
            }
        }
        Text {
            text: row.statusLabel
            font: row.isHeader ? AppFont.caption : AppFont.bodyMedium
            color: row.isHeader ? AppColors.textSecondary : row.selected ? "white" : row.statusTone
            horizontalAlignment: Text.AlignRight
            Layout.preferredWidth: 40
        }
        Text {
            text: row.durationText
            font: AppFont.caption
            color: row.mutedTone
            horizontalAlignment: Text.AlignRight
            Layout.preferredWidth: 58
        }
        Text {
            text: row.sizeText
            font: AppFont.caption
            color: row.mutedTone
            horizontalAlignment: Text.AlignRight
            Layout.preferredWidth: 62
            Layout.rightMargin: 8
        }
    }
}
