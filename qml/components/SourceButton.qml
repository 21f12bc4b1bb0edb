import QtQuick

// One of the two large buttons of the conversation's bottom bar: an icon and
// a label under it on an accentSoft panel. A disabled button (no action
// available) looks the same but ignores taps and shows no feedback.
Rectangle {
    id: button
    property string iconName
    property string label
    signal tapped()

    implicitHeight: 68
    radius: 14
    color: ocean.accentSoft
    border.width: 1
    border.color: ocean.accentBorder

    Column {
        anchors.centerIn: parent
        spacing: 6
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 24
            name: button.iconName
            color: ocean.accent
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: button.label
            color: ocean.accent
            font.pixelSize: 13
            font.weight: Font.DemiBold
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
        enabled: button.enabled
        cursorShape: button.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: button.tapped()
    }
}
