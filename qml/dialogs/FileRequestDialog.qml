import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"
import "../components/file_names.js" as Names

// "Incoming File": a peer offers a file. Shows the file, its size and who
// sends it; "Accept" or "Decline". With `withAutoAcceptBox` it adds a
// checkbox under a divider that switches on auto-accept for the sender
// ("Always ..." for a saved friend, "... this session" otherwise). Modal; a
// tap outside does not close it. Emits exactly one of `answered` (a button)
// or `dismissed` (closed any other way). The creator gives it a parent (the
// window's overlay) and opens it.
DialogFrame {
    id: dialog
    objectName: "fileRequestDialog"
    property string senderName
    property string fileName
    property string sizeLabel
    property bool withAutoAcceptBox: false
    property bool friendWording: false
    signal answered(bool accepted, bool autoAccept)
    signal dismissed()

    property bool _done: false
    function answer(accepted) {
        if (_done)
            return
        _done = true
        const autoAccept = accepted && withAutoAcceptBox && box.checked
        dialog.close()
        dialog.answered(accepted, autoAccept)
    }

    closePolicy: Popup.CloseOnEscape
    cornerRadius: 20
    maxWidth: 380

    onClosed: {
        if (!_done) {
            _done = true
            dialog.dismissed()
        }
    }

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        DialogTitle {
            Layout.fillWidth: true
            text: "Incoming File"
        }

        Icon {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            size: 48
            strokeWidth: 1.6
            name: "file"
            color: ocean.accent
        }
        Text {
            objectName: "fileRequestName"
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: Names.file(dialog.fileName)
            color: ocean.textPrimary
            font.pixelSize: 16
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            maximumLineCount: 3
            elide: Text.ElideMiddle
        }
        Text {
            objectName: "fileRequestSize"
            Layout.fillWidth: true
            Layout.topMargin: 4
            text: dialog.sizeLabel
            color: ocean.textSecondary
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            objectName: "fileRequestText"
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: Names.device(dialog.senderName) + " wants to send you this file."
            color: ocean.textSecondary
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        }

        Rectangle {
            objectName: "autoAcceptDivider"
            visible: dialog.withAutoAcceptBox
            Layout.fillWidth: true
            Layout.topMargin: 16
            implicitHeight: 1
            color: ocean.border
        }
        AccentCheckBox {
            id: box
            objectName: "autoAcceptCheckBox"
            visible: dialog.withAutoAcceptBox
            Layout.fillWidth: true
            Layout.topMargin: 4
            leftPadding: 0
            text: dialog.friendWording
                  ? "Always auto-accept files from " + Names.device(dialog.senderName)
                  : "Auto-accept all transfers from " + Names.device(dialog.senderName) + " this session"
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 20
            spacing: 8
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "fileRequestDecline"
                text: "Decline"
                textColor: ocean.textSecondary
                onClicked: dialog.answer(false)
            }
            FilledButton {
                objectName: "fileRequestAccept"
                text: "Accept"
                cornerRadius: 10
                onClicked: dialog.answer(true)
            }
        }
    }
}
