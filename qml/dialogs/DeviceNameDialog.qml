import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// "Device Name": one text field filled with the current name and focused at
// once, at most `maxLength` characters. "Save" (or Enter) hands the text to
// `settingsState` (SettingsPageState), which gives a message when the name
// cannot be used: it shows under the field and the dialog stays open;
// otherwise the dialog closes.
// "Cancel", a tap outside or Escape answer nothing (`dismissed`).
DialogFrame {
    id: dialog
    objectName: "deviceNameDialog"
    property int requestId: -1
    property string currentName
    property int maxLength: 32
    // _submitDeviceName(requestId, text) -> "" or the problem with the name.
    property var settingsState: null
    property string error: ""
    property bool _answered: false
    signal dismissed()

    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    maxWidth: 400

    onOpened: {
        field.forceActiveFocus()
        field.selectAll()
    }
    onClosed: {
        if (!_answered)
            dismissed()
    }

    function save() {
        const state = dialog.settingsState
        const problem = state ? state._submitDeviceName(dialog.requestId, field.text) : ""
        if (problem !== "") {
            dialog.error = problem
            field.forceActiveFocus()
            return
        }
        dialog._answered = true
        dialog.close()
    }

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        DialogTitle {
            Layout.fillWidth: true
            text: "Device Name"
        }
        TextField {
            id: field
            objectName: "deviceNameField"
            Layout.fillWidth: true
            Layout.topMargin: 18
            text: dialog.currentName
            maximumLength: dialog.maxLength
            placeholderText: "e.g. Lisbon-4821"
            placeholderTextColor: ocean.textFaint
            color: ocean.textPrimary
            selectionColor: ocean.accentSoft
            selectedTextColor: ocean.textPrimary
            font.pixelSize: 15
            leftPadding: 12
            rightPadding: 12
            topPadding: 10
            bottomPadding: 10
            background: Rectangle {
                radius: 10
                color: ocean.surfaceMuted
                border.width: field.activeFocus ? 2 : 1
                border.color: dialog.error !== "" ? (ocean.dark ? "#FF8A80" : "#D32F2F")
                                                  : (field.activeFocus ? ocean.accent : ocean.border)
            }
            onTextEdited: dialog.error = ""
            onAccepted: dialog.save()
        }
        Text {
            objectName: "deviceNameError"
            visible: dialog.error !== ""
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: dialog.error
            color: ocean.dark ? "#FF8A80" : "#D32F2F"
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        Text {
            objectName: "deviceNameHint"
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: "Leave blank to generate a new name"
            color: ocean.textSecondary
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 20
            spacing: 8
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "deviceNameCancel"
                text: "Cancel"
                textColor: ocean.textSecondary
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "deviceNameSave"
                text: "Save"
                cornerRadius: 10
                onClicked: dialog.save()
            }
        }
    }
}
