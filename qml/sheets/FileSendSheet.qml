import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// Review of one picked file before it is sent: its name, a preview strip
// (the picture itself for media files, else a file tile), its size, and
// "Send to {title}". Send closes the sheet and hands the path and the PDF
// level (always 100: the sheet offers no choice) to the conversation. The
// creator gives it a parent (the window's overlay) and opens it.
BottomSheet {
    id: sheet
    objectName: "fileSendSheet"

    property QtObject pageState     // ConnectionPageState
    property string path
    property string fileName
    property real fileSize: 0
    property var mediaPaths: []
    property string title
    property bool isPdf: false

    // The PDF level the sheet sends with, and whether the send has started.
    property int pdfQuality: 100
    property bool preparing: false

    readonly property string sizeLabel: {
        if (!(fileSize > 0) || !pageState)
            return ""
        const size = pageState.megabytesLabel(fileSize)
        return isPdf && mediaPaths.length > 1 ? mediaPaths.length + " pages · " + size : size
    }

    function send() {
        if (preparing)
            return
        preparing = true
        const target = pageState
        const chosenPath = path
        const quality = pdfQuality
        close()
        if (target)
            target.sendPickedFile(chosenPath, quality)
    }

    contentItem: ColumnLayout {
        spacing: 0

        Text {
            objectName: "fileSendName"
            Layout.fillWidth: true
            text: sheet.fileName
            color: ocean.textPrimary
            font.pixelSize: 17
            font.weight: Font.DemiBold
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }

        ListView {
            objectName: "fileSendPreviews"
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.preferredHeight: 80
            orientation: ListView.Horizontal
            spacing: 8
            clip: true
            interactive: contentWidth > width
            boundsBehavior: Flickable.StopAtBounds
            model: sheet.mediaPaths.length > 0 ? sheet.mediaPaths : [""]
            delegate: Item {
                required property var modelData
                width: 80
                height: 80
                RoundedImage {
                    id: preview
                    objectName: "fileSendPreviewImage"
                    anchors.fill: parent
                    visible: modelData !== "" && status !== Image.Error
                    path: modelData
                    radius: 10
                }
                // No preview, or one that cannot be decoded: the file tile.
                Rectangle {
                    objectName: "fileSendFileTile"
                    anchors.fill: parent
                    visible: !preview.visible
                    radius: 10
                    color: ocean.accentSoft
                    border.width: 1
                    border.color: ocean.accentBorder
                    Icon {
                        anchors.centerIn: parent
                        size: 36
                        name: "file"
                        color: ocean.accent
                    }
                }
            }
        }

        Text {
            objectName: "fileSendSize"
            Layout.fillWidth: true
            Layout.topMargin: 12
            visible: sheet.sizeLabel !== ""
            text: sheet.sizeLabel
            color: ocean.textSecondary
            font.pixelSize: 13
        }

        FilledButton {
            id: sendButton
            objectName: "fileSendButton"
            Layout.fillWidth: true
            Layout.topMargin: 20
            implicitHeight: 48
            enabled: !sheet.preparing
            text: sheet.preparing ? "Preparing..." : "Send to " + sheet.title
            contentItem: Item {
                implicitWidth: sendRow.implicitWidth
                implicitHeight: sendRow.implicitHeight
                Row {
                    id: sendRow
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, parent.width)
                    spacing: 8
                    Spinner {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: sheet.preparing
                        size: 16
                        color: ocean.buttonForeground
                    }
                    Icon {
                        id: sendIcon
                        anchors.verticalCenter: parent.verticalCenter
                        visible: !sheet.preparing
                        size: 18
                        name: "send"
                        color: ocean.buttonForeground
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, sendRow.parent.width - 26)
                        text: sendButton.text
                        font: sendButton.font
                        color: ocean.buttonForeground
                        elide: Text.ElideRight
                    }
                }
            }
            onClicked: sheet.send()
        }

        TextButton {
            objectName: "fileSendCancel"
            Layout.fillWidth: true
            Layout.topMargin: 6
            enabled: !sheet.preparing
            text: "Cancel"
            textColor: ocean.textSecondary
            onClicked: sheet.close()
        }
    }
}
