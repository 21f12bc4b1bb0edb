pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic

// The frame of a bottom sheet: slides up from the bottom edge of the window's
// overlay over a dimmed page, on surface with rounded top corners and a drag
// handle. Dragging the handle down far enough, a tap outside or Escape
// closes it. At most `maxWidth` wide, centred. The creator gives it a parent
// (the window's overlay) and opens it.
Popup {
    id: sheet
    property real maxWidth: 640
    property real cornerRadius: 20
    // 0 = hidden below the window, 1 = fully up.
    property real slide: 0
    // How far the handle has been dragged down.
    property real dragOffset: 0
    // While the handle is held the sheet follows it without easing.
    property bool _handleHeld: false

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    width: Math.min(parent ? parent.width : maxWidth, maxWidth)
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: (parent ? parent.height : 0) - height * slide + dragOffset
    // Never taller than the window less a strip of the page above.
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)

    leftPadding: 24
    rightPadding: 24
    topPadding: 28
    bottomPadding: 20

    enter: Transition {
        NumberAnimation { property: "slide"; from: 0; to: 1; duration: 250; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "slide"; to: 0; duration: 200; easing.type: Easing.InCubic }
    }
    onAboutToShow: dragOffset = 0

    Behavior on dragOffset {
        enabled: !sheet._handleHeld
        NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
    }

    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.5 * sheet.slide)
    }

    background: Item {
        // Rounded at the top; the lower corners run past the window's edge.
        Rectangle {
            width: parent.width
            height: parent.height + sheet.cornerRadius + sheet.dragOffset
            radius: sheet.cornerRadius
            color: ocean.surface
        }

        Rectangle {
            objectName: "sheetDragHandle"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            width: 36
            height: 4
            radius: 2
            color: ocean.textFaint
        }

        // The handle's grip: the strip above the content.
        MouseArea {
            width: parent.width
            height: sheet.topPadding
            cursorShape: Qt.SizeVerCursor
            property real pressY: 0
            onPressed: (mouse) => {
                sheet._handleHeld = true
                pressY = mapToItem(null, mouse.x, mouse.y).y
            }
            onPositionChanged: (mouse) => {
                const dy = mapToItem(null, mouse.x, mouse.y).y - pressY
                sheet.dragOffset = Math.max(0, dy)
            }
            onCanceled: sheet._handleHeld = false
            onReleased: {
                // Let go: the sheet eases back up unless it closes.
                sheet._handleHeld = false
                if (sheet.dragOffset > Math.min(120, sheet.height / 3))
                    sheet.close()
                else
                    sheet.dragOffset = 0
            }
        }
    }
}
