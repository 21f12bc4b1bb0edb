import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic

// The files carried in from outside, waiting for a device to be tapped: a
// 64 × 64 rounded tile of the first one (its picture for image files, else a
// red PDF symbol), a "+{n}" badge for the further files, and a small round
// close button that drops them all (`clearRequested`).
Item {
    id: root
    objectName: "carriedFileThumbnail"

    property var paths: []
    // The colour behind the tile, for its rounded corners.
    property color maskColor: ocean.background
    signal clearRequested()

    readonly property string firstPath: paths.length > 0 ? paths[0] : ""
    readonly property bool isPicture: /\.(jpe?g|png|heic|heif|webp|gif)$/i.test(firstPath)
    readonly property int more: Math.max(0, paths.length - 1)

    implicitWidth: 64
    implicitHeight: 64

    Rectangle {
        id: tile
        objectName: "carriedTile"
        anchors.fill: parent
        radius: 12
        color: ocean.surface
        border.width: 1
        border.color: ocean.border

        RoundedPhoto {
            id: picture
            objectName: "carriedPicture"
            anchors.fill: parent
            visible: root.isPicture && status !== Image.Error
            path: root.isPicture ? root.firstPath : ""
            radius: tile.radius
            maskColor: root.maskColor
            decodeSize: 128
        }

        Icon {
            objectName: "carriedPdfIcon"
            anchors.centerIn: parent
            visible: !root.isPicture
            size: 34
            strokeWidth: 1.7
            name: "pdf"
            color: ocean.dark ? "#FF6B6B" : "#D32F2F"
        }
        // A picture that cannot be decoded here (HEIC, a broken file).
        Icon {
            anchors.centerIn: parent
            visible: root.isPicture && !picture.visible
            size: 30
            name: "photoLibrary"
            color: ocean.textSecondary
        }

        // The outline above the picture, so its edge stays crisp.
        Rectangle {
            anchors.fill: parent
            radius: tile.radius
            color: "transparent"
            border.width: 1
            border.color: ocean.border
        }
    }

    Rectangle {
        objectName: "carriedBadge"
        visible: root.more > 0
        x: parent.width - width / 2 - 4
        y: -6
        width: Math.max(22, badgeText.implicitWidth + 10)
        height: 22
        radius: 11
        color: ocean.accent
        border.width: 2
        border.color: root.maskColor
        Text {
            id: badgeText
            objectName: "carriedBadgeText"
            anchors.centerIn: parent
            text: "+" + root.more
            color: "white"
            font.pixelSize: 11
            font.weight: Font.Bold
        }
    }

    AbstractButton {
        id: clearButton
        objectName: "carriedClear"
        x: -7
        y: -7
        width: 22
        height: 22
        focusPolicy: Qt.NoFocus
        hoverEnabled: true
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: "Don't send these files"
        background: Rectangle {
            radius: 11
            color: clearButton.pressed ? Qt.darker(ocean.textSecondary, 1.3)
                                       : (clearButton.hovered ? Qt.darker(ocean.textSecondary, 1.15) : ocean.textSecondary)
            border.width: 2
            border.color: root.maskColor
        }
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                size: 11
                strokeWidth: 2.8
                name: "close"
                color: ocean.surface
            }
        }
        onClicked: root.clearRequested()
    }
}
