import QtQuick
import QtQuick.Controls.Basic

// A filled button: buttonForeground on buttonBackground, an optional icon
// before the label, darker under the mouse and while pressed, faded while
// disabled.
Button {
    id: button
    property string iconName
    property real cornerRadius: 12

    leftPadding: 20
    rightPadding: 20
    font.pixelSize: 14
    font.weight: Font.DemiBold

    contentItem: Item {
        // Sized by its row (no ids under contentItem, so that the
        // style's own item is never made first).
        implicitWidth: children[0].implicitWidth
        implicitHeight: children[0].implicitHeight
        Row {
            anchors.centerIn: parent
            spacing: 8
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                visible: button.iconName !== ""
                size: 18
                name: button.iconName
                color: ocean.buttonForeground
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                font: button.font
                color: ocean.buttonForeground
            }
        }
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: button.cornerRadius
        color: button.pressed ? Qt.darker(ocean.buttonBackground, 1.18)
                              : (button.hovered ? Qt.darker(ocean.buttonBackground, 1.08)
                                                : ocean.buttonBackground)
        opacity: button.enabled ? 1 : 0.45
    }
}
