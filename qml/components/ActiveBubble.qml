import QtQuick
import "file_names.js" as Names

// A transfer in flight, shaped and placed like a file bubble of the same
// direction: an upload or download arrow and the file name, a thin progress
// bar, and the progress label (speed · percent · time left, or "Done").
// Takes no taps.
Item {
    id: bubble
    objectName: "activeBubble"
    property string fileName
    property bool outgoing: false
    property real progress: 0
    property string progressLabel
    property real maxWidth: 300

    readonly property real hPadding: 14
    readonly property real vPadding: 10

    implicitWidth: Math.min(maxWidth, Math.max(220, icon.width + 8 + nameText.implicitWidth + 2 * hPadding,
                                               label.implicitWidth + 2 * hPadding))
    implicitHeight: label.y + label.height + vPadding
    width: implicitWidth
    height: implicitHeight

    BubblePalette {
        id: palette
        sent: bubble.outgoing
    }

    BubbleShape {
        anchors.fill: parent
        tailRight: bubble.outgoing
        color: palette.fill
        borderColor: palette.outline
        borderWidth: palette.outlineWidth
    }

    Icon {
        id: icon
        x: bubble.hPadding
        anchors.verticalCenter: nameText.verticalCenter
        size: 16
        strokeWidth: 2.2
        name: bubble.outgoing ? "upload" : "download"
        color: palette.icon
    }
    Text {
        id: nameText
        objectName: "activeName"
        x: icon.x + icon.width + 8
        y: bubble.vPadding
        width: bubble.width - x - bubble.hPadding
        text: Names.file(bubble.fileName)
        font.pixelSize: 14
        font.weight: Font.Medium
        color: palette.foreground
        elide: Text.ElideRight
        maximumLineCount: 1
    }
    Rectangle {
        id: track
        objectName: "activeProgressTrack"
        x: bubble.hPadding
        y: nameText.y + nameText.height + 8
        width: bubble.width - 2 * bubble.hPadding
        height: 3
        radius: 1.5
        color: palette.track
        Rectangle {
            objectName: "activeProgressFill"
            width: track.width * Math.max(0, Math.min(1, bubble.progress))
            height: parent.height
            radius: parent.radius
            color: palette.bar
        }
    }
    Text {
        id: label
        objectName: "activeProgressLabel"
        x: bubble.hPadding
        y: track.y + track.height + 6
        width: bubble.width - 2 * bubble.hPadding
        text: bubble.progressLabel
        font.pixelSize: 11
        color: palette.secondary
        elide: Text.ElideRight
    }
}
