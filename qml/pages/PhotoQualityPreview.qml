pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import "../components"

// The photo quality preview: the media sheet's photos full screen on black,
// the one on screen shown re-encoded at the selected level, swiped between,
// zoomed 1–5 times (wheel, pinch, + − 0; a double click resets), and the
// four levels with their estimated total sizes at the bottom. "Done" closes
// it with the selected level (`done`); any other way out returns nothing.
// Everything comes from `previewState` (PhotoQualityPreviewState); the
// creator gives it a parent (the window's overlay) and opens it.
Popup {
    id: preview
    objectName: "photoQualityPreview"

    property var previewState  // PhotoQualityPreviewState
    // The zoom of the photo on screen.
    property real zoom: 1
    readonly property real minZoom: 1
    readonly property real maxZoom: 5

    signal done(int level)

    readonly property bool compressing: previewState ? previewState.compressing : false
    readonly property int quality: previewState ? previewState.quality : 100

    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 180; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; to: 0; duration: 150; easing.type: Easing.InCubic }
    }

    background: Rectangle { color: "black" }
    Overlay.modal: Rectangle { color: "black" }

    onOpened: {
        if (previewState)
            previewState.shown()
        photos.forceActiveFocus()
    }
    onClosed: {
        if (previewState)
            previewState.dismissed()
    }
    // The state goes with its sheet (the conversation closed): so does the
    // preview.
    onPreviewStateChanged: if (!previewState && opened) close()

    function setZoom(value) {
        zoom = Math.max(minZoom, Math.min(maxZoom, value))
    }

    function finish() {
        const level = preview.quality
        preview.done(level)
        preview.close()
    }

    // A local path as a file URL, each segment escaped.
    function fileUrl(localPath) {
        let p = localPath.replace(/\\/g, "/")
        if (!p.startsWith("/"))
            p = "/" + p
        return "file://" + p.split("/").map(encodeURIComponent).join("/")
    }

    // Keys while the preview is up: + − 0 zoom, ← → change photos, Enter is
    // "Done" (Escape leaves without a level).
    Shortcut {
        sequences: ["+", "=", "Ctrl++"]
        enabled: preview.opened
        onActivated: preview.setZoom(preview.zoom * 1.25)
    }
    Shortcut {
        sequences: ["-", "Ctrl+-"]
        enabled: preview.opened
        onActivated: preview.setZoom(preview.zoom / 1.25)
    }
    Shortcut {
        sequences: ["0", "Ctrl+0"]
        enabled: preview.opened
        onActivated: preview.zoom = 1
    }
    Shortcut {
        sequence: "Left"
        enabled: preview.opened
        onActivated: photos.decrementCurrentIndex()
    }
    Shortcut {
        sequence: "Right"
        enabled: preview.opened
        onActivated: photos.incrementCurrentIndex()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: preview.opened
        onActivated: preview.finish()
    }

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    Item {
        anchors.fill: parent
        // The top row: "{k} / {n}" and the Done check.
        Item {
            id: topRow
            objectName: "previewTopRow"
            width: parent.width
            height: 60
            z: 2

            Text {
                objectName: "previewCounter"
                anchors.left: parent.left
                anchors.leftMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                text: preview.previewState ? preview.previewState.counterText : ""
                color: "white"
                font.pixelSize: 16
                font.weight: Font.DemiBold
            }

            AbstractButton {
                id: doneButton
                objectName: "previewDone"
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 44
                height: 44
                focusPolicy: Qt.NoFocus
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.delay: 400
                ToolTip.text: "Done"
                background: Rectangle {
                    radius: 22
                    color: "white"
                    opacity: doneButton.pressed ? 0.25 : (doneButton.hovered ? 0.15 : 0)
                }
                contentItem: Item {
                    Icon {
                        anchors.centerIn: parent
                        size: 26
                        strokeWidth: 2.4
                        name: "check"
                        color: "white"
                    }
                }
                onClicked: preview.finish()
            }
        }

        // The photos, one page each.
        ListView {
            id: photos
            objectName: "previewPhotos"
            anchors.top: topRow.bottom
            anchors.bottom: levelRow.top
            anchors.bottomMargin: 12
            width: parent.width
            clip: true
            focus: true
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            highlightMoveDuration: 250
            boundsBehavior: Flickable.StopAtBounds
            // A zoomed photo pans instead of swiping.
            interactive: preview.zoom <= 1
            cacheBuffer: 0
            model: preview.previewState ? preview.previewState.photos : []
            currentIndex: preview.previewState ? preview.previewState.initialIndex : 0
            Component.onCompleted: positionViewAtIndex(currentIndex, ListView.Beginning)

            onCurrentIndexChanged: {
                preview.zoom = 1
                if (preview.previewState)
                    preview.previewState.setPhotoIndex(currentIndex)
            }

            delegate: Item {
                id: page
                required property int index
                required property string modelData
                readonly property bool onScreen: ListView.isCurrentItem
                readonly property real pageZoom: onScreen ? preview.zoom : 1
                readonly property string shownSource: onScreen && preview.previewState
                                                      && preview.previewState.previewSource !== ""
                                                      ? preview.previewState.previewSource
                                                      : preview.fileUrl(modelData)
                width: ListView.view.width
                height: ListView.view.height

                Flickable {
                    id: flick
                    objectName: "previewFlick"
                    anchors.fill: parent
                    contentWidth: width * page.pageZoom
                    contentHeight: height * page.pageZoom
                    interactive: page.pageZoom > 1
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true

                    // Zooming keeps the middle of the view in the middle.
                    property real lastZoom: 1
                    onContentWidthChanged: {
                        const z = page.pageZoom
                        const cx = (contentX + width / 2) / lastZoom
                        const cy = (contentY + height / 2) / lastZoom
                        lastZoom = z
                        contentX = Math.max(0, Math.min(contentWidth - width, cx * z - width / 2))
                        contentY = Math.max(0, Math.min(contentHeight - height, cy * z - height / 2))
                    }

                    Image {
                        id: image
                        objectName: "previewImage"
                        width: flick.contentWidth
                        height: flick.contentHeight
                        source: page.shownSource
                        fillMode: Image.PreserveAspectFit
                        asynchronous: true
                        autoTransform: true
                        cache: false
                        smooth: true
                        mipmap: true
                        // Large enough to zoom into, never a whole 48-MP bitmap.
                        sourceSize.width: 3072
                        sourceSize.height: 3072

                        WheelHandler {
                            objectName: "previewWheel"
                            acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                            onWheel: (event) => {
                                if (!page.onScreen)
                                    return
                                const steps = event.angleDelta.y / 120
                                preview.setZoom(preview.zoom * Math.pow(1.2, steps))
                            }
                        }
                        PinchHandler {
                            target: null
                            property real startZoom: 1
                            onActiveChanged: if (active) startZoom = preview.zoom
                            onActiveScaleChanged: if (active && page.onScreen) preview.setZoom(startZoom * activeScale)
                        }
                        TapHandler {
                            onDoubleTapped: preview.zoom = 1
                        }
                    }
                }

                // While the photo on screen is being re-encoded.
                Rectangle {
                    objectName: "previewCompressing"
                    anchors.fill: parent
                    visible: page.onScreen && preview.compressing
                    color: "#55000000"
                    Spinner {
                        anchors.centerIn: parent
                        size: 40
                        strokeWidth: 3
                        color: "white"
                    }
                }
            }
        }

        // The four levels, spread evenly: the estimated total size above a
        // pill with the level's label.
        Row {
            id: levelRow
            objectName: "previewLevels"
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 24
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width - 24, 520)
            Repeater {
                model: preview.previewState ? preview.previewState.levels : []
                delegate: Item {
                    id: levelItem
                    objectName: "previewLevel_" + modelData.level
                    required property var modelData
                    readonly property bool selected: modelData.level === preview.quality
                    width: levelRow.width / 4
                    height: levelColumn.implicitHeight

                    Column {
                        id: levelColumn
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 8
                        Text {
                            objectName: "previewLevelSize"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: levelItem.modelData.size
                            color: levelItem.selected ? ocean.accent : Qt.rgba(1, 1, 1, 0.7)
                            font.pixelSize: 12
                            font.weight: levelItem.selected ? Font.DemiBold : Font.Normal
                            Behavior on color { ColorAnimation { duration: 150 } }
                        }
                        Rectangle {
                            objectName: "previewLevelPill"
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: Math.max(64, pillText.implicitWidth + 28)
                            height: 34
                            radius: 17
                            color: levelItem.selected ? ocean.accent : "transparent"
                            border.width: 1
                            border.color: levelItem.selected ? ocean.accent : Qt.rgba(1, 1, 1, 0.3)
                            Behavior on color { ColorAnimation { duration: 150 } }
                            Behavior on border.color { ColorAnimation { duration: 150 } }
                            Text {
                                id: pillText
                                objectName: "previewLevelLabel"
                                anchors.centerIn: parent
                                text: levelItem.modelData.label
                                color: "white"
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                            }
                        }
                    }

                    MouseArea {
                        objectName: "previewLevelTap"
                        anchors.fill: parent
                        cursorShape: preview.compressing ? Qt.ArrowCursor : Qt.PointingHandCursor
                        onClicked: {
                            if (preview.previewState)
                                preview.previewState._selectQuality(levelItem.modelData.level)
                        }
                    }
                }
            }
        }
    }
}
