import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// A chosen save folder cannot be used: why, and "OK". Nothing was stored.
DialogFrame {
    id: dialog
    objectName: "folderErrorDialog"
    property string message

    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    maxWidth: 380

    contentItem: ColumnLayout {
        spacing: 0

        DialogTitle {
            Layout.fillWidth: true
            text: "Can't use this folder"
        }
        Text {
            objectName: "folderErrorText"
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: dialog.message
            color: ocean.textSecondary
            font.pixelSize: 14
            lineHeight: 1.2
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 22
            Item { Layout.fillWidth: true }
            FilledButton {
                objectName: "folderErrorOk"
                text: "OK"
                cornerRadius: 10
                onClicked: dialog.close()
            }
        }
    }
}
