import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One rule tab: title, description, the running note, the rows (or the empty view) and the
// add button.
ColumnLayout {
    id: section
    property string title
    property string systemName
    property var descriptions: []
    property string runningLine
    property bool isRunning: false
    property int count: 0
    // What the tab shows while its list is empty.
    property string emptyTitle
    property string emptyHint
    property string addTitle
    // Off where the tab above already says the same words.
    property bool showTitle: true
    default property alias rows: rowsColumn.data
    signal addRequested()

    spacing: 8
    Layout.fillWidth: true

    RowLayout {
        visible: section.showTitle
        spacing: 6
        SymbolIcon { name: section.systemName; color: AppColors.textPrimary; size: 16; weight: 2.2 }
        SelectableText {
            text: section.title
            font: AppFont.heading
            color: AppColors.textPrimary
        }
    }
    Repeater {
        model: section.descriptions
        delegate: SelectableText {
            required property string modelData
            text: modelData
            font: AppFont.caption
            color: AppColors.textSecondary
            wrapMode: TextEdit.Wrap
            Layout.fillWidth: true
        }
    }
    SelectableText {
        objectName: "runningLine"
        visible: section.isRunning
        text: section.runningLine
        font: AppFont.caption
        color: AppColors.success
        wrapMode: TextEdit.Wrap
        Layout.fillWidth: true
    }
    Loader {
        objectName: "emptyView"
        active: section.count === 0
        visible: active
        sourceComponent: Component {
            EmptyRulesView {
                objectName: "emptyRulesView"
                systemName: section.systemName
                title: section.emptyTitle
                hint: section.emptyHint
            }
        }
        Layout.fillWidth: true
    }
    ColumnLayout {
        id: rowsColumn
        spacing: 8
        Layout.fillWidth: true
    }
    HeaderInlineButton {
        objectName: "addButton"
        systemName: "plus"
        text: section.addTitle
        accessibilityLabel: section.addTitle
        onClicked: section.addRequested()
    }
}
