import QtQuick

// The Scan chip. While a sweep runs it shows a spinner and ignores taps;
// otherwise a refresh icon, and a tap asks for a sweep. Its icon and label
// are accent while the scanner's sweep timer runs (the scan window is open)
// and textSecondary otherwise, on accent at 12% or 6%.
Rectangle {
    id: chip
    property bool scanning: false
    property bool scannerRunning: false
    // The colour icon and label are drawn in (tests sample it).
    readonly property color contentColor: scannerRunning ? ocean.accent : ocean.textSecondary
    signal tapped()

    implicitWidth: row.implicitWidth + 22
    implicitHeight: 28
    radius: height / 2
    color: Qt.rgba(ocean.accent.r, ocean.accent.g, ocean.accent.b, scannerRunning ? 0.12 : 0.06)
    Behavior on color { ColorAnimation { duration: 200 } }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5

        Item {
            width: 14
            height: 14
            anchors.verticalCenter: parent.verticalCenter
            Spinner {
                objectName: "scanChipSpinner"
                anchors.centerIn: parent
                visible: chip.scanning
                size: 13
                strokeWidth: 1.8
                color: ocean.accent
            }
            Icon {
                objectName: "scanChipIcon"
                anchors.centerIn: parent
                visible: !chip.scanning
                size: 15
                name: "refresh"
                color: chip.contentColor
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "Scan"
            color: chip.contentColor
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
    }

    StateLayer {
        pressed: area.pressed
        hovered: area.containsMouse
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: !chip.scanning
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: chip.tapped()
    }
}
