import QtQuick
import QtQuick.Layouts

Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: AppColors.withOpacity(AppColors.divider, 0.8)
}
