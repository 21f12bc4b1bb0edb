pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import "keyed_rows.js" as KeyedRows

// "ACTIVE CONNECTIONS": the open sessions with devices that are not saved,
// the sender-side session first. With none the section takes no space at
// all, title included. `entries` are MainPageState's liveConnections; rows
// are kept by their id ("sender-{ip}", "receiver-{ip}") across redraws, so
// each entry's countdown keeps its timer.
ColumnLayout {
    id: section
    property var entries: []
    signal openTapped(string name, string ip, bool isTrusted, int port)
    // "⏱" and the broken-link button of the entry `id`.
    signal adjustTapped(string id, string name, real expiresAtMs)
    signal disconnectTapped(string id)

    visible: rows.count > 0
    spacing: 10

    onEntriesChanged: KeyedRows.sync(rows, entries || [], "id")
    Component.onCompleted: KeyedRows.sync(rows, entries || [], "id")

    ListModel { id: rows }

    SectionTitle {
        objectName: "liveConnectionsTitle"
        text: "ACTIVE CONNECTIONS"
    }

    Column {
        objectName: "liveConnectionsList"
        Layout.fillWidth: true
        Layout.topMargin: 2
        spacing: 10
        Repeater {
            model: rows
            delegate: LiveConnectionTile {
                required property var model
                objectName: "liveTile_" + model.name
                width: parent ? parent.width : 0
                deviceName: model.name
                ip: model.ip
                isTrusted: model.isTrusted
                expiresAtMs: model.expiresAtMs
                onOpenTapped: section.openTapped(model.name, model.ip, model.isTrusted, model.port)
                onAdjustTapped: section.adjustTapped(model.id, model.name, model.expiresAtMs)
                onDisconnectTapped: section.disconnectTapped(model.id)
            }
        }
    }
}
