import QtQuick

// A button of the bottom navigation bar: an accentSoft panel with the icon in
// buttonForeground on a small accent square and the label under it in
// accent. The whole panel is the tap target; a disabled button (its page is
// not there yet) is drawn faded and takes no taps.
Rectangle {
    id: button
    property string iconName
    property string label
    signal tapped()

    implicitHeight: 64
    radius: 12
    color: ocean.accentSoft
    opacity: enabled ? 1 : 0.55

    Column {
        anchors.centerIn: parent
        spacing: 5
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 28
            height: 28
            radius: 8
            color: ocean.accent
            Icon {
                anchors.centerIn: parent
                size: 18
                strokeWidth: 1.8
                name: button.iconName
                color: ocean.buttonForeground
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: button.label
            color: ocean.accent
            font.pixelSize: 12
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
        cursorShape: Qt.PointingHandCursor
        onClicked: button.tapped()
    }
}
