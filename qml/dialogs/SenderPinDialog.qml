import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// "Enter PIN": asks the user for the PIN another device shows. Modal; a tap
// outside does not close it. Emits `answered` once: "Confirm" with the text
// as typed, "Cancel" with nothing. The creator gives it a parent (the
// window's overlay) and opens it.
DialogFrame {
    id: dialog
    objectName: "senderPinDialog"
    property string deviceName
    signal answered(bool confirmed, string text)

    property bool _answered: false
    function answer(confirmed) {
        if (_answered)
            return
        _answered = true
        const typed = field.text
        dialog.close()
        dialog.answered(confirmed, confirmed ? typed : "")
    }

    closePolicy: Popup.NoAutoClose
    cornerRadius: 20

    onOpened: field.forceActiveFocus()
    // Closed any other way: no PIN.
    onClosed: {
        if (!_answered) {
            _answered = true
            dialog.answered(false, "")
        }
    }

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        DialogTitle {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "Enter PIN"
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 10
            text: "Ask " + dialog.deviceName + " for the PIN shown on their screen."
            color: ocean.textSecondary
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        TextField {
            id: field
            objectName: "senderPinField"
            Layout.topMargin: 20
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 220
            focus: true
            maximumLength: 4
            inputMethodHints: Qt.ImhDigitsOnly
            horizontalAlignment: TextInput.AlignHCenter
            // Letter spacing follows every glyph, the last one too; shift
            // the text by half of it so the digits sit centred.
            leftPadding: 12 + 6
            rightPadding: 12 - 6
            topPadding: 8
            bottomPadding: 8
            font.pixelSize: 40
            font.bold: true
            font.letterSpacing: 12
            color: ocean.textPrimary
            selectionColor: ocean.accentSoft
            selectedTextColor: ocean.textPrimary
            background: Rectangle {
                radius: 10
                color: ocean.surfaceMuted
                border.width: field.activeFocus ? 2 : 1
                border.color: field.activeFocus ? ocean.accent : ocean.border

                // The hint, drawn here because the style hides a centred
                // placeholder while the field has focus.
                Text {
                    objectName: "senderPinHint"
                    x: field.leftPadding
                    width: parent.width - field.leftPadding - field.rightPadding
                    height: parent.height
                    visible: field.length === 0 && !field.preeditText
                    text: "0000"
                    color: ocean.textFaint
                    font: field.font
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
            Keys.onReturnPressed: dialog.answer(true)
            Keys.onEnterPressed: dialog.answer(true)
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 24
            spacing: 8
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "senderPinCancel"
                text: "Cancel"
                textColor: ocean.textSecondary
                onClicked: dialog.answer(false)
            }
            FilledButton {
                objectName: "senderPinConfirm"
                text: "Confirm"
                cornerRadius: 10
                onClicked: dialog.answer(true)
            }
        }
    }
}
