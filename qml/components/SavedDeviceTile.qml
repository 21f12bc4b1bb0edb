pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts

// One saved device. Online (an address is known and there is a network):
// a surface panel with a soft green glow and a success outline, the address
// in success and "Open". Offline: a plain bordered panel, "Unavailable" and
// "Offline", which still opens the device's page without an address. The
// small "Edit" chip before the main button opens the device's edit sheet.
Item {
    id: tile
    property string deviceName
    property string label
    property string type          // "mydevice" or "friend"
    property string platform
    property string address
    property bool online: false
    signal openTapped()
    signal offlineTapped()
    signal editTapped()

    implicitHeight: panel.implicitHeight

    // The glow: rings of successSoft fading out around the panel.
    Repeater {
        model: tile.online ? 6 : 0
        Rectangle {
            required property int index
            readonly property int ring: index + 1
            anchors.fill: panel
            anchors.margins: -ring
            radius: panel.radius + ring
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(ocean.successSoft.r, ocean.successSoft.g, ocean.successSoft.b,
                                  ocean.successSoft.a * Math.pow(1 - (ring - 1) / 6, 2))
        }
    }

    Rectangle {
        id: panel
        objectName: "savedPanel_" + tile.deviceName
        width: parent.width
        implicitHeight: Math.max(row.implicitHeight + 24, 68)
        radius: 12
        color: ocean.surface
        border.width: 1
        border.color: tile.online ? Qt.rgba(ocean.success.r, ocean.success.g, ocean.success.b, 0.35)
                                  : ocean.border

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            anchors.topMargin: 12
            anchors.bottomMargin: 12
            spacing: 12

            // The type's emoji, and the platform under it.
            ColumnLayout {
                Layout.alignment: Qt.AlignVCenter
                // As wide as the nearby tiles' icon column, so names line up.
                Layout.preferredWidth: 52
                Layout.maximumWidth: 52
                spacing: 4
                Text {
                    objectName: "savedEmoji_" + tile.deviceName
                    Layout.alignment: Qt.AlignHCenter
                    text: tile.type === "mydevice" ? "🖥️" : "👤"
                    font.family: ocean.emojiFontFamily
                    font.pixelSize: 26
                }
                PlatformBadge {
                    objectName: "savedPlatform_" + tile.deviceName
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: implicitWidth
                    Layout.preferredHeight: implicitHeight
                    platform: tile.platform
                }
            }

            // Label over the address (or "Unavailable").
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 3
                Text {
                    objectName: "savedLabel_" + tile.deviceName
                    Layout.fillWidth: true
                    text: tile.label
                    color: ocean.textPrimary
                    font.pixelSize: 15
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    objectName: "savedAddress_" + tile.deviceName
                    Layout.fillWidth: true
                    text: tile.online ? tile.address : "Unavailable"
                    color: tile.online ? ocean.success : ocean.textFaint
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
            }

            // The actions: the edit chip goes before the main button.
            RowLayout {
                objectName: "savedActions_" + tile.deviceName
                Layout.alignment: Qt.AlignVCenter
                spacing: 8
                // A small outlined chip, lighter than the main button.
                Rectangle {
                    id: editChip
                    objectName: "editChip_" + tile.deviceName
                    readonly property string text: "Edit"
                    implicitWidth: editLabel.implicitWidth + 22
                    implicitHeight: 28
                    radius: 8
                    color: "transparent"
                    border.width: 1
                    border.color: ocean.border
                    Text {
                        id: editLabel
                        anchors.centerIn: parent
                        text: editChip.text
                        color: ocean.textSecondary
                        font.pixelSize: 12
                        font.weight: Font.Medium
                    }
                    StateLayer {
                        pressed: editArea.pressed
                        hovered: editArea.containsMouse
                    }
                    MouseArea {
                        id: editArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: tile.editTapped()
                    }
                }
                TileButton {
                    objectName: "savedOpenButton_" + tile.deviceName
                    text: tile.online ? "Open" : "Offline"
                    bold: tile.online
                    textColor: tile.online ? ocean.surface : ocean.textFaint
                    fill: tile.online ? ocean.success : ocean.inactive
                    onTapped: tile.online ? tile.openTapped() : tile.offlineTapped()
                }
            }
        }
    }
}
