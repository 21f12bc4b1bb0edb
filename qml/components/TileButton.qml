import QtQuick

// A compact button at the right end of a device tile: `text` in `textColor`
// on `fill`, with an optional outline. The whole pill is the tap target.
Rectangle {
    id: button
    property string text
    property color textColor: ocean.buttonForeground
    property color fill: ocean.buttonBackground
    property color outline: "transparent"
    property bool bold: true
    signal tapped()

    implicitWidth: label.implicitWidth + 32
    implicitHeight: 34
    radius: 10
    color: fill
    border.width: outline.a > 0 ? 1 : 0
    border.color: outline

    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        color: button.textColor
        font.pixelSize: 13
        font.weight: button.bold ? Font.Bold : Font.Medium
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
        onClicked: button.tapped()
    }
}
