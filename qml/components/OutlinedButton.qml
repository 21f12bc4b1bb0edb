import QtQuick
import QtQuick.Controls.Basic

// An outlined button: an optional icon and the label in accent on a border
// line, a splash under the mouse and while pressed, faded while disabled.
Button {
    id: button
    property string iconName
    property color iconColor: ocean.accent
    property color textColor: ocean.accent

    leftPadding: 16
    rightPadding: 16
    font.pixelSize: 14
    font.weight: Font.DemiBold

    contentItem: Item {
        // Sized by its row (no ids under contentItem, so that the
        // style's own item is never made first).
        implicitWidth: children[0].implicitWidth
        implicitHeight: children[0].implicitHeight
        opacity: button.enabled ? 1 : 0.45
        Row {
            anchors.centerIn: parent
            spacing: 8
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                visible: button.iconName !== ""
                size: 18
                name: button.iconName
                color: button.iconColor
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                font: button.font
                color: button.textColor
            }
        }
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 44
        radius: 12
        color: "transparent"
        border.color: button.enabled ? ocean.accentBorder : ocean.border
        border.width: 1
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: ocean.splash
            opacity: button.pressed ? 1 : (button.hovered && button.enabled ? 0.5 : 0)
        }
    }
}
