import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Varnock.UI

// The one screen of the application: state, start/stop, certificate actions, the app filter,
// the rule tabs, the CLI actions and the footer. Shown in the main window ("adaptive") and
// the tray popup ("fixed", exactly 540 wide); it reads and writes only the controller.
Rectangle {
    id: root

    required property var viewModel
    property string widthMode: "adaptive"
    // The header rule whose settings are open ("" when none).
    property string editingHeaderID: ""
    property string selectedTab: "forwarding"

    readonly property bool isFixed: widthMode === "fixed"
    readonly property int minimumWidth: isFixed ? 540 : 620
    readonly property int minimumHeight: 560
    readonly property int maximumHeight: isFixed ? 760 : 0
    readonly property bool isRunning: viewModel.run.isRunning
    readonly property bool isToggling: viewModel.actions.isToggling
    // A start or stop, or a certificate or CLI action, runs in the background.
    readonly property bool isBusy: viewModel.actions.isToggling || viewModel.actions.busyAction !== ""
    readonly property string rootProblem: viewModel.certificate.rootCertificateProblem
    property alias appSelectionField: appSelectionField
    property alias scrollView: scrollView

    // The import and response windows outlive the rows that open them; keyed by rule id.
    property var importWindows: ({})
    property var responseWindows: ({})

    function toggleHeaderSettings(id) { editingHeaderID = editingHeaderID === id ? "" : id }

    function openImportWindow(groupId) {
        let window = importWindows[groupId]
        if (!window) {
            window = importWindowComponent.createObject(root, { viewModel: root.viewModel, groupId: groupId })
            importWindows[groupId] = window
        }
        window.present()
        return window
    }

    function openResponseWindow(ruleId) {
        let window = responseWindows[ruleId]
        if (!window) {
            window = responseWindowComponent.createObject(root, { viewModel: root.viewModel, ruleId: ruleId })
            responseWindows[ruleId] = window
        }
        window.present()
        return window
    }

    // Keeps the item that takes keyboard focus inside the visible part of the panel.
    function revealFocusedItem(item) {
        if (!item || !column.contains(column.mapFromItem(item, 0, 0)))
            return
        const flick = scrollView.contentItem
        const top = item.mapToItem(column, 0, 0).y + column.y
        const bottom = top + item.height
        if (top < flick.contentY)
            flick.contentY = Math.max(0, top - 16)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(flick.contentHeight - flick.height, bottom - flick.height + 16)
    }

    objectName: "proxyPanelView"
    color: AppColors.background
    implicitWidth: isFixed ? 540 : 760
    implicitHeight: 680

    Component.onCompleted: viewModel.certificate.refreshRootCertificateTrust()
    Connections {
        target: root.Window.window
        function onVisibleChanged() {
            if (root.Window.window.visible)
                root.viewModel.certificate.refreshRootCertificateTrust()
        }
        function onActiveFocusItemChanged() { root.revealFocusedItem(root.Window.window.activeFocusItem) }
    }

    // The popup has no window frame: a border keeps it apart from what lies beneath.
    Rectangle {
        objectName: "popupBorder"
        visible: root.isFixed
        anchors.fill: parent
        z: 10
        color: "transparent"
        border.width: 1
        border.color: AppColors.isDark ? Qt.rgba(1, 1, 1, 0.18) : Qt.rgba(0, 0, 0, 0.22)
    }

    Component { id: importWindowComponent; ForwardRuleImportWindow {} }

    Dialog {
        id: repairDialog
        objectName: "repairDialog"
        title: "修复根证书"
        modal: true
        anchors.centerIn: parent
        width: Math.min(420, root.width - 32)
        standardButtons: Dialog.Ok | Dialog.Cancel
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            color: AppColors.textPrimary
            font: AppFont.body
            text: "将删除现有根证书和已签发的站点证书，生成新的根证书并重新安装信任。之前信任旧证书的设备需要重新安装。"
        }
        onAccepted: root.viewModel.certificate.repairRootCertificate()
    }
    Component { id: responseWindowComponent; MockResponseWindow {} }

    ScrollView {
        id: scrollView
        anchors.fill: parent
        contentWidth: availableWidth
        contentHeight: column.implicitHeight + 32
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: root.isFixed ? Math.min(508, scrollView.availableWidth - 32) : scrollView.availableWidth - 32
            spacing: 16

            // Header: state, start/stop and the certificate in one compact band, so that the
            // rules start high in the window.
            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true

                RowLayout {
                    spacing: 12
                    Layout.fillWidth: true
                    ColumnLayout {
                        spacing: 4
                        Layout.fillWidth: true
                        RowLayout {
                            spacing: 10
                            SelectableText {
                                text: "Quorvel"
                                font: AppFont.display
                                color: AppColors.textPrimary
                                Accessible.role: Accessible.Heading
                            }
                            StatusPill {
                                objectName: "statusPill"
                                isRunning: root.isRunning
                                Layout.alignment: Qt.AlignVCenter
                            }
                        }
                        SelectableText {
                            objectName: "statusText"
                            text: root.viewModel.run.statusText
                            font: AppFont.body
                            color: AppColors.textSecondary
                            Layout.fillWidth: true
                        }
                    }
                    ProxyButton {
                        id: toggleButton
                        objectName: "toggleButton"
                        buttonStyle: "primary"
                        isRunning: root.isRunning
                        busy: root.isToggling
                        enabled: !root.isBusy
                        systemName: root.isRunning ? "stop.fill" : "play.fill"
                        text: root.isToggling ? (root.isRunning ? "正在关闭..." : "正在开启...")
                                              : (root.isRunning ? "关闭代理" : "开启代理")
                        minimumHeight: 44
                        Layout.preferredWidth: root.isFixed ? 150 : 180
                        Layout.alignment: Qt.AlignVCenter
                        onClicked: if (!root.isBusy) root.viewModel.run.toggleProxy()
                    }
                }
                ActionMessage {
                    objectName: "proxyMessage"
                    text: root.viewModel.actions.actionMessageTarget === "proxy" ? root.viewModel.actions.actionMessage : ""
                }

                // The root certificate: its state on the left, its actions on the right.
                Rectangle {
                    objectName: "certificateBand"
                    color: AppColors.surfaceRaised
                    border.color: AppColors.divider
                    radius: 12
                    Layout.fillWidth: true
                    implicitHeight: certificateColumn.implicitHeight + 16

                    ColumnLayout {
                        id: certificateColumn
                        x: 12
                        y: 8
                        width: parent.width - 24
                        spacing: 6
                        RowLayout {
                            spacing: 8
                            Layout.fillWidth: true
                            SymbolIcon {
                                name: root.rootProblem !== "" ? "exclamationmark.triangle" : "checkmark.shield"
                                color: root.rootProblem !== "" ? AppColors.error
                                       : root.viewModel.certificate.isRootCertificateTrusted ? AppColors.success : AppColors.textSecondary
                                size: 18
                            }
                            SelectableText {
                                objectName: "certificateStateText"
                                text: root.rootProblem !== "" ? root.rootProblem
                                      : root.viewModel.certificate.isRootCertificateTrusted ? "根证书已安装并受信任，HTTPS 可被解密。"
                                      : "未安装根证书：HTTPS 只能透传，规则看不到加密请求。"
                                font: AppFont.caption
                                color: root.rootProblem !== "" ? AppColors.error : AppColors.textPrimary
                                wrapMode: TextEdit.Wrap
                                // Wrapping text takes what the buttons leave, not its natural width.
                                Layout.preferredWidth: 1
                                Layout.fillWidth: true
                            }
                            ProxyButton {
                                objectName: "repairCertificateButton"
                                visible: root.rootProblem !== ""
                                text: "修复根证书"
                                systemName: "wrench"
                                busy: root.viewModel.actions.busyAction === "certificate"
                                enabled: !root.isBusy
                                onClicked: repairDialog.open()
                            }
                            ProxyButton {
                                objectName: "installCertificateButton"
                                visible: root.rootProblem === "" && !root.viewModel.certificate.isRootCertificateTrusted
                                text: "安装并信任根证书"
                                systemName: "checkmark.shield"
                                busy: root.viewModel.actions.busyAction === "certificate"
                                enabled: !root.isBusy
                                onClicked: root.viewModel.certificate.installRootCertificate()
                            }
                            ProxyButton {
                                objectName: "reinstallCertificateButton"
                                visible: root.rootProblem === "" && root.viewModel.certificate.isRootCertificateTrusted
                                text: "重新安装证书"
                                subtitle: "证书已生效"
                                systemName: "arrow.clockwise.circle"
                                busy: root.viewModel.actions.busyAction === "certificate"
                                enabled: !root.isBusy
                                Accessible.description: "证书已生效"
                                onClicked: root.viewModel.certificate.reinstallRootCertificate()
                            }
                            ProxyButton {
                                objectName: "deleteCertificateButton"
                                visible: root.viewModel.certificate.isRootCertificateTrusted || root.rootProblem !== ""
                                text: "删除证书"
                                systemName: "trash"
                                tint: AppColors.error
                                tintMuted: AppColors.withOpacity(AppColors.error, 0.12)
                                enabled: !root.isRunning && !root.isBusy
                                onClicked: root.viewModel.certificate.deleteRootCertificate()
                            }
                        }
                        SelectableText {
                            text: "首次安装后，代理生效的 App 可能需要退出重启后生效。"
                            font: AppFont.caption
                            color: AppColors.textSecondary
                            wrapMode: TextEdit.Wrap
                            Layout.fillWidth: true
                        }
                        ActionMessage {
                            objectName: "certificateMessage"
                            text: root.viewModel.actions.actionMessageTarget === "certificate" ? root.viewModel.actions.actionMessage : ""
                        }
                    }
                }
            }

            // Application filter
            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true

                AppSelectionField {
                    id: appSelectionField
                    objectName: "appSelectionField"
                    title: "代理生效 App"
                    subtitle: "只对选中的 App 执行转发、请求/响应头、CORS、MOCK 和 HTTPS 拦截；未选 App 会尽量透传或原样代理。默认自动选择本机浏览器。"
                    icon: "app.connected.to.app.below.fill"
                    emptyTitle: "所有 App"
                    selectionText: root.viewModel.configuration.sourceApps
                    sheetParent: root
                    onSelectionEdited: (text) => root.viewModel.configuration.sourceApps = text
                }
            }

            SectionDivider {}

            // Rule tabs
            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true

                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    ProxyConfigTabBar {
                        objectName: "tabBar"
                        kinds: root.viewModel.ruleLists.kinds
                        selectedTab: root.selectedTab
                        onTabSelected: (tab) => root.selectedTab = tab
                    }
                    // The traffic needs a list and a detail side by side: a window of its own.
                    HeaderInlineButton {
                        objectName: "trafficLogButton"
                        systemName: "list.bullet.rectangle"
                        text: "请求记录"
                        onClicked: root.viewModel.showTrafficLog()
                    }
                }

                // One section per registered rule kind; each kind brings its own row component,
                // created with the row's model (`rule`) and this panel (`panel`).
                Repeater {
                    model: root.viewModel.ruleLists.kinds
                    delegate: RuleSection {
                        id: section
                        required property var modelData
                        readonly property var rules: root.viewModel.ruleLists.rules(modelData.key)
                        objectName: modelData.key + "Section"
                        visible: root.selectedTab === modelData.key
                        title: modelData.title
                        showTitle: modelData.showTitle
                        systemName: modelData.symbol
                        descriptions: modelData.descriptions
                        runningLine: modelData.runningLine
                        isRunning: root.isRunning
                        count: rules.count
                        emptyTitle: modelData.emptyTitle
                        emptyHint: modelData.emptyHint
                        addTitle: modelData.addTitle
                        onAddRequested: root.viewModel.ruleLists.addRule(modelData.key)

                        Repeater {
                            model: section.rules
                            delegate: Loader {
                                id: rowLoader
                                required property var model
                                Layout.fillWidth: true
                                Component.onCompleted: setSource(Qt.resolvedUrl(section.modelData.row + ".qml"),
                                                                 { rule: model, panel: root })
                                Connections {
                                    target: rowLoader.item
                                    function onDeleteRequested() {
                                        root.viewModel.ruleLists.deleteRule(section.modelData.key, rowLoader.model.id)
                                    }
                                }
                            }
                        }
                    }
                }
            }

            SectionDivider {}

            UpstreamSettingsSection {
                objectName: "upstreamSettings"
                viewModel: root.viewModel.upstream
            }

            SectionDivider {}
            NetworkConditionsSection { objectName: "networkConditions"; model: root.viewModel.networkConditions }
            SectionDivider {}
            DevicesSection { objectName: "devices"; model: root.viewModel.devices }
            SectionDivider {}

            ClientReachSection { viewModel: root.viewModel.run }

            SectionDivider {}

            // Automation
            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true
                RowLayout {
                    spacing: 6
                    SymbolIcon { name: "terminal"; color: AppColors.textPrimary; size: 16 }
                    SelectableText {
                        text: "CLI / Agent"
                        font: AppFont.heading
                        color: AppColors.textPrimary
                    }
                }
                SelectableText {
                    text: "安装后，AI Agent 可通过 quorvelctl 以 JSON 方式读写代理配置，并通过内置 manifest/schema 学习合法命令。"
                    font: AppFont.caption
                    color: AppColors.textSecondary
                    wrapMode: TextEdit.Wrap
                    Layout.fillWidth: true
                }
                SelectableText {
                    objectName: "cliStatusText"
                    text: root.viewModel.cli.cliStatusText
                    font: AppFont.caption
                    color: AppColors.textPrimary
                    Layout.fillWidth: true
                }
                RowLayout {
                    spacing: 8
                    AutomationActionButton {
                        objectName: "installCLIButton"
                        text: "安装/修复 CLI"
                        enabled: !root.isBusy
                        onClicked: root.viewModel.cli.installCLI()
                    }
                    AutomationActionButton {
                        objectName: "uninstallCLIButton"
                        text: "卸载 CLI"
                        enabled: !root.isBusy
                        onClicked: root.viewModel.cli.uninstallCLI()
                    }
                    BusyIndicator {
                        visible: root.viewModel.actions.busyAction === "cli"
                        running: visible
                        Layout.preferredWidth: 18
                        Layout.preferredHeight: 18
                    }
                }
                ActionMessage {
                    objectName: "cliMessage"
                    text: root.viewModel.actions.actionMessageTarget === "cli" ? root.viewModel.actions.actionMessage : ""
                }
            }

            PanelSwitch {
                objectName: "keepAliveSwitch"
                text: "保持客户端连接（一个连接承载多个请求，浏览器和 HTTPS 拦截更快）"
                checked: root.viewModel.configuration.keepClientConnectionsAlive
                onToggled: root.viewModel.configuration.keepClientConnectionsAlive = checked
                Layout.fillWidth: true
            }

            // Start at login
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                PanelSwitch {
                    objectName: "launchAtLoginSwitch"
                    text: "登录时启动（在托盘中运行，并恢复上次的代理状态）"
                    checked: LaunchAtLoginSetting.enabled
                    onToggled: LaunchAtLoginSetting.enabled = checked
                    Layout.fillWidth: true
                }
                SelectableText {
                    objectName: "launchAtLoginError"
                    visible: text !== ""
                    text: LaunchAtLoginSetting.errorText
                    wrapMode: TextEdit.Wrap
                    font: AppFont.caption
                    color: AppColors.textSecondary
                    Layout.fillWidth: true
                }
            }

            SectionDivider {}

            // Footer
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                RowLayout {
                    Layout.fillWidth: true
                    SelectableText {
                        objectName: "endpointText"
                        text: root.viewModel.run.proxyEndpointText
                        font: AppFont.caption
                        color: AppColors.textSecondary
                        Layout.fillWidth: true
                    }
                    AbstractButton {
                        id: quitButton
                        objectName: "quitButton"
                        text: "退出"
                        focusPolicy: Qt.StrongFocus
                        hoverEnabled: true
                        Accessible.name: text
                        Accessible.role: Accessible.Button
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        implicitWidth: quitLabel.implicitWidth + 12
                        implicitHeight: quitLabel.implicitHeight + 8
                        contentItem: Label {
                            id: quitLabel
                            text: quitButton.text
                            font: AppFont.caption
                            color: quitButton.hovered ? AppColors.accent : AppColors.textPrimary
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Item { FocusRing { control: quitButton } }
                        onClicked: root.viewModel.quit()
                    }
                }
                SelectableText {
                    objectName: "versionText"
                    text: root.viewModel.versionText
                    font: AppFont.caption
                    color: AppColors.textSecondary
                    opacity: 0.8
                }
            }
        }
    }
}
