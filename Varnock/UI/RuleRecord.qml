import QtQuick

// One rule of a controller list, found by id: lets a window edit the same element as its row
// and follow edits made elsewhere.
QtObject {
    id: record
    property var model
    property string ruleId
    property int revision: 0
    readonly property int row: { revision; return model ? model.indexOfId(ruleId) : -1 }

    function field(name) {
        const r = row
        return r >= 0 ? model.get(r)[name] : ""
    }
    function setField(name, value) {
        if (row >= 0)
            model.setField(row, name, value)
    }

    property Connections watcher: Connections {
        target: record.model
        function onDataChanged() { record.revision++ }
        function onRowsInserted() { record.revision++ }
        function onRowsRemoved() { record.revision++ }
        function onModelReset() { record.revision++ }
    }
}
