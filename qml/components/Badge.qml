import QtQuick

// A small rounded badge: `text` in accent on accentSoft. An empty text shows
// nothing and takes no space.
Rectangle {
    id: badge
    property string text
    property real pixelSize: 10

    visible: text !== ""
    implicitWidth: text !== "" ? label.implicitWidth + 12 : 0
    implicitHeight: text !== "" ? Math.ceil(label.implicitHeight) + 4 : 0
    radius: 6
    color: ocean.accentSoft
    border.width: 1
    border.color: ocean.accentBorder

    Text {
        id: label
        anchors.centerIn: parent
        text: badge.text
        color: ocean.accent
        font.pixelSize: badge.pixelSize
        font.weight: Font.DemiBold
    }
}
