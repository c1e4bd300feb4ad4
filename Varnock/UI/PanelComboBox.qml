import QtQuick
import QtQuick.Controls

// The panel's drop-down: a rounded field on the surface colour, its list in the same colours.
ComboBox {
    id: control

    font: AppFont.caption
    hoverEnabled: true

    contentItem: Text {
        leftPadding: 10
        rightPadding: control.indicator.width + 4
        text: control.displayText
        font: control.font
        color: AppColors.textPrimary
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: SymbolIcon {
        x: control.width - width - 8
        y: (control.height - height) / 2
        name: "chevron.right"
        rotation: 90
        size: 12
        color: control.hovered ? AppColors.accent : AppColors.textSecondary
    }
    background: Rectangle {
        implicitHeight: 28
        radius: 7
        color: AppColors.surface
        border.color: control.activeFocus || control.hovered ? AppColors.accent : AppColors.divider
    }
    delegate: ItemDelegate {
        id: option
        required property var modelData
        required property int index
        width: ListView.view ? ListView.view.width : implicitWidth
        highlighted: control.highlightedIndex === index
        contentItem: Text {
            text: option.modelData
            font: control.font
            color: option.highlighted ? "white" : AppColors.textPrimary
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 5
            color: option.highlighted ? AppColors.accent : "transparent"
        }
    }
    popup: Popup {
        y: control.height + 2
        width: control.width
        implicitHeight: contentItem.implicitHeight + 8
        padding: 4
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
        }
        background: Rectangle {
            radius: 8
            color: AppColors.surface
            border.color: AppColors.divider
        }
    }
}
