pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// Review of one picked file before it is sent: its name, a preview strip
// (the picture itself for media files, else a file tile), its size (with the
// page count of a PDF), for a PDF the quality it goes at, and "Send to
// {title}". The quality row starts at the default PDF level of the settings.
// Send closes the sheet and hands the path and the level to the
// conversation. The creator gives it a parent (the window's overlay) and
// opens it.
BottomSheet {
    id: sheet
    objectName: "fileSendSheet"

    property var pageState     // ConnectionPageState
    property string path
    property string fileName
    property real fileSize: 0
    property var mediaPaths: []
    property string title
    property bool isPdf: false

    // The PDF level the sheet sends with, and whether the send has started.
    property int pdfQuality: 100
    property bool preparing: false
    // Pages of the PDF; 0 when it cannot be read (only its size is shown).
    property int pageCount: 0
    readonly property var levels: [100, 75, 50, 25]

    Component.onCompleted: {
        if (isPdf && pageState) {
            pdfQuality = pageState.defaultPdfQuality()
            pageCount = pageState.pdfPageCount(path)
        }
    }

    readonly property string sizeLabel: {
        if (!(fileSize > 0) || !pageState)
            return ""
        const size = pageState.megabytesLabel(fileSize)
        if (isPdf && pageCount > 0)
            return pageCount + (pageCount === 1 ? " page · " : " pages · ") + size
        return size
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

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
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
                id: previewTile
                required property var modelData
                width: 80
                height: 80
                RoundedImage {
                    id: preview
                    objectName: "fileSendPreviewImage"
                    anchors.fill: parent
                    visible: previewTile.modelData !== "" && status !== Image.Error
                    path: previewTile.modelData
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

        // The PDF's quality: "Original" sends it as it is; a lower level
        // rebuilds it from pictures of its pages before it goes.
        Text {
            objectName: "fileSendQualityTitle"
            Layout.fillWidth: true
            Layout.topMargin: 16
            visible: sheet.isPdf
            text: "Quality"
            color: ocean.textPrimary
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }

        RowLayout {
            objectName: "fileSendQualityRow"
            Layout.fillWidth: true
            Layout.topMargin: 8
            visible: sheet.isPdf
            spacing: 8

            Repeater {
                model: sheet.levels
                delegate: Rectangle {
                    id: pill
                    required property int modelData
                    readonly property bool selected: sheet.pdfQuality === modelData
                    objectName: "fileSendQuality" + modelData
                    Layout.fillWidth: true
                    implicitHeight: 34
                    radius: height / 2
                    opacity: sheet.preparing ? 0.5 : 1
                    color: selected ? ocean.accent : "transparent"
                    border.width: selected ? 0 : 1
                    border.color: ocean.border
                    Behavior on color { ColorAnimation { duration: 150 } }

                    Text {
                        objectName: "fileSendQualityLabel"
                        anchors.centerIn: parent
                        text: sheet.pageState ? sheet.pageState.qualityLabel(pill.modelData) : ""
                        color: pill.selected ? ocean.buttonForeground : ocean.textPrimary
                        font.pixelSize: 13
                        font.weight: pill.selected ? Font.DemiBold : Font.Normal
                    }
                    MouseArea {
                        anchors.fill: parent
                        enabled: !sheet.preparing
                        cursorShape: Qt.PointingHandCursor
                        onClicked: sheet.pdfQuality = pill.modelData
                    }
                }
            }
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
                // Sized by its row (no ids under contentItem, so that the
                // style's own item is never made first).
                implicitWidth: children[0].implicitWidth
                implicitHeight: children[0].implicitHeight
                Row {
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
                        anchors.verticalCenter: parent.verticalCenter
                        visible: !sheet.preparing
                        size: 18
                        name: "send"
                        color: ocean.buttonForeground
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, parent.parent.width - 26)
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
