pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import "keyed_rows.js" as KeyedRows

// "SAVED DEVICES": one tile per saved device, in list order, or an empty
// state inviting the first pairing. `tiles` are MainPageState's
// savedDeviceTiles; rows are kept by device name across redraws.
ColumnLayout {
    id: section
    property var tiles: []
    signal openTapped(string address, string name, string label)
    signal offlineTapped(string name, string label)
    // The "Edit" chip: the tile's name and type stand in for the record.
    signal editTapped(string name, string type)

    spacing: 10

    onTilesChanged: KeyedRows.sync(rows, tiles || [], "name")
    Component.onCompleted: KeyedRows.sync(rows, tiles || [], "name")

    ListModel { id: rows }

    SectionTitle {
        objectName: "savedDevicesTitle"
        text: "SAVED DEVICES"
    }

    Column {
        objectName: "savedDevicesList"
        Layout.fillWidth: true
        Layout.topMargin: 2
        visible: rows.count > 0
        spacing: 10
        Repeater {
            model: rows
            delegate: SavedDeviceTile {
                required property var model
                objectName: "savedTile_" + model.name
                width: parent ? parent.width : 0
                deviceName: model.name
                label: model.label
                type: model.type
                platform: model.platform
                address: model.address
                online: model.online
                onOpenTapped: section.openTapped(model.address, model.name, model.label)
                onOfflineTapped: section.offlineTapped(model.name, model.label)
                onEditTapped: section.editTapped(model.name, model.type)
            }
        }
    }

    Rectangle {
        objectName: "savedDevicesEmpty"
        Layout.fillWidth: true
        Layout.topMargin: 2
        visible: rows.count === 0
        implicitHeight: emptyRow.implicitHeight + 32
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: ocean.border

        RowLayout {
            id: emptyRow
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10
            Icon {
                Layout.alignment: Qt.AlignVCenter
                size: 20
                name: "info"
                color: ocean.textFaint
            }
            Text {
                objectName: "savedDevicesEmptyText"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                text: "No saved devices yet. Connect to a device below to add one."
                color: ocean.textFaint
                font.pixelSize: 13
                wrapMode: Text.WordWrap
            }
        }
    }
}
