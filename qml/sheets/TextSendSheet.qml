import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// Writing a text for the peer: a field focused at once (three to five lines
// high, scrolling beyond), "Paste" to replace its content with the
// clipboard's text, a character counter, the sensitive row (ticking it
// sends the text to be deleted after five minutes), and "Send Text", which
// closes the sheet and starts the send. The creator gives it a parent (the
// window's overlay) and opens it.
BottomSheet {
    id: sheet
    objectName: "textSendSheet"

    property var pageState     // ConnectionPageState
    // Send as sensitive: both ends keep the text in memory only and delete
    // it five minutes after the transfer.
    property bool sensitive: false
    readonly property alias text: field.text

    function send() {
        const content = field.text
        if (content.length === 0)
            return
        const target = pageState
        const asSensitive = sensitive
        close()
        if (target)
            target.sendTextContent(content, asSensitive)
    }

    // Replaces the whole field with the clipboard's plain text, if any, and
    // puts the cursor at its end.
    function paste() {
        clipboardReader.text = ""
        clipboardReader.paste()
        const pasted = clipboardReader.text
        clipboardReader.text = ""
        if (pasted === "" || !sheet.visible)
            return
        field.text = pasted
        field.cursorPosition = pasted.length
        field.forceActiveFocus()
    }

    onOpened: field.forceActiveFocus()

    // Reads the clipboard: a text editor of its own, never shown.
    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Hidden, so the layout leaves it out.
        TextEdit {
            id: clipboardReader
            visible: false
            textFormat: TextEdit.PlainText
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "textSendHeading"
                Layout.fillWidth: true
                text: "Send Text"
                color: ocean.textPrimary
                font.pixelSize: 18
                font.weight: Font.Bold
                elide: Text.ElideRight
            }
            Button {
                id: pasteButton
                objectName: "textPasteButton"
                flat: true
                focusPolicy: Qt.NoFocus
                leftPadding: 10
                rightPadding: 12
                topPadding: 6
                bottomPadding: 6
                text: "Paste"
                font.pixelSize: 13
                font.weight: Font.DemiBold
                contentItem: Row {
                    spacing: 6
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        size: 16
                        name: "clipboard"
                        color: ocean.accent
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: pasteButton.text
                        font: pasteButton.font
                        color: ocean.accent
                    }
                }
                background: Rectangle {
                    implicitHeight: 32
                    radius: 16
                    color: ocean.accentSoft
                    border.width: 1
                    border.color: ocean.accentBorder
                    StateLayer {
                        pressed: pasteButton.pressed
                        hovered: pasteButton.hovered
                    }
                }
                onClicked: sheet.paste()
            }
        }

        // The heights of three and of five lines in the field's font
        // (invisible: the layout gives them no room).
        TextEdit {
            id: threeLines
            visible: false
            font: field.font
            textFormat: TextEdit.PlainText
            text: "1\n2\n3"
        }
        TextEdit {
            id: fiveLines
            visible: false
            font: field.font
            textFormat: TextEdit.PlainText
            text: "1\n2\n3\n4\n5"
        }

        // The field: three lines high at first, growing to five, then
        // scrolling.
        ScrollView {
            id: fieldScroll
            objectName: "textFieldScroll"
            Layout.fillWidth: true
            Layout.topMargin: 16
            readonly property real chrome: field.topPadding + field.bottomPadding
            Layout.preferredHeight: Math.max(threeLines.implicitHeight,
                                             Math.min(field.contentHeight, fiveLines.implicitHeight)) + chrome
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            TextArea {
                id: field
                objectName: "textField"
                focus: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                placeholderText: "Type or paste text here"
                placeholderTextColor: ocean.textFaint
                color: ocean.textPrimary
                selectionColor: ocean.accentSoft
                selectedTextColor: ocean.textPrimary
                font.pixelSize: 15
                leftPadding: 14
                rightPadding: 14
                topPadding: 12
                bottomPadding: 12
                background: Rectangle {
                    radius: 10
                    color: ocean.surfaceMuted
                    border.width: field.activeFocus ? 2 : 1
                    border.color: field.activeFocus ? ocean.accent : ocean.border
                }
            }
        }

        Text {
            objectName: "textCharCount"
            Layout.fillWidth: true
            Layout.topMargin: 6
            horizontalAlignment: Text.AlignRight
            // UTF-16 code units, as the string's length counts them.
            text: field.text.length + " character" + (field.text.length === 1 ? "" : "s")
            color: ocean.textSecondary
            font.pixelSize: 12
        }

        // Sensitive: the text is deleted five minutes after the transfer.
        Rectangle {
            id: sensitiveRow
            objectName: "textSensitiveRow"
            Layout.fillWidth: true
            Layout.topMargin: 10
            implicitHeight: sensitiveContent.implicitHeight + 12
            radius: 10
            color: "transparent"
            RowLayout {
                id: sensitiveContent
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 8
                spacing: 8
                AccentCheckBox {
                    objectName: "textSensitiveCheckBox"
                    // Typing goes on in the field after a tick.
                    focusPolicy: Qt.NoFocus
                    checked: sheet.sensitive
                    onToggled: sheet.sensitive = checked
                }
                Icon {
                    size: 18
                    name: "lock"
                    color: sheet.sensitive ? ocean.accent : ocean.textSecondary
                }
                Text {
                    Layout.fillWidth: true
                    text: "Sensitive — delete after 5 minutes"
                    color: sheet.sensitive ? ocean.textPrimary : ocean.textSecondary
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
            }
            MouseArea {
                anchors.fill: parent
                z: -1
                onClicked: sheet.sensitive = !sheet.sensitive
            }
        }

        FilledButton {
            objectName: "textSendButton"
            Layout.fillWidth: true
            Layout.topMargin: 16
            implicitHeight: 48
            iconName: "send"
            text: "Send Text"
            enabled: field.text.length > 0
            onClicked: sheet.send()
        }

        TextButton {
            objectName: "textSendCancel"
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: "Cancel"
            textColor: ocean.textSecondary
            onClicked: sheet.close()
        }
    }
}
