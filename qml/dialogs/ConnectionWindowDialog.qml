import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// "Set connection window": how long a live connection stays open from now,
// 5 minutes to 4 hours in 5-minute stops. The slider starts where the
// creator says, even between two stops; moving it snaps to the stops.
// "Apply" closes the dialog and gives the chosen minutes; "Cancel" only
// closes it. The creator gives it a parent (the window's overlay) and opens it.
DialogFrame {
    id: dialog
    objectName: "adjustDialog"

    property string deviceName
    property int initialMinutes: 5
    readonly property int minutes: Math.round(slider.value)
    signal applied(int minutes)

    maxWidth: 380

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        DialogTitle {
            objectName: "adjustTitle"
            Layout.fillWidth: true
            text: dialog.deviceName
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: "Set connection window"
            color: ocean.textSecondary
            font.pixelSize: 13
        }
        Text {
            objectName: "adjustValue"
            Layout.fillWidth: true
            Layout.topMargin: 18
            horizontalAlignment: Text.AlignHCenter
            text: mainPage._formatDuration(dialog.minutes)
            color: ocean.accent
            font.pixelSize: 34
            font.weight: Font.Bold
        }

        Slider {
            id: slider
            objectName: "adjustSlider"
            Layout.fillWidth: true
            Layout.topMargin: 10
            from: 5
            to: 240
            stepSize: 5       // 47 divisions
            snapMode: Slider.SnapAlways
            value: dialog.initialMinutes
            padding: 10

            background: Item {
                x: slider.leftPadding
                y: slider.topPadding + slider.availableHeight / 2 - height / 2
                implicitWidth: 200
                implicitHeight: 4
                width: slider.availableWidth
                height: implicitHeight
                Rectangle {
                    anchors.fill: parent
                    radius: 2
                    color: Qt.rgba(ocean.accent.r, ocean.accent.g, ocean.accent.b, 0.22)
                }
                Rectangle {
                    width: slider.visualPosition * parent.width
                    height: parent.height
                    radius: 2
                    color: ocean.accent
                }
            }
            handle: Rectangle {
                x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                y: slider.topPadding + slider.availableHeight / 2 - height / 2
                implicitWidth: 20
                implicitHeight: 20
                radius: 10
                color: ocean.accent
                Rectangle {
                    anchors.centerIn: parent
                    width: 36
                    height: 36
                    radius: 18
                    z: -1
                    color: Qt.rgba(ocean.accent.r, ocean.accent.g, ocean.accent.b, 0.16)
                    visible: slider.pressed || slider.hovered
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 6
            Layout.rightMargin: 6
            Text {
                objectName: "adjustMinLabel"
                text: "5m"
                color: ocean.textSecondary
                font.pixelSize: 12
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "adjustMaxLabel"
                text: "4h"
                color: ocean.textSecondary
                font.pixelSize: 12
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 22
            spacing: 8
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "adjustCancel"
                text: "Cancel"
                textColor: ocean.textSecondary
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "adjustApply"
                text: "Apply"
                onClicked: {
                    const chosen = dialog.minutes
                    dialog.close()
                    dialog.applied(chosen)
                }
            }
        }
    }
}
