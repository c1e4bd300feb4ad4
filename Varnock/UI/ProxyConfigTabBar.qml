import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The rule tabs as one capsule of equal-width buttons, one per registered rule kind.
Rectangle {
    id: bar
    property string selectedTab: "forwarding"
    // The rule kinds (the controller's ruleLists.kinds): key, tabTitle, symbol.
    property var kinds: []
    signal tabSelected(string tab)

    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 6
    radius: height / 2
    color: AppColors.surfaceRaised
    border.width: 1
    border.color: AppColors.divider
    Accessible.role: Accessible.PageTabList

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 3
        spacing: 2
        Repeater {
            model: bar.kinds
            delegate: AbstractButton {
                id: tab
                required property var modelData
                readonly property bool selected: bar.selectedTab === modelData.key
                objectName: "tab_" + modelData.key
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: Math.max(32, tabContent.implicitHeight + 10)
                focusPolicy: Qt.StrongFocus
                Accessible.name: modelData.tabTitle
                Accessible.role: Accessible.PageTab
                Accessible.checkable: true
                Accessible.checked: selected
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: bar.tabSelected(modelData.key)

                contentItem: Item {
                    Row {
                        id: tabContent
                        anchors.centerIn: parent
                        spacing: 5
                        SymbolIcon {
                            name: tab.modelData.symbol
                            size: 13
                            color: tab.selected ? "white" : AppColors.textSecondary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Label {
                            text: tab.modelData.tabTitle
                            font: AppFont.caption
                            color: tab.selected ? "white" : AppColors.textSecondary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
                background: Rectangle {
                    radius: height / 2
                    color: tab.selected ? AppColors.accent : "transparent"
                    FocusRing { control: tab; cornerRadius: parent.radius }
                }
            }
        }
    }
}
