import QtQuick

// An outlined accent button with an icon and a one-line label that shrinks
// to fit its width.
Rectangle {
    id: button
    property string iconName
    property string label
    signal tapped()

    implicitHeight: 44
    radius: 12
    color: area.pressed ? ocean.splash : "transparent"
    border.width: 1
    border.color: ocean.accent

    Row {
        id: row
        anchors.centerIn: parent
        width: Math.min(implicitWidth, button.width - 20)
        spacing: 6
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            size: 18
            name: button.iconName
            color: ocean.accent
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, button.width - 20 - 24)
            height: 20
            text: button.label
            color: ocean.accent
            font.pixelSize: 13
            font.weight: Font.DemiBold
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 8
            verticalAlignment: Text.AlignVCenter
            maximumLineCount: 1
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.tapped()
    }
}
