import QtQuick
import "file_names.js" as Names

// One history record of a conversation as a chat bubble: an icon (warning
// for a failed send, a lock for a sensitive text, else an upload or a
// download arrow) and the file name on the first line, size and time on the
// second. A tap opens the file, except on a failed send or a deleted
// sensitive text; a long press (or a right click) asks to delete it.
Item {
    id: bubble
    objectName: "fileBubble"
    property string fileName
    property string sizeLabel
    property string timeLabel
    property bool sent: false
    property bool failed: false
    property bool isSensitive: false
    property bool sensitiveDeleted: false
    property real maxWidth: 300
    signal tapped()
    signal deleteRequested()

    readonly property bool tappable: !failed && !sensitiveDeleted
    readonly property real hPadding: 14
    readonly property real vPadding: 10
    readonly property string iconName: failed ? "warning" : (isSensitive ? "lock" : (sent ? "upload" : "download"))
    // A received file that broke off on the way says so from its own side.
    readonly property string metaText: (failed ? (sent ? "Not sent  ·  " : "Not received  ·  ") : "")
                                       + sizeLabel + "  ·  " + timeLabel

    implicitWidth: Math.min(maxWidth, Math.max(icon.width + 8 + nameText.implicitWidth, meta.implicitWidth)
                                      + 2 * hPadding)
    implicitHeight: nameText.height + 4 + meta.height + 2 * vPadding
    width: implicitWidth
    height: implicitHeight

    BubblePalette {
        id: palette
        sent: bubble.sent
        failed: bubble.failed
    }

    BubbleShape {
        anchors.fill: parent
        tailRight: bubble.sent
        color: palette.fill
        borderColor: palette.outline
        borderWidth: palette.outlineWidth
    }
    BubbleShape {
        anchors.fill: parent
        tailRight: bubble.sent
        color: palette.splash
        opacity: area.pressed ? 1 : (area.containsMouse && bubble.tappable ? 0.5 : 0)
        visible: opacity > 0
    }

    Icon {
        id: icon
        objectName: "bubbleIcon"
        x: bubble.hPadding
        anchors.verticalCenter: nameText.verticalCenter
        size: 16
        strokeWidth: 2.2
        name: bubble.iconName
        color: palette.icon
    }
    Text {
        id: nameText
        objectName: "bubbleName"
        x: icon.x + icon.width + 8
        y: bubble.vPadding
        width: bubble.width - x - bubble.hPadding
        text: bubble.sensitiveDeleted ? "Sensitive text — deleted" : Names.file(bubble.fileName)
        font.italic: bubble.sensitiveDeleted
        font.pixelSize: 14
        font.weight: Font.Medium
        color: palette.foreground
        elide: Text.ElideRight
        maximumLineCount: 1
    }
    Text {
        id: meta
        objectName: "bubbleMeta"
        x: bubble.hPadding
        y: nameText.y + nameText.height + 4
        width: bubble.width - 2 * bubble.hPadding
        text: bubble.metaText
        font.pixelSize: 11
        color: palette.secondary
        elide: Text.ElideRight
        horizontalAlignment: bubble.sent ? Text.AlignRight : Text.AlignLeft
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        cursorShape: bubble.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: (mouse) => {
            if (mouse.button === Qt.RightButton)
                bubble.deleteRequested()
            else if (bubble.tappable)
                bubble.tapped()
        }
        onPressAndHold: (mouse) => {
            if (mouse.button === Qt.LeftButton)
                bubble.deleteRequested()
        }
    }
}
