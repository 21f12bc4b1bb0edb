import QtQuick
import QtQuick.Layouts

// One row of the support block: the icon in accent, a bold first line and a
// small textSecondary second line; the whole row is the tap target. Its
// pressed and hover tint follows the block's rounded corners at the top
// (`roundTop`) or at the bottom.
Item {
    id: row
    property string iconName
    property string title
    property string subtitle
    property bool roundTop: true
    property real cornerRadius: 12
    signal tapped()

    implicitHeight: Math.max(content.implicitHeight + 28, 64)

    // The tint, drawn as one layer so its two shapes do not add up.
    Item {
        anchors.fill: parent
        opacity: area.pressed ? 1 : (area.containsMouse ? 0.5 : 0)
        layer.enabled: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 100 } }
        Rectangle {
            anchors.fill: parent
            radius: row.cornerRadius
            color: ocean.splash
        }
        Rectangle {
            width: parent.width
            height: parent.height / 2
            y: row.roundTop ? parent.height / 2 : 0
            color: ocean.splash
        }
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 14

        Icon {
            Layout.alignment: Qt.AlignVCenter
            size: 22
            name: row.iconName
            color: ocean.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 3
            Text {
                objectName: row.objectName + "Title"
                Layout.fillWidth: true
                text: row.title
                color: ocean.textPrimary
                font.pixelSize: 14
                font.bold: true
                elide: Text.ElideRight
            }
            Text {
                objectName: row.objectName + "Subtitle"
                Layout.fillWidth: true
                text: row.subtitle
                color: ocean.textSecondary
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }
        Icon {
            Layout.alignment: Qt.AlignVCenter
            size: 18
            name: "chevronRight"
            color: ocean.textSecondary
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.tapped()
    }
}
