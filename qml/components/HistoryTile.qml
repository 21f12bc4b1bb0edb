import QtQuick
import "file_names.js" as Names

// One transfer on the history page: a rounded card with the kind of transfer
// (icon), the file name and "Sent to …" / "Received from …" / "Not sent to …"
// with the size, and on the right the date label and a folder mark. A tap
// opens the item (not a failed send or a deleted sensitive text); a long
// press, a right click or the Delete key asks to delete it; dragging it to
// the left uncovers a red delete panel, and letting go past half its width
// asks too. The card always snaps back to rest.
Item {
    id: tile
    objectName: "historyTile"
    property string fileName
    property string subtitle
    property string dateTimeLabel
    property bool sent: false
    property bool failed: false
    property bool sensitiveDeleted: false
    property bool tappable: true
    property bool showFolder: true
    signal tapped()
    signal deleteRequested()

    // The card's horizontal offset: 0 at rest, negative while swiped.
    property real dragOffset: 0
    property real _dragStart: 0
    readonly property real cornerRadius: 14
    readonly property color failedRed: ocean.dark ? "#FF8A80" : "#D32F2F"

    implicitHeight: 68
    activeFocusOnTab: true

    // A snap from wherever the card is to `target` (300 ms, ease-out).
    function animateTo(target) {
        hint.stop()
        snap.stop()
        snap.from = dragOffset
        snap.to = target
        snap.start()
    }
    // At rest at once (a reused row).
    function rest() {
        hint.stop()
        snap.stop()
        dragOffset = 0
    }
    // The swipe hint: a little way left, and back 600 ms after it started.
    function runHintAnimation() {
        if (!visible)
            return
        snap.stop()
        hint.start()
    }

    NumberAnimation {
        id: snap
        target: tile
        property: "dragOffset"
        duration: 300
        easing.type: Easing.OutCubic
    }
    SequentialAnimation {
        id: hint
        NumberAnimation { target: tile; property: "dragOffset"; from: tile.dragOffset; to: -40; duration: 300; easing.type: Easing.OutCubic }
        PauseAnimation { duration: 300 }
        NumberAnimation { target: tile; property: "dragOffset"; to: 0; duration: 300; easing.type: Easing.OutCubic }
    }

    Keys.onDeletePressed: tile.deleteRequested()
    Keys.onReturnPressed: if (tile.tappable) tile.tapped()
    Keys.onSpacePressed: if (tile.tappable) tile.tapped()

    // Uncovered as the card moves left.
    Rectangle {
        objectName: "swipeDeletePanel"
        anchors.fill: parent
        radius: tile.cornerRadius
        color: "#E57373"
        visible: tile.dragOffset < 0
        Icon {
            anchors.right: parent.right
            anchors.rightMargin: 22
            anchors.verticalCenter: parent.verticalCenter
            size: 22
            name: "trash"
            color: "white"
            opacity: Math.min(1, -tile.dragOffset / 80)
        }
    }

    Rectangle {
        id: card
        objectName: "historyCard"
        x: tile.dragOffset
        width: tile.width
        height: tile.height
        radius: tile.cornerRadius
        color: tile.failed ? (ocean.dark ? "#3A1E24" : "#FDECEC") : ocean.surface
        border.color: tile.failed ? tile.failedRed : ocean.border
        border.width: 1

        Rectangle {
            id: iconBox
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 40
            height: 40
            radius: 10
            color: tile.failed ? Qt.rgba(tile.failedRed.r, tile.failedRed.g, tile.failedRed.b, 0.14)
                   : tile.sensitiveDeleted ? ocean.surfaceMuted
                   : tile.sent ? ocean.accentSoft : ocean.successSoft
            Icon {
                objectName: "tileIcon"
                anchors.centerIn: parent
                size: 20
                name: tile.failed ? "warning" : (tile.sensitiveDeleted ? "lock" : (tile.sent ? "upload" : "download"))
                color: tile.failed ? tile.failedRed
                       : tile.sensitiveDeleted ? ocean.textSecondary
                       : tile.sent ? ocean.accent : ocean.success
            }
        }

        Column {
            anchors.left: iconBox.right
            anchors.leftMargin: 12
            anchors.right: trailing.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3
            Text {
                objectName: "tileName"
                width: parent.width
                text: tile.sensitiveDeleted ? "Sensitive text — deleted" : Names.file(tile.fileName)
                font.italic: tile.sensitiveDeleted
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: tile.failed ? tile.failedRed
                       : tile.sensitiveDeleted ? ocean.textSecondary : ocean.textPrimary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                objectName: "tileSubtitle"
                width: parent.width
                text: tile.subtitle
                font.pixelSize: 12
                color: ocean.textSecondary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }

        Column {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 5
            Text {
                objectName: "tileDate"
                anchors.right: parent.right
                text: tile.dateTimeLabel
                font.pixelSize: 12
                color: ocean.textSecondary
            }
            Icon {
                objectName: "tileFolder"
                anchors.right: parent.right
                visible: tile.showFolder
                size: 15
                name: "folder"
                color: ocean.textFaint
            }
        }

        StateLayer {
            pressed: tap.pressed && tile.tappable
            hovered: hover.hovered && tile.tappable
        }
        Rectangle {
            anchors.fill: parent
            radius: tile.cornerRadius
            color: "transparent"
            border.color: ocean.accent
            border.width: 2
            visible: tile.activeFocus
        }

        HoverHandler {
            id: hover
            cursorShape: tile.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        }
        TapHandler {
            id: tap
            acceptedButtons: Qt.LeftButton
            onTapped: if (tile.tappable) tile.tapped()
            onLongPressed: tile.deleteRequested()
        }
        // A right click asks to delete, as a long press does; left presses
        // go on to the handlers above.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.RightButton
            onClicked: tile.deleteRequested()
        }
        DragHandler {
            id: swipe
            objectName: "swipeHandler"
            target: null
            yAxis.enabled: false
            acceptedButtons: Qt.LeftButton
            onActiveChanged: {
                if (active) {
                    snap.stop()
                    hint.stop()
                    tile._dragStart = tile.dragOffset
                } else {
                    const far = -tile.dragOffset > tile.width / 2
                    tile.animateTo(0)
                    if (far)
                        tile.deleteRequested()
                }
            }
            onTranslationChanged: {
                if (active)
                    tile.dragOffset = Math.max(-tile.width, Math.min(0, tile._dragStart + translation.x))
            }
        }
    }
}
