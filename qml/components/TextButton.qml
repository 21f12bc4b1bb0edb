import QtQuick
import QtQuick.Controls.Basic

// A text button: the label alone in `textColor`, with a splash while pressed
// and a lighter one under the mouse.
Button {
    id: button
    property color textColor: ocean.accent

    flat: true
    leftPadding: 16
    rightPadding: 16
    font.pixelSize: 14
    font.weight: Font.DemiBold

    contentItem: Text {
        text: button.text
        font: button.font
        color: button.textColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 72
        implicitHeight: 40
        radius: 10
        color: ocean.splash
        opacity: button.pressed ? 1 : (button.hovered ? 0.5 : 0)
    }
}
