import QtQuick
import QtQuick.Layouts

// One choice of the classify dialog: a full-width tile with a tinted icon
// square, a title over a subtitle and a forward arrow. A tap anywhere on the
// tile runs `tapped`.
Rectangle {
    id: tile
    property string iconName
    property color tint: ocean.accent
    property string title
    property string subtitle
    signal tapped()

    implicitHeight: row.implicitHeight + 32
    radius: 12
    color: ocean.surface
    border.width: 1
    border.color: ocean.border

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        spacing: 0

        Rectangle {
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            Layout.alignment: Qt.AlignVCenter
            radius: 10
            color: Qt.rgba(tile.tint.r, tile.tint.g, tile.tint.b, 0.12)
            Icon {
                anchors.centerIn: parent
                size: 22
                name: tile.iconName
                color: tile.tint
            }
        }

        Item { Layout.preferredWidth: 14 }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: tile.title
                color: ocean.textPrimary
                font.pixelSize: 14
                font.bold: true
                wrapMode: Text.WordWrap
            }
            Text {
                Layout.fillWidth: true
                text: tile.subtitle
                color: ocean.textSecondary
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
        }

        Item { Layout.preferredWidth: 8 }

        Icon {
            Layout.alignment: Qt.AlignVCenter
            size: 14
            name: "chevronRight"
            color: ocean.textSecondary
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
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.tapped()
    }
}
