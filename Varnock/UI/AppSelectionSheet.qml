import QtQuick
import Varnock.UI
import QtQuick.Controls
import QtQuick.Layouts

// Searchable list of the installed applications with check marks.
Popup {
    id: sheet
    property string selectionText
    property var apps: []
    property string emptyTitle: "所有 App"
    property string searchText
    signal selectionEdited(string text)
    signal refreshRequested()

    readonly property var filteredApps: PanelSupport.filteredApps(apps, searchText)
    readonly property int selectedCount: PanelSupport.selectedCount(selectionText)
    readonly property string statusText: selectedCount > 0 ? qsTr("已选择 %1 个 App").arg(selectedCount) : emptyTitle

    function toggle(executableName) { selectionEdited(PanelSupport.toggled(selectionText, executableName)) }
    function dismiss() { close() }

    objectName: "appSelectionSheet"
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: parent
    // At least 600 × 584 where the window allows it (the tray popup is narrower).
    width: parent ? Math.min(Math.max(600, parent.width * 0.8), parent.width - 16) : 600
    height: parent ? Math.min(Math.max(584, implicitHeight), parent.height - 16) : 584
    padding: 20
    onAboutToShow: {
        searchText = ""
        searchField.forceActiveFocus()
    }

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.35) }
    background: Rectangle {
        radius: 16
        color: AppColors.background
        border.width: 1
        border.color: AppColors.divider
    }

    contentItem: ColumnLayout {
        spacing: 12
        Keys.onReturnPressed: sheet.dismiss()
        Keys.onEnterPressed: sheet.dismiss()

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                Label {
                    text: "选择代理生效 App"
                    font: AppFont.heading
                    color: AppColors.textPrimary
                }
                Label {
                    text: "未选择时对所有 App 生效；选择后只处理勾选应用产生的请求。底部按钮可快速切换所有 App 或恢复默认浏览器。网络中的设备（手机、平板）没有本机 App：选择中写入 devices 即包含它们。"
                    font: AppFont.caption
                    color: AppColors.textSecondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            HeaderIconButton {
                objectName: "closeSheetButton"
                systemName: "xmark"
                accessibilityLabel: "关闭应用选择"
                implicitWidth: 28
                implicitHeight: 28
                Layout.alignment: Qt.AlignTop
                onClicked: sheet.dismiss()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: searchRow.implicitHeight + 12
            radius: 9
            color: AppColors.surface
            border.width: searchField.activeFocus ? 2 : 1
            border.color: searchField.activeFocus ? AppColors.accent : AppColors.divider
            RowLayout {
                id: searchRow
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 6
                spacing: 6
                SymbolIcon { name: "magnifyingglass"; size: 14; color: AppColors.textSecondary }
                TextField {
                    id: searchField
                    objectName: "searchField"
                    Layout.fillWidth: true
                    text: sheet.searchText
                    placeholderText: "搜索应用名称、可执行文件或 Bundle ID"
                    placeholderTextColor: AppColors.textSecondary
                    font: AppFont.body
                    color: AppColors.textPrimary
                    selectByMouse: true
                    Accessible.name: "搜索应用名称、可执行文件或 Bundle ID"
                    background: null
                    onTextEdited: sheet.searchText = text
                    Keys.onReturnPressed: sheet.dismiss()
                    Keys.onEnterPressed: sheet.dismiss()
                }
                HeaderIconButton {
                    objectName: "clearSearchButton"
                    visible: sheet.searchText !== ""
                    systemName: "xmark.circle.fill"
                    accessibilityLabel: "清空搜索"
                    onClicked: {
                        sheet.searchText = ""
                        searchField.forceActiveFocus()
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "sheetStatus"
                text: sheet.statusText
                font: AppFont.caption
                color: AppColors.textSecondary
                Layout.fillWidth: true
            }
            HeaderInlineButton {
                objectName: "refreshButton"
                text: "刷新列表"
                onClicked: sheet.refreshRequested()
                contentItem: Label {
                    text: "刷新列表"
                    font: AppFont.caption
                    color: AppColors.accent
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }

        ListView {
            id: list
            objectName: "appList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 300
            Layout.preferredHeight: 420
            Layout.maximumHeight: 420
            clip: true
            spacing: 4
            model: sheet.filteredApps
            activeFocusOnTab: false
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            delegate: AbstractButton {
                id: appRow
                required property var modelData
                readonly property bool chosen: PanelSupport.isChosen(sheet.selectionText, modelData.executableName)
                objectName: "appRow_" + modelData.executableName
                width: ListView.view.width
                implicitHeight: rowContent.implicitHeight + 12
                focusPolicy: Qt.StrongFocus
                hoverEnabled: true
                Accessible.name: modelData.displayName + "，" + (chosen ? "已选择" : "未选择")
                Accessible.role: Accessible.CheckBox
                Accessible.checkable: true
                Accessible.checked: chosen
                Keys.onReturnPressed: sheet.dismiss()
                Keys.onEnterPressed: sheet.dismiss()
                onClicked: sheet.toggle(modelData.executableName)
                onActiveFocusChanged: if (activeFocus) ListView.view.positionViewAtIndex(index, ListView.Contain)

                contentItem: Item {
                    RowLayout {
                        id: rowContent
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 10
                        spacing: 10
                        AppIcon {
                            source: appRow.modelData.icon
                            name: appRow.modelData.displayName
                            tint: AppColors.accent
                            Layout.preferredWidth: 28
                            Layout.preferredHeight: 28
                        }
                        ColumnLayout {
                            spacing: 1
                            Layout.fillWidth: true
                            Label {
                                text: appRow.modelData.displayName
                                font: AppFont.bodyMedium
                                color: AppColors.textPrimary
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Layout.fillWidth: true
                            }
                            Label {
                                text: appRow.modelData.executableName
                                font: AppFont.caption
                                color: AppColors.textSecondary
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Layout.fillWidth: true
                            }
                        }
                        SymbolIcon {
                            name: appRow.chosen ? "checkmark.circle.fill" : "circle"
                            color: appRow.chosen ? AppColors.success : AppColors.textSecondary
                            size: 18
                        }
                    }
                }
                background: Rectangle {
                    radius: 9
                    color: appRow.chosen ? AppColors.withOpacity(AppColors.accent, 0.08)
                         : (appRow.hovered ? AppColors.withOpacity(AppColors.surfaceRaised, 0.8) : "transparent")
                    FocusRing { control: appRow; cornerRadius: 9 }
                }
            }

            ColumnLayout {
                anchors.centerIn: parent
                visible: list.count === 0
                spacing: 8
                SymbolIcon {
                    name: "magnifyingglass"
                    size: 24
                    color: AppColors.textSecondary
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    objectName: "emptyListText"
                    text: sheet.apps.length > 0 ? "没有匹配的应用" : "未扫描到可用应用"
                    font: AppFont.body
                    color: AppColors.textSecondary
                    Layout.alignment: Qt.AlignHCenter
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ProxyButton {
                objectName: "allAppsButton"
                text: "所有 App"
                tint: AppColors.textPrimary
                tintMuted: AppColors.surfaceRaised
                minimumHeight: 32
                onClicked: sheet.selectionEdited("")
            }
            ProxyButton {
                objectName: "resetBrowsersButton"
                text: "重置为浏览器"
                tint: AppColors.textPrimary
                tintMuted: AppColors.surfaceRaised
                minimumHeight: 32
                onClicked: sheet.selectionEdited(PanelSupport.defaultBrowserExecutableNames())
            }
            Item { Layout.fillWidth: true }
            ProxyButton {
                objectName: "doneButton"
                text: "完成"
                minimumHeight: 32
                implicitWidth: 88
                onClicked: sheet.dismiss()
            }
        }
    }
}
