import QtQuick
import Varnock.UI
import QtQuick.Controls
import QtQuick.Layouts

// The chosen client applications as one row; pressing it opens the picker.
ColumnLayout {
    id: field
    property string title
    property string subtitle
    property string icon
    property string selectionText
    property string emptyTitle: "所有 App"
    property var apps: []
    property bool isShowingAppSelection: false
    // Where the sheet is shown (the panel's window content).
    property Item sheetParent: null
    property alias sheet: sheet
    signal selectionEdited(string text)

    readonly property int selectedCount: PanelSupport.selectedCount(selectionText)
    readonly property string selectionTitle: PanelSupport.selectionTitle(selectionText, apps, emptyTitle)
    readonly property string countText: selectedCount > 0 ? qsTr("已选 %1 个").arg(selectedCount) : "所有 App"

    function rescan() { apps = PanelSupport.scanInstalledApps() }
    function edit(text) { selectionEdited(text) }

    spacing: 4
    Layout.fillWidth: true
    Component.onCompleted: if (apps.length === 0) rescan()

    AbstractButton {
        id: row
        objectName: "appSelectionButton"
        Layout.fillWidth: true
        focusPolicy: Qt.StrongFocus
        hoverEnabled: true
        Accessible.name: "选择代理生效 App"
        Accessible.role: Accessible.Button
        Accessible.description: field.countText + "，" + field.selectionTitle
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        implicitHeight: content.implicitHeight + 20
        onClicked: field.isShowingAppSelection = true

        contentItem: Item {
            RowLayout {
                id: content
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 10
                SymbolIcon {
                    name: field.icon
                    color: AppColors.accent
                    size: 18
                    Layout.preferredWidth: 20
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: false
                    Label {
                        text: field.title
                        font: AppFont.bodyMedium
                        color: AppColors.textPrimary
                    }
                    Label {
                        objectName: "selectionCount"
                        text: field.countText
                        font: AppFont.caption
                        color: AppColors.textSecondary
                    }
                }
                Label {
                    objectName: "selectionTitle"
                    text: field.selectionTitle
                    font: AppFont.caption
                    color: PanelSupport.hasInstalledSelection(field.selectionText, field.apps)
                           ? AppColors.textPrimary : AppColors.textSecondary
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignRight
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                }
                Label {
                    text: "选择"
                    font: AppFont.caption
                    color: AppColors.accent
                }
                SymbolIcon {
                    name: "chevron.right"
                    size: 12
                    color: AppColors.textSecondary
                }
            }
        }
        background: Rectangle {
            radius: 12
            color: AppColors.surfaceRaised
            border.width: 1
            border.color: row.hovered ? AppColors.withOpacity(AppColors.accent, 0.35) : AppColors.divider
            FocusRing { control: row; cornerRadius: 12 }
        }
    }

    SelectableText {
        text: field.subtitle
        font: AppFont.caption
        color: AppColors.textSecondary
        wrapMode: TextEdit.Wrap
        Layout.fillWidth: true
    }

    AppSelectionSheet {
        id: sheet
        parent: field.sheetParent ? field.sheetParent : Overlay.overlay
        selectionText: field.selectionText
        apps: field.apps
        emptyTitle: field.emptyTitle
        visible: field.isShowingAppSelection
        onSelectionEdited: (text) => field.edit(text)
        onRefreshRequested: field.rescan()
        onClosed: {
            field.isShowingAppSelection = false
            row.forceActiveFocus()
        }
    }
}
