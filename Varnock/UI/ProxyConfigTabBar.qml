import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The four rule tabs as one capsule of equal-width buttons.
Rectangle {
    id: bar
    property string selectedTab: "forwarding"
    signal tabSelected(string tab)

    readonly property var tabs: [
        { value: "forwarding", title: "请求转发", symbol: "arrow.triangle.branch" },
        { value: "headers", title: "请求/响应头", symbol: "text.badge.plus" },
        { value: "cors", title: "CORS", symbol: "globe.badge.chevron.backward" },
        { value: "mock", title: "MOCK", symbol: "curlybraces.square" }
    ]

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
            model: bar.tabs
            delegate: AbstractButton {
                id: tab
                required property var modelData
                readonly property bool selected: bar.selectedTab === modelData.value
                objectName: "tab_" + modelData.value
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: Math.max(32, tabContent.implicitHeight + 10)
                focusPolicy: Qt.StrongFocus
                Accessible.name: modelData.title
                Accessible.role: Accessible.PageTab
                Accessible.checkable: true
                Accessible.checked: selected
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: bar.tabSelected(modelData.value)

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
                            text: tab.modelData.title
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
