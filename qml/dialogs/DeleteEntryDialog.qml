import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// "Delete?": asks before a history entry and the file saved for it go.
// Emits `confirmed` on "Delete" only; "Cancel", a tap outside or Escape
// change nothing. The creator gives it a parent (the window's overlay) and
// opens it.
DialogFrame {
    id: dialog
    objectName: "deleteDialog"
    property string fileName
    signal confirmed()

    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    cornerRadius: 20

    contentItem: ColumnLayout {
        spacing: 0

        DialogTitle {
            Layout.fillWidth: true
            text: "Delete?"
        }
        Text {
            objectName: "deleteDialogText"
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: "Remove \"" + dialog.fileName + "\" from history and delete the saved file?"
            color: ocean.textSecondary
            font.pixelSize: 14
            lineHeight: 1.2
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 22
            spacing: 8
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "deleteCancelButton"
                text: "Cancel"
                textColor: ocean.textSecondary
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "deleteConfirmButton"
                text: "Delete"
                cornerRadius: 10
                onClicked: {
                    dialog.close()
                    dialog.confirmed()
                }
            }
        }
    }
}
