import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic

// A checkbox in the theme: an accent box with a white tick when checked, a
// textSecondary outline when not. `text`, when given, sits after the box and
// toggles it too.
CheckBox {
    id: box
    property real textSize: 13

    spacing: 10
    padding: 4
    font.pixelSize: textSize

    indicator: Rectangle {
        x: box.leftPadding
        y: box.topPadding + (box.availableHeight - height) / 2
        implicitWidth: 20
        implicitHeight: 20
        radius: 5
        color: box.checked ? ocean.accent : "transparent"
        border.width: box.checked ? 0 : 2
        border.color: ocean.textSecondary
        Icon {
            anchors.centerIn: parent
            visible: box.checked
            size: 16
            strokeWidth: 2.6
            name: "check"
            color: ocean.buttonForeground
        }
        Rectangle {
            anchors.centerIn: parent
            width: 36
            height: 36
            radius: 18
            z: -1
            color: ocean.splash
            opacity: box.pressed ? 1 : (box.hovered ? 0.6 : 0)
        }
    }

    contentItem: Text {
        leftPadding: box.indicator.width + (box.text !== "" ? box.spacing : 0)
        text: box.text
        font: box.font
        color: ocean.textPrimary
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
}
