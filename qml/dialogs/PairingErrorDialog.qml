import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts

// "Could not connect": why a pairing failed. A tap outside closes it, as
// does "OK". The creator gives it a parent (the window's overlay) and opens
// it.
Popup {
    id: dialog
    objectName: "pairingErrorDialog"
    property string message

    modal: true
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(360, (parent ? parent.width : 360) - 40)
    padding: 24

    background: Rectangle {
        radius: 20
        color: ocean.surface
    }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }

    contentItem: ColumnLayout {
        spacing: 0

        Text {
            Layout.fillWidth: true
            text: "Could not connect"
            color: ocean.textPrimary
            font.pixelSize: 18
            font.bold: true
        }
        Text {
            objectName: "pairingErrorText"
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: dialog.message
            color: ocean.textPrimary
            font.pixelSize: 14
            lineHeight: 1.2
            wrapMode: Text.WordWrap
        }
        Button {
            id: ok
            objectName: "pairingErrorOk"
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 22
            text: "OK"
            onClicked: dialog.close()
            contentItem: Text {
                text: ok.text
                color: ocean.buttonForeground
                font.pixelSize: 14
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitWidth: 88
                implicitHeight: 40
                radius: 10
                color: ocean.buttonBackground
                opacity: ok.pressed ? 0.85 : 1
            }
        }
    }
}
