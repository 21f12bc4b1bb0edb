pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// Review of photos and videos handed in from outside before they go to one
// peer: a strip of thumbnails (tap a photo for the quality preview, the
// small cross removes an item), the large-video warning, the size estimate,
// and "Send to {title}". Everything comes from `sheetState`
// (MediaSendSheetState); the creator gives it a parent (the window's overlay)
// and opens it.
BottomSheet {
    id: sheet
    objectName: "mediaSendSheet"

    property var sheetState    // MediaSendSheetState
    readonly property string title: sheetState ? sheetState.title : ""
    readonly property bool preparing: sheetState ? sheetState.preparing : false
    readonly property int itemCount: sheetState ? sheetState.count : 0

    // A warning in orange, readable on both themes.
    readonly property color warningColor: ocean.dark ? "#FFB74D" : "#D9480F"
    readonly property color errorColor: ocean.dark ? "#FF8A80" : "#C62828"

    // While photos are being prepared the sheet stays up.
    closePolicy: preparing ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    onOpened: if (sheetState) sheetState.shown()
    onClosed: if (sheetState) sheetState.dismissed()
    // The state goes with the conversation page: the sheet goes too.
    onSheetStateChanged: if (!sheetState && opened) close()

    Connections {
        target: sheet.sheetState
        function onCloseRequested() { sheet.close() }
    }

    // Asks the conversation page to open the quality preview over the sheet
    // with this state; the level it returns comes back through setQuality.
    signal qualityPreviewRequested(QtObject previewState)

    // Opens the quality preview at photo `photoIndex` (its position among
    // the photos).
    function openPreview(photoIndex) {
        if (!sheetState || preparing || photoIndex < 0)
            return
        const previewState = sheetState._openQualityPreview(photoIndex)
        if (previewState)
            qualityPreviewRequested(previewState)
    }

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Text {
            objectName: "mediaSendTitle"
            Layout.fillWidth: true
            text: sheet.sheetState ? sheet.sheetState.heading : ""
            color: ocean.textPrimary
            font.pixelSize: 17
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            maximumLineCount: 1
        }

        ListView {
            id: strip
            objectName: "mediaThumbnails"
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.preferredHeight: 80
            orientation: ListView.Horizontal
            spacing: 8
            clip: true
            interactive: contentWidth > width
            boundsBehavior: Flickable.StopAtBounds
            model: sheet.sheetState ? sheet.sheetState.items : []
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded; height: 4 }
            delegate: Item {
                id: thumb
                objectName: "mediaThumb"
                required property int index
                required property var modelData
                readonly property bool isVideo: !!modelData.isVideo
                readonly property bool available: !!modelData.available
                width: 80
                height: 80

                RoundedPhoto {
                    id: photo
                    objectName: "mediaThumbPhoto"
                    anchors.fill: parent
                    visible: !thumb.isVideo && thumb.available && status !== Image.Error
                    path: !thumb.isVideo && thumb.available ? thumb.modelData.path : ""
                    radius: 10
                    decodeSize: 160
                }

                // A video: a dark tile with a camera and a play symbol.
                Rectangle {
                    objectName: "mediaThumbVideo"
                    anchors.fill: parent
                    visible: thumb.isVideo && thumb.available
                    radius: 10
                    color: "#1E2430"
                    Icon {
                        anchors.left: parent.left
                        anchors.bottom: parent.bottom
                        anchors.margins: 7
                        size: 18
                        strokeWidth: 1.8
                        name: "videocam"
                        color: "#B7BECC"
                    }
                    Rectangle {
                        anchors.centerIn: parent
                        width: 26
                        height: 26
                        radius: 13
                        color: Qt.rgba(1, 1, 1, 0.92)
                        Icon {
                            anchors.centerIn: parent
                            anchors.horizontalCenterOffset: 1
                            size: 14
                            name: "play"
                            color: "#1E2430"
                        }
                    }
                }

                // Gone or unreadable (or a picture that cannot be decoded):
                // the name on a plain tile.
                Rectangle {
                    objectName: "mediaThumbFile"
                    anchors.fill: parent
                    visible: !photo.visible && !(thumb.isVideo && thumb.available)
                    radius: 10
                    color: ocean.surfaceMuted
                    border.width: 1
                    border.color: thumb.available ? ocean.border : sheet.errorColor
                    Column {
                        anchors.centerIn: parent
                        width: parent.width - 12
                        spacing: 4
                        Icon {
                            anchors.horizontalCenter: parent.horizontalCenter
                            size: 24
                            name: thumb.available ? "brokenImage" : "warning"
                            color: thumb.available ? ocean.textSecondary : sheet.errorColor
                        }
                        Text {
                            width: parent.width
                            text: thumb.modelData.name
                            color: ocean.textSecondary
                            font.pixelSize: 10
                            horizontalAlignment: Text.AlignHCenter
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                        }
                    }
                }

                MouseArea {
                    objectName: "mediaThumbTap"
                    anchors.fill: parent
                    enabled: !sheet.preparing && !thumb.isVideo
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: {
                        if (sheet.sheetState)
                            sheet.openPreview(sheet.sheetState.photoIndexOf(thumb.index))
                    }
                }

                // The small round close button in the top-right corner.
                AbstractButton {
                    id: removeButton
                    objectName: "mediaThumbRemove"
                    x: parent.width - width - 4
                    y: 4
                    width: 22
                    height: 22
                    enabled: !sheet.preparing
                    focusPolicy: Qt.NoFocus
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Remove"
                    background: Rectangle {
                        radius: 11
                        color: Qt.rgba(0, 0, 0, removeButton.pressed ? 0.8 : (removeButton.hovered ? 0.7 : 0.55))
                        border.width: 1
                        border.color: Qt.rgba(1, 1, 1, 0.7)
                        opacity: removeButton.enabled ? 1 : 0.5
                    }
                    contentItem: Item {
                        Icon {
                            anchors.centerIn: parent
                            size: 12
                            strokeWidth: 2.6
                            name: "close"
                            color: "white"
                        }
                    }
                    onClicked: {
                        if (sheet.sheetState)
                            sheet.sheetState.removeItem(thumb.index)
                    }
                }
            }
        }

        RowLayout {
            objectName: "largeVideoWarning"
            Layout.fillWidth: true
            Layout.topMargin: 12
            visible: sheet.sheetState ? sheet.sheetState.largeVideo : false
            spacing: 8
            Icon {
                Layout.alignment: Qt.AlignTop
                size: 18
                name: "warning"
                color: sheet.warningColor
            }
            Text {
                objectName: "largeVideoWarningText"
                Layout.fillWidth: true
                text: "One or more videos are over 500 MB — transfer may be slow."
                color: sheet.warningColor
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }

        Text {
            objectName: "mediaSizeLabel"
            Layout.fillWidth: true
            Layout.topMargin: 12
            visible: text !== ""
            text: sheet.sheetState && sheet.sheetState.totalBytes > 0 ? sheet.sheetState.sizeLabel : ""
            color: ocean.textSecondary
            font.pixelSize: 13
            elide: Text.ElideRight
        }

        Text {
            objectName: "mediaSendError"
            Layout.fillWidth: true
            Layout.topMargin: 8
            visible: text !== ""
            text: sheet.sheetState ? sheet.sheetState.error : ""
            color: sheet.errorColor
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }

        FilledButton {
            id: sendButton
            objectName: "mediaSendButton"
            Layout.fillWidth: true
            Layout.topMargin: 20
            implicitHeight: 48
            enabled: sheet.itemCount > 0 && !sheet.preparing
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
                        objectName: "mediaSendSpinner"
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
            onClicked: {
                if (sheet.sheetState)
                    sheet.sheetState.send()
            }
        }

        TextButton {
            objectName: "mediaSendCancel"
            Layout.fillWidth: true
            Layout.topMargin: 6
            enabled: !sheet.preparing
            text: "Cancel"
            textColor: ocean.textSecondary
            onClicked: sheet.close()
        }
    }
}
