import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// "比较": two exchanges' differences (WorkbenchViewModel.compare): heads field by field, and the
// bodies, structurally when both are JSON.
Window {
    id: window

    // The comparison: {a, b, equal, differences: [{path, a, b}], requestBody, responseBody}.
    property var result: ({})

    function present(comparison) {
        result = comparison
        if (!visible) {
            x = Screen.virtualX + (Screen.width - width) / 2
            y = Screen.virtualY + (Screen.height - height) / 2
        }
        show()
        raise()
        requestActivate()
    }
    function shown(value) {
        return value === null || value === undefined ? "—" : typeof value === "object" ? JSON.stringify(value) : String(value)
    }
    function rows() {
        var list = (result.differences || []).slice()
        var parts = [["请求体", result.requestBody], ["响应体", result.responseBody]]
        for (var i = 0; i < parts.length; ++i) {
            var body = parts[i][1]
            if (!body || body.equal) continue
            if (body.format === "json") {
                for (var j = 0; j < body.differences.length; ++j)
                    list.push({ path: parts[i][0] + " " + body.differences[j].path,
                                a: body.differences[j].a, b: body.differences[j].b })
            } else {
                list.push({ path: parts[i][0], a: body.format === "binary" ? "（二进制）" : body.a,
                            b: body.format === "binary" ? "（二进制，不同）" : body.b })
            }
        }
        return list
    }

    title: "比较 #" + (result.a || "") + " 与 #" + (result.b || "")
    width: 880
    height: 560
    minimumWidth: 600
    minimumHeight: 360
    color: AppColors.background
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowCloseButtonHint | Qt.WindowMinimizeButtonHint | Qt.WindowMaximizeButtonHint

    ColumnLayout {
        objectName: "exchangeCompare"
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        Label {
            objectName: "compareSummary"
            text: window.result.equal ? "两条记录相同" : window.rows().length + " 处不同"
            font: AppFont.heading
            color: AppColors.textPrimary
        }
        ListView {
            objectName: "compareList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: window.rows()
            spacing: 2
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: Rectangle {
                required property var modelData
                required property int index
                width: ListView.view.width
                implicitHeight: line.implicitHeight + 10
                color: index % 2 === 1 ? AppColors.withOpacity(AppColors.surfaceRaised, 0.55) : "transparent"
                RowLayout {
                    id: line
                    anchors.fill: parent
                    anchors.margins: 5
                    spacing: 10
                    SelectableText {
                        text: modelData.path
                        font: AppFont.mono
                        color: AppColors.textSecondary
                        Layout.preferredWidth: 220
                        wrapMode: TextEdit.WrapAnywhere
                    }
                    SelectableText {
                        text: window.shown(modelData.a)
                        font: AppFont.mono
                        color: AppColors.error
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        wrapMode: TextEdit.WrapAnywhere
                    }
                    SelectableText {
                        text: window.shown(modelData.b)
                        font: AppFont.mono
                        color: AppColors.success
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        wrapMode: TextEdit.WrapAnywhere
                    }
                }
            }
        }
    }
}
