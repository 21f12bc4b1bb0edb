pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts

// "DEVICE DISCOVERY": the title row with the Scan chip and the receive-mode
// switch, the hint while no scan window is open, and the devices in receive
// mode nearby (or, when there are none, an empty state).
ColumnLayout {
    id: section
    property var model            // NearbyDeviceModel
    property bool scanning: false
    property bool scannerRunning: false
    property bool scanWindowOpen: false
    property bool receiveMode: false
    signal scanTapped()
    signal receiveModeTapped()
    signal connectTapped(int index)
    signal openTapped(int index)

    spacing: 10

    // The title and the chip on the left, the switch at the right end; in a
    // window too narrow for all three the switch moves under them, still at
    // the right end.
    GridLayout {
        id: titleRow
        Layout.fillWidth: true
        // Its width is the section's, never what its content asks for, so
        // that `oneLine` cannot keep itself true.
        Layout.minimumWidth: 0
        readonly property bool oneLine: width >= title.implicitWidth + chip.implicitWidth
                                                 + modeSwitch.implicitWidth + 3 * columnSpacing
        columns: oneLine ? 4 : 3
        columnSpacing: 10
        rowSpacing: 8
        SectionTitle {
            id: title
            text: "DEVICE DISCOVERY"
        }
        ScanChip {
            id: chip
            objectName: "scanChip"
            scanning: section.scanning
            scannerRunning: section.scannerRunning
            onTapped: section.scanTapped()
        }
        Item { Layout.fillWidth: true }
        ReceiveModeSwitch {
            id: modeSwitch
            objectName: "receiveModeSwitch"
            Layout.columnSpan: titleRow.oneLine ? 1 : 3
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            on: section.receiveMode
            onTapped: section.receiveModeTapped()
        }
    }

    Text {
        objectName: "scanHint"
        Layout.fillWidth: true
        visible: !section.scanWindowOpen
        text: "Tap Scan to look for new connections"
        color: ocean.textSecondary
        font.pixelSize: 12
        wrapMode: Text.WordWrap
    }

    Column {
        objectName: "nearbyList"
        Layout.fillWidth: true
        Layout.topMargin: 2
        visible: section.model && section.model.count > 0
        spacing: 10
        Repeater {
            model: section.model
            delegate: NearbyTile {
                required property int index
                required property var model
                objectName: "nearbyTile_" + model.name
                width: parent ? parent.width : 0
                deviceName: model.name
                ip: model.ip
                platform: model.platform
                paired: model.paired
                onConnectTapped: section.connectTapped(index)
                onOpenTapped: section.openTapped(index)
            }
        }
    }

    Rectangle {
        objectName: "nearbyEmpty"
        Layout.fillWidth: true
        Layout.topMargin: 2
        visible: !section.model || section.model.count === 0
        implicitHeight: emptyColumn.implicitHeight + 40
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: ocean.border

        Column {
            id: emptyColumn
            anchors.centerIn: parent
            spacing: 8
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 30
                name: "search"
                color: ocean.textFaint
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "No devices in receive mode nearby"
                color: ocean.textFaint
                font.pixelSize: 13
            }
        }
    }
}
