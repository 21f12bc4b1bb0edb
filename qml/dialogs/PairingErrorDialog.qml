import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// "Could not connect": why a pairing failed. A tap outside closes it, as
// does "OK". The creator gives it a parent (the window's overlay) and opens
// it.
DialogFrame {
    id: dialog
    objectName: "pairingErrorDialog"
    property string message

    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    cornerRadius: 20

    contentItem: ColumnLayout {
        spacing: 0

        DialogTitle {
            Layout.fillWidth: true
            text: "Could not connect"
        }
        Text {
            objectName: "pairingErrorText"
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: dialog.message
            color: ocean.textSecondary
            font.pixelSize: 14
            lineHeight: 1.2
            wrapMode: Text.Wrap
        }
        FilledButton {
            objectName: "pairingErrorOk"
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 22
            text: "OK"
            onClicked: dialog.close()
        }
    }
}
