import QtQuick
import QtQuick.Controls.Basic

// Files dragged from the desktop onto the main page: while they hover, the
// page is outlined with a "Drop files to send" card; dropped, they become the
// carried files (carriedFiles.carryUrls checks them and says which ones it
// left out). Drags without file URLs (text, links from a browser without a
// file) are not taken.
DropArea {
    id: area
    objectName: "carryDropArea"

    // Whether files hover over the page now.
    readonly property bool hovering: containsDrag && acceptingDrag
    property bool acceptingDrag: false

    onEntered: (drag) => {
        acceptingDrag = drag.hasUrls
        if (acceptingDrag)
            drag.accept(Qt.CopyAction)
        else
            drag.accepted = false
    }
    onExited: acceptingDrag = false
    onDropped: (drop) => {
        acceptingDrag = false
        if (!drop.hasUrls)
            return
        drop.accept(Qt.CopyAction)
        carriedFiles.carryUrls(drop.urls)
    }

    Rectangle {
        id: highlight
        objectName: "carryDropHighlight"
        anchors.fill: parent
        anchors.margins: 8
        radius: 16
        color: Qt.rgba(ocean.accent.r, ocean.accent.g, ocean.accent.b, 0.10)
        border.color: ocean.accent
        border.width: 2
        opacity: area.hovering ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }

        Rectangle {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, cardColumn.implicitWidth + 48)
            height: cardColumn.implicitHeight + 36
            radius: 14
            color: ocean.surface
            border.color: ocean.accentBorder
            border.width: 1

            Column {
                id: cardColumn
                anchors.centerIn: parent
                spacing: 8

                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 48
                    height: 48
                    radius: 12
                    color: ocean.accentSoft
                    Icon {
                        anchors.centerIn: parent
                        name: "download"
                        color: ocean.accent
                        size: 26
                    }
                }
                Label {
                    objectName: "carryDropLabel"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Drop files to send"
                    color: ocean.textPrimary
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Then tap a device"
                    color: ocean.textSecondary
                    font.pixelSize: 13
                }
            }
        }
    }
}
