import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnock.UI

// "请求记录": the live list of finished exchanges with its filters, and the selected exchange in
// detail beside it. The root of a window of its own (opened from the panel and the tray), because
// a list and a detail view side by side need more room than the panel's one column gives.
Rectangle {
    id: root

    // The controller's TrafficLogModel.
    required property var log
    // The controller's WorkbenchViewModel: repeat, edit and resend, compose, compare, open a HAR.
    property var workbench: null
    // The exchange marked to be compared with the one shown ("标记比较"), 0 when none.
    property var compareId: 0
    readonly property bool canResend: !!root.detail.id && (root.detail.kind === "http" || root.detail.kind === "https")
                                      && root.detail.id < 4503599627370496
    // The controller's BreakpointsViewModel (null: the window shows no held exchanges).
    property var breakpoints: null
    // The exchange shown in detail (a snapshot: the log never changes a finished record).
    property var detail: ({})
    property alias listView: list
    readonly property int minimumWidth: 760
    readonly property int minimumHeight: 480

    objectName: "trafficLogView"
    color: AppColors.background
    implicitWidth: 1180
    implicitHeight: 720

    function select(row) {
        list.currentIndex = row
        root.detail = row >= 0 ? root.log.detail(row) : ({})
    }

    RequestEditorWindow {
        id: editor
        workbench: root.workbench
    }
    ExchangeCompareWindow {
        id: compareWindow
    }
    // A request sent from here: its new exchange is selected once the list has it.
    Connections {
        target: root.workbench
        function onSent(id) {
            root.log.refresh()
            root.select(root.log.rowOf(id))
        }
    }

    // An open WebSocket shown in detail: its finished record takes over, and the detail with it.
    Connections {
        target: root.log
        function onLiveExchangeFinished(liveId, id) {
            if (root.detail.id === liveId) root.select(root.log.rowOf(id))
        }
    }

    readonly property var statusOptions: [
        { value: "", title: "全部" },
        { value: "2xx", title: "2xx" },
        { value: "3xx", title: "3xx" },
        { value: "4xx", title: "4xx" },
        { value: "5xx", title: "5xx" },
        { value: "none", title: "无响应" }
    ]
    function statusColor(statusClass, failed) {
        if (statusClass >= 5 || (statusClass === 0 && failed)) return AppColors.error
        if (statusClass === 4) return AppColors.warning
        if (statusClass === 2 || statusClass === 1) return AppColors.success
        return AppColors.textSecondary
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        // Title, filters and actions.
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            SymbolIcon { name: "list.bullet.rectangle"; color: AppColors.textPrimary; size: 18 }
            Label {
                text: "请求记录"
                font: AppFont.heading
                color: AppColors.textPrimary
                Accessible.role: Accessible.Heading
            }
            Label {
                objectName: "trafficCountText"
                text: root.log.count === root.log.totalCount ? root.log.totalCount + " 条"
                                                             : root.log.count + " / " + root.log.totalCount + " 条"
                font: AppFont.caption
                color: AppColors.textSecondary
            }
            Item { Layout.preferredWidth: 8 }
            PlainTextField {
                objectName: "trafficFilterField"
                placeholderText: "按 URL 过滤"
                Layout.fillWidth: true
                Layout.minimumWidth: 160
                onTextChanged: root.log.filterText = text
            }
            CheckBox {
                objectName: "trafficSearchContentCheckBox"
                text: "搜索头和正文"
                font: AppFont.caption
                checked: root.log.searchContent
                onToggled: root.log.searchContent = checked
                ToolTip.visible: hovered
                ToolTip.text: "过滤文字也在请求头、响应头和记录保留的正文里查找"
            }
            SegmentedPicker {
                objectName: "trafficStatusFilter"
                options: root.statusOptions
                value: root.log.statusFilter
                Accessible.name: "按状态过滤"
                onEdited: (value) => root.log.statusFilter = value
            }
            PanelComboBox {
                id: appFilter
                objectName: "trafficAppFilter"
                model: ["所有 App"].concat(root.log.apps)
                Layout.preferredWidth: 130
                Accessible.name: "按 App 过滤"
                onActivated: root.log.appFilter = currentIndex > 0 ? currentText : ""
            }
            PanelSwitch {
                objectName: "trafficBreakpointSwitch"
                visible: root.breakpoints !== null
                text: "断点"
                checked: root.breakpoints !== null && root.breakpoints.enabled
                onToggled: root.breakpoints.enabled = checked
                ToolTip.visible: hovered
                ToolTip.text: root.breakpoints === null ? ""
                              : root.breakpoints.ruleCount > 0 ? "开启后，符合断点规则的请求和响应会暂停在这里"
                                                               : "还没有断点规则（quorvelctl break add）"
            }
            HeaderInlineButton {
                objectName: "trafficPauseButton"
                systemName: root.log.paused ? "play.fill" : "pause.fill"
                text: root.log.paused ? "继续" : "暂停"
                onClicked: root.log.paused = !root.log.paused
            }
            HeaderInlineButton {
                objectName: "trafficClearButton"
                systemName: "trash"
                text: "清空"
                onClicked: { root.log.clear(); root.select(-1) }
            }
            CheckBox {
                objectName: "trafficRedactCheckBox"
                text: "隐去凭据"
                font: AppFont.caption
                checked: root.log.redactExport
                onToggled: root.log.redactExport = checked
                ToolTip.visible: hovered
                ToolTip.text: "导出时把 Authorization、Cookie、Set-Cookie 等凭据的值换成 [redacted]"
            }
            HeaderInlineButton {
                objectName: "trafficExportButton"
                systemName: "square.and.arrow.up"
                text: "导出 HAR"
                enabled: root.log.count > 0
                onClicked: root.log.chooseHARFile()
            }
        }
        // Actions on the exchange shown: send it again (as captured or edited), compose one,
        // compare two, open a HAR file.
        RowLayout {
            objectName: "workbenchActions"
            visible: root.workbench !== null
            spacing: 8
            Layout.fillWidth: true
            HeaderInlineButton {
                objectName: "resendButton"
                systemName: "arrow.clockwise.circle"
                text: "重发"
                enabled: root.workbench !== null && root.canResend && !root.workbench.busy
                onClicked: root.workbench.resend(root.detail.id)
            }
            HeaderInlineButton {
                objectName: "editResendButton"
                systemName: "doc"
                text: "编辑后重发"
                enabled: root.canResend
                onClicked: editor.present(root.workbench.draft(root.detail.id))
            }
            HeaderInlineButton {
                objectName: "composeButton"
                systemName: "plus"
                text: "新建请求"
                onClicked: editor.present(root.workbench.draft(0))
            }
            HeaderInlineButton {
                objectName: "markCompareButton"
                systemName: "link"
                text: root.compareId ? "已标记 #" + root.compareId : "标记比较"
                enabled: !!root.detail.id
                onClicked: root.compareId = root.detail.id
            }
            HeaderInlineButton {
                objectName: "compareButton"
                systemName: "arrow.up.left.and.arrow.down.right"
                text: "比较"
                enabled: !!root.compareId && !!root.detail.id && root.compareId !== root.detail.id
                onClicked: compareWindow.present(root.workbench.compare(root.compareId, root.detail.id))
            }
            HeaderInlineButton {
                objectName: "openHARButton"
                systemName: "folder"
                text: "打开 HAR"
                onClicked: root.workbench.chooseHARFile()
            }
            Label {
                objectName: "workbenchMessage"
                text: root.workbench ? root.workbench.message : ""
                font: AppFont.caption
                color: AppColors.textSecondary
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        Label {
            objectName: "trafficExportMessage"
            visible: text !== ""
            text: root.log.exportMessage
            font: AppFont.caption
            color: AppColors.textSecondary
            elide: Text.ElideMiddle
            Layout.fillWidth: true
        }

        Loader {
            objectName: "pausedExchangesLoader"
            active: root.breakpoints !== null
            visible: active && root.breakpoints.count > 0
            Layout.fillWidth: true
            sourceComponent: PausedExchangesView { breakpoints: root.breakpoints }
        }

        SplitView {
            orientation: Qt.Horizontal
            handle: Rectangle {
                implicitWidth: 8
                color: "transparent"
                Rectangle {
                    anchors.centerIn: parent
                    width: 2
                    height: 32
                    radius: 1
                    color: SplitHandle.hovered || SplitHandle.pressed ? AppColors.accent : AppColors.divider
                }
            }
            Layout.fillWidth: true
            Layout.fillHeight: true

            // The list, newest at the bottom; it follows new exchanges while scrolled to the end.
            Rectangle {
                SplitView.preferredWidth: root.width * 0.6
                SplitView.minimumWidth: 360
                color: AppColors.surface
                border.color: AppColors.divider
                radius: 8
                clip: true

                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 1
                    spacing: 0

                    // Column titles.
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 26
                        color: AppColors.surfaceRaised
                        radius: 8
                        TrafficLogRow {
                            anchors.fill: parent
                            isHeader: true
                        }
                    }

                    ListView {
                        id: list
                        objectName: "trafficList"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        model: root.log
                        reuseItems: true
                        boundsBehavior: Flickable.StopAtBounds
                        currentIndex: -1
                        highlightMoveDuration: 0
                        keyNavigationEnabled: true
                        focus: true
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                        property bool following: true
                        onMovementEnded: following = atYEnd
                        onCountChanged: if (following) Qt.callLater(list.positionViewAtEnd)
                        // Rows leaving at the top move the index, not the selection: the detail
                        // is fetched again only for another exchange (keys, a click).
                        onCurrentIndexChanged: if (currentItem && currentItem.exchangeId !== root.detail.id)
                                                   root.detail = root.log.detail(currentIndex)

                        delegate: TrafficLogRow {
                            required property int index
                            required property var exchangeId
                            required property string time
                            required property string app
                            required property string method
                            required property string hostPath
                            required property string statusText
                            required property int statusClass
                            required property bool failed
                            required property string duration
                            required property string size
                            required property var tags
                            width: ListView.view.width
                            selected: ListView.isCurrentItem
                            striped: index % 2 === 1
                            timeText: time
                            appText: app
                            methodText: method
                            hostPathText: hostPath
                            statusLabel: statusText
                            statusTone: root.statusColor(statusClass, failed)
                            durationText: duration
                            sizeText: size
                            tagList: tags
                            onClicked: { list.following = false; root.select(index) }
                        }

                        Label {
                            anchors.centerIn: parent
                            visible: list.count === 0
                            text: root.log.totalCount > 0 ? "没有符合过滤条件的请求" : "还没有请求。开启代理后，经过 Quorvel 的请求会出现在这里。"
                            font: AppFont.caption
                            color: AppColors.textSecondary
                        }
                    }
                }
            }

            ExchangeDetailView {
                objectName: "exchangeDetail"
                SplitView.fillWidth: true
                SplitView.minimumWidth: 320
                detail: root.detail
                log: root.log
                row: list.currentIndex
            }
        }
    }
}
