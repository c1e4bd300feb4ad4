import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnock.UI

// One exchange in full: the request line and outcome, "复制为 curl", the rules that acted, the
// timings as a waterfall, then the request and the response with their headers and bodies.
Rectangle {
    id: view

    // A map from TrafficLogModel.detail(); empty when nothing is selected.
    property var detail: ({})
    property var log
    property int row: -1
    property string section: "response"
    readonly property bool hasDetail: detail && detail.id !== undefined
    property string copiedText: ""

    color: AppColors.surface
    border.color: AppColors.divider
    radius: 8
    clip: true

    onDetailChanged: {
        copiedText = ""
        // Only a WebSocket has messages to show.
        if (section === "messages" && !(hasDetail && detail.kind === "websocket")) section = "response"
    }

    function phaseColor(name) {
        switch (name) {
        case "decide": return AppColors.textSecondary
        case "connect": return "#3E8ED0"
        case "tls": return "#8A63D2"
        case "wait": return AppColors.success
        default: return AppColors.accent
        }
    }

    Label {
        anchors.centerIn: parent
        visible: !view.hasDetail
        text: "选择一条请求查看详情"
        font: AppFont.caption
        color: AppColors.textSecondary
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        anchors.margins: 1
        visible: view.hasDetail
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth - 24
            x: 12
            y: 12
            spacing: 10

            // Request line and outcome.
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                Label {
                    text: view.hasDetail ? view.detail.method : ""
                    font: AppFont.heading
                    color: AppColors.textPrimary
                }
                Label {
                    objectName: "detailStatus"
                    text: view.hasDetail ? (view.detail.statusText + (view.detail.reason ? " " + view.detail.reason : "")) : ""
                    font: AppFont.heading
                    color: !view.hasDetail ? AppColors.textPrimary
                         : view.detail.status >= 500 || (view.detail.status === 0 && view.detail.outcome !== "completed") ? AppColors.error
                         : view.detail.status >= 400 ? AppColors.warning : AppColors.success
                }
                Item { Layout.fillWidth: true }
                ProxyButton {
                    objectName: "copyCurlButton"
                    text: view.copiedText !== "" ? view.copiedText : "复制为 curl"
                    systemName: "doc.on.doc"
                    minimumHeight: 30
                    enabled: view.hasDetail && view.detail.curl !== ""
                    onClicked: view.copiedText = view.log.copyCurl(view.row) ? "已复制" : "无法复制"
                }
            }
            SelectableText {
                objectName: "detailURL"
                text: view.hasDetail ? view.detail.url : ""
                font: AppFont.mono
                color: AppColors.textPrimary
                wrapMode: TextEdit.WrapAnywhere
                Layout.fillWidth: true
            }
            SelectableText {
                text: !view.hasDetail ? ""
                      : [view.detail.started,
                         view.detail.app ? "App：" + view.detail.app + (view.detail.rulesApplied ? "" : "（未选中，规则未生效）") : "",
                         view.detail.httpVersion,
                         "结果：" + view.detail.outcomeText,
                         view.detail.target && view.detail.target !== view.detail.url ? "实际目标：" + view.detail.target : "",
                         view.detail.kind === "tunnel" || view.detail.kind === "websocket"
                             ? "上行 " + view.detail.bytesUp + " · 下行 " + view.detail.bytesDown : ""]
                        .filter(part => part !== "").join("  ·  ")
                font: AppFont.caption
                color: AppColors.textSecondary
                wrapMode: TextEdit.Wrap
                Layout.fillWidth: true
            }
            SelectableText {
                visible: view.hasDetail && view.detail.error !== ""
                text: view.hasDetail ? view.detail.error : ""
                font: AppFont.caption
                color: AppColors.error
                wrapMode: TextEdit.Wrap
                Layout.fillWidth: true
            }

            // The rules that acted.
            Flow {
                objectName: "detailRules"
                spacing: 6
                Layout.fillWidth: true
                Label {
                    text: "规则"
                    font: AppFont.caption
                    color: AppColors.textSecondary
                    height: 20
                    verticalAlignment: Text.AlignVCenter
                }
                Label {
                    visible: view.hasDetail && view.detail.rules.length === 0
                    text: "没有规则作用于这条请求"
                    font: AppFont.caption
                    color: AppColors.textSecondary
                    height: 20
                    verticalAlignment: Text.AlignVCenter
                }
                Repeater {
                    model: view.hasDetail ? view.detail.rules : []
                    delegate: Rectangle {
                        required property var modelData
                        radius: 5
                        color: AppColors.accentMuted
                        implicitWidth: ruleText.implicitWidth + 12
                        implicitHeight: 20
                        Label {
                            id: ruleText
                            anchors.centerIn: parent
                            text: parent.modelData.label
                                  + (parent.modelData.group ? " · " + parent.modelData.group : "")
                                  + (parent.modelData.text ? " · " + parent.modelData.text : "")
                            font: AppFont.caption
                            color: AppColors.accent
                        }
                    }
                }
            }

            // Timings as a waterfall: one bar per phase, placed on the exchange's duration.
            ColumnLayout {
                objectName: "detailWaterfall"
                visible: view.hasDetail && view.detail.phases.length > 0
                spacing: 3
                Layout.fillWidth: true
                Repeater {
                    model: view.hasDetail ? view.detail.phases : []
                    delegate: RowLayout {
                        required property var modelData
                        spacing: 8
                        Layout.fillWidth: true
                        Label {
                            text: modelData.label
                            font: AppFont.caption
                            color: AppColors.textSecondary
                            Layout.preferredWidth: 64
                        }
                        Item {
                            Layout.fillWidth: true
                            implicitHeight: 10
                            Rectangle {
                                anchors.fill: parent
                                radius: 3
                                color: AppColors.surfaceRaised
                            }
                            Rectangle {
                                readonly property real total: Math.max(view.detail.total, 0.001)
                                x: parent.width * modelData.start / total
                                width: Math.max(2, parent.width * (modelData.end - modelData.start) / total)
                                height: parent.height
                                radius: 3
                                color: view.phaseColor(modelData.name)
                            }
                        }
                        Label {
                            text: (modelData.end - modelData.start).toFixed(1) + " ms"
                            font: AppFont.caption
                            color: AppColors.textSecondary
                            horizontalAlignment: Text.AlignRight
                            Layout.preferredWidth: 70
                        }
                    }
                }
            }

            SegmentedPicker {
                objectName: "detailSectionPicker"
                options: view.hasDetail && view.detail.kind === "websocket"
                         ? [{ value: "request", title: "请求" }, { value: "response", title: "响应" }, { value: "messages", title: "消息" }]
                         : [{ value: "request", title: "请求" }, { value: "response", title: "响应" }]
                value: view.section
                onEdited: (value) => view.section = value
            }

            WebSocketMessageList {
                objectName: "webSocketMessages"
                visible: view.hasDetail && view.detail.kind === "websocket" && view.section === "messages"
                log: view.log
                row: visible ? view.row : -1
                exchangeId: view.hasDetail ? view.detail.id : 0
                note: view.hasDetail && view.detail.messageNote ? view.detail.messageNote : ""
                Layout.fillWidth: true
            }
            ExchangeHeaderList {
                visible: view.section !== "messages"
                title: view.section === "request" ? "请求头（收到的）" : "响应头（发给客户端的）"
                headers: !view.hasDetail ? []
                         : view.section === "request" ? view.detail.requestHeaders
                         : (view.detail.clientResponseHeaders.length > 0 ? view.detail.clientResponseHeaders
                                                                          : view.detail.responseHeaders)
                Layout.fillWidth: true
            }
            ExchangeHeaderList {
                title: view.section === "request" ? "发往上游的请求头" : "上游返回的响应头"
                visible: headers.length > 0 && view.section !== "messages"
                headers: !view.hasDetail ? []
                         : view.section === "request" ? view.detail.forwardedRequestHeaders
                         : (view.detail.clientResponseHeaders.length > 0 ? view.detail.responseHeaders : [])
                collapsed: true
                Layout.fillWidth: true
            }
            ExchangeBodyView {
                visible: view.section !== "messages"
                objectName: view.section === "request" ? "requestBodyView" : "responseBodyView"
                title: view.section === "request" ? "请求体" : "响应体"
                body: !view.hasDetail ? ({}) : view.section === "request" ? view.detail.requestBody : view.detail.responseBody
                Layout.fillWidth: true
            }
            Item { implicitHeight: 12 }
        }
    }
}
