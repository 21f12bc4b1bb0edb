import QtQuick
import QtQuick.Layouts
import "icon_glyphs.js" as Glyphs

// One nearby device in receive mode. A paired tile (the sender session is
// with this address) is drawn on accentSoft with an accentBorder outline and
// offers "Open"; any other tile is drawn on surface with a border outline and
// offers "Connect".
Rectangle {
    id: tile
    property string deviceName
    property string ip
    property string platform
    property bool paired: false
    signal connectTapped()
    signal openTapped()

    implicitHeight: Math.max(row.implicitHeight + 24, 68)
    radius: 12
    color: paired ? ocean.accentSoft : ocean.surface
    border.width: 1
    border.color: paired ? ocean.accentBorder : ocean.border

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 12

        // Device icon, and the platform under it.
        ColumnLayout {
            Layout.alignment: Qt.AlignVCenter
            // Wide enough for the longest badge, so names line up.
            Layout.preferredWidth: 52
            Layout.maximumWidth: 52
            spacing: 4
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                radius: 10
                color: Qt.rgba(ocean.accent.r, ocean.accent.g, ocean.accent.b, 0.12)
                Icon {
                    anchors.centerIn: parent
                    size: 22
                    name: Glyphs.deviceGlyph(tile.platform)
                    color: ocean.accent
                }
            }
            PlatformBadge {
                objectName: "platformBadge_" + tile.deviceName
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: implicitWidth
                Layout.preferredHeight: implicitHeight
                platform: tile.platform
            }
        }

        // Name (with "Paired") over the address.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 3
            // The name at its own width while it fits, else cut short, and
            // the "Paired" badge right after it.
            Item {
                Layout.fillWidth: true
                implicitHeight: nameText.implicitHeight
                Text {
                    id: nameText
                    objectName: "nearbyName_" + tile.deviceName
                    width: Math.min(implicitWidth,
                                    parent.width - (pairedBadge.visible ? pairedBadge.implicitWidth + 8 : 0))
                    text: tile.deviceName
                    color: ocean.textPrimary
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Badge {
                    id: pairedBadge
                    objectName: "pairedBadge_" + tile.deviceName
                    x: nameText.width + 8
                    anchors.verticalCenter: nameText.verticalCenter
                    visible: tile.paired
                    text: "Paired"
                }
            }
            Text {
                Layout.fillWidth: true
                text: tile.ip
                color: ocean.textSecondary
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }

        // The action.
        FilledButton {
            objectName: "openButton_" + tile.deviceName
            visible: tile.paired
            Layout.alignment: Qt.AlignVCenter
            implicitHeight: 34
            leftPadding: 16
            rightPadding: 16
            cornerRadius: 10
            font.pixelSize: 13
            text: "Open"
            onClicked: tile.openTapped()
        }
        Rectangle {
            objectName: "connectButton_" + tile.deviceName
            visible: !tile.paired
            Layout.alignment: Qt.AlignVCenter
            Layout.preferredWidth: connectText.implicitWidth + 28
            Layout.preferredHeight: 34
            radius: 10
            color: ocean.accentSoft
            border.width: 1
            border.color: ocean.accentBorder
            Text {
                id: connectText
                anchors.centerIn: parent
                text: "Connect"
                color: ocean.accent
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            StateLayer {
                pressed: connectArea.pressed
                hovered: connectArea.containsMouse
            }
            MouseArea {
                id: connectArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: tile.connectTapped()
            }
        }
    }
}
