import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// "Clear all history?" from the settings page. Emits `confirmed` on
// "Clear All" only; "Cancel", a tap outside or Escape answer nothing.
DialogFrame {
    id: dialog
    objectName: "clearHistoryDialog"
    signal confirmed()

    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    maxWidth: 380

    contentItem: ColumnLayout {
        spacing: 0

        DialogTitle {
            Layout.fillWidth: true
            text: "Clear all history?"
        }
        Text {
            objectName: "clearHistoryText"
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: "This removes all transfer records and deletes all saved files. Cannot be undone."
            color: ocean.textSecondary
            font.pixelSize: 14
            lineHeight: 1.2
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 22
            spacing: 8
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "clearHistoryCancel"
                text: "Cancel"
                textColor: ocean.textSecondary
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "clearHistoryConfirm"
                text: "Clear All"
                cornerRadius: 10
                font.weight: Font.Bold
                onClicked: {
                    dialog.close()
                    dialog.confirmed()
                }
            }
        }
    }
}
