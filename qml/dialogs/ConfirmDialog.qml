import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// A question with "Cancel" and one confirming button (`confirmText`), as the
// history page asks before deleting. Emits `confirmed` on the confirming
// button only; "Cancel", a tap outside or Escape change nothing. The creator
// gives it a parent (the window's overlay) and opens it.
DialogFrame {
    id: dialog
    property string title
    property string message
    property string confirmText: "Delete"
    signal confirmed()

    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    cornerRadius: 20

    contentItem: ColumnLayout {
        spacing: 0

        DialogTitle {
            objectName: "confirmDialogTitle"
            Layout.fillWidth: true
            text: dialog.title
        }
        Text {
            objectName: "confirmDialogText"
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
            spacing: 8
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "confirmCancelButton"
                text: "Cancel"
                textColor: ocean.textSecondary
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "confirmOkButton"
                text: dialog.confirmText
                cornerRadius: 10
                onClicked: {
                    dialog.close()
                    dialog.confirmed()
                }
            }
        }
    }
}
