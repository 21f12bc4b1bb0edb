import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import "../components"

// A photo on black, full screen. It zooms from 0.5 to 8 times and pans: the
// mouse wheel zooms at the cursor, a trackpad pinch at its centre, dragging
// pans, the keys +, - and 0 zoom and reset, the arrows pan, and a double
// click resets. A round close button (or Escape) leaves; the bottom bar
// offers "Share" and "Open in Gallery". The picture is decoded off the UI
// thread at a bounded size, so a very large photo does not stall the window;
// one that cannot be read shows the broken-picture icon.
Page {
    id: page
    objectName: "photoViewerPage"
    property var viewerState    // PhotoViewerState

    readonly property url source: viewerState ? viewerState.source : ""
    readonly property bool stateLoading: viewerState ? viewerState.loading : false
    readonly property bool decoding: photo.status === Image.Loading
    readonly property bool broken: !stateLoading && (String(source) === "" || photo.status === Image.Error)

    readonly property real minZoom: 0.5
    readonly property real maxZoom: 8
    // The picture's transformation: its scale and the position of its top
    // left corner in the viewport.
    property real zoom: 1
    property real panX: 0
    property real panY: 0
    readonly property real fitWidth: photo.implicitWidth > 0
        ? Math.min(viewport.width, viewport.height * photo.implicitWidth / photo.implicitHeight) : 0
    readonly property real fitHeight: photo.implicitWidth > 0 ? fitWidth * photo.implicitHeight / photo.implicitWidth : 0

    property bool _closed: false

    background: Rectangle { color: "black" }
    focus: true

    Component.onCompleted: {
        if (viewerState)
            viewerState.shown()
    }
    Component.onDestruction: _closeState()
    StackView.onRemoved: _closeState()
    StackView.onActivated: page.forceActiveFocus()

    function _closeState() {
        if (_closed)
            return
        _closed = true
        if (viewerState)
            viewerState.close()
    }
    function goBack() {
        const view = page.StackView.view
        if (view && view.currentItem === page)
            view.pop()
    }

    // Keeps the picture in view: centred along an axis where it is smaller
    // than the viewport, else never leaving a gap at an edge.
    function clampPan() {
        const w = fitWidth * zoom
        const h = fitHeight * zoom
        panX = w <= viewport.width ? (viewport.width - w) / 2 : Math.min(0, Math.max(viewport.width - w, panX))
        panY = h <= viewport.height ? (viewport.height - h) / 2 : Math.min(0, Math.max(viewport.height - h, panY))
    }
    function resetView() {
        zoom = 1
        clampPan()
    }
    // Zooms by `factor` keeping the point (px, py) of the viewport in place.
    function zoomAt(factor, px, py) {
        const next = Math.max(minZoom, Math.min(maxZoom, zoom * factor))
        if (next === zoom)
            return
        panX = px - (px - panX) * next / zoom
        panY = py - (py - panY) * next / zoom
        zoom = next
        clampPan()
    }
    function panBy(dx, dy) {
        panX += dx
        panY += dy
        clampPan()
    }

    Keys.onPressed: (event) => {
        const cx = viewport.width / 2
        const cy = viewport.height / 2
        if (event.key === Qt.Key_Plus || event.key === Qt.Key_Equal) zoomAt(1.25, cx, cy)
        else if (event.key === Qt.Key_Minus) zoomAt(0.8, cx, cy)
        else if (event.key === Qt.Key_0) resetView()
        else if (event.key === Qt.Key_Left) panBy(60, 0)
        else if (event.key === Qt.Key_Right) panBy(-60, 0)
        else if (event.key === Qt.Key_Up) panBy(0, 60)
        else if (event.key === Qt.Key_Down) panBy(0, -60)
        else if (event.key === Qt.Key_Escape || event.key === Qt.Key_Back) goBack()
        else return
        event.accepted = true
    }

    Item {
        id: viewport
        objectName: "photoViewport"
        anchors.fill: parent
        clip: true
        onWidthChanged: page.clampPan()
        onHeightChanged: page.clampPan()

        Image {
            id: photo
            objectName: "photoImage"
            source: page.source
            asynchronous: true
            autoTransform: true
            cache: false
            smooth: true
            mipmap: true
            // Decoded at most this large: a 50-megapixel photo arrives as a
            // few megapixels, enough for the screen and a good part of the
            // zoom range.
            sourceSize.width: 3072
            sourceSize.height: 3072
            fillMode: Image.Stretch
            visible: status === Image.Ready
            transformOrigin: Item.TopLeft
            width: page.fitWidth
            height: page.fitHeight
            x: page.panX
            y: page.panY
            scale: page.zoom
            onStatusChanged: if (status === Image.Ready) page.resetView()
        }

        Spinner {
            objectName: "photoSpinner"
            anchors.centerIn: parent
            visible: page.stateLoading || (page.decoding && !page.broken)
            size: 40
            strokeWidth: 3
            color: "white"
        }
        Icon {
            objectName: "photoBroken"
            anchors.centerIn: parent
            visible: page.broken
            size: 72
            strokeWidth: 1.4
            name: "brokenImage"
            color: Qt.rgba(1, 1, 1, 0.55)
        }

        MouseArea {
            id: mouse
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            cursorShape: pressed ? Qt.ClosedHandCursor : (page.zoom > 1 ? Qt.OpenHandCursor : Qt.ArrowCursor)
            property real lastX: 0
            property real lastY: 0
            onPressed: (m) => { lastX = m.x; lastY = m.y; page.forceActiveFocus() }
            onPositionChanged: (m) => {
                page.panBy(m.x - lastX, m.y - lastY)
                lastX = m.x
                lastY = m.y
            }
            onDoubleClicked: page.resetView()
            onWheel: (w) => {
                // A trackpad's small steps and a wheel's notches alike.
                const delta = w.angleDelta.y !== 0 ? w.angleDelta.y : w.pixelDelta.y
                page.zoomAt(Math.pow(1.0015, delta), w.x, w.y)
            }
        }
        PinchHandler {
            id: pinch
            target: null
            property real lastScale: 1
            onActiveChanged: lastScale = 1
            onActiveScaleChanged: {
                const p = centroid.position
                page.zoomAt(activeScale / lastScale, p.x, p.y)
                lastScale = activeScale
            }
        }
    }

    RoundButton {
        id: closeButton
        objectName: "photoCloseButton"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 16
        width: 44
        height: 44
        focusPolicy: Qt.NoFocus
        hoverEnabled: true
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                size: 22
                name: "close"
                color: "white"
            }
        }
        background: Rectangle {
            radius: 22
            color: Qt.rgba(1, 1, 1, closeButton.pressed ? 0.3 : (closeButton.hovered ? 0.22 : 0.14))
        }
        onClicked: page.goBack()
    }

    Rectangle {
        objectName: "photoBottomBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 64
        color: Qt.rgba(0, 0, 0, 0.6)

        Row {
            anchors.centerIn: parent
            height: parent.height
            PhotoBarButton {
                objectName: "photoShareButton"
                height: parent.height
                width: Math.min(220, page.width / 2 - 1)
                iconName: "share"
                label: "Share"
                onTapped: if (page.viewerState) page.viewerState.share()
            }
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 1
                height: 28
                color: Qt.rgba(1, 1, 1, 0.25)
            }
            PhotoBarButton {
                objectName: "photoGalleryButton"
                height: parent.height
                width: Math.min(220, page.width / 2 - 1)
                iconName: "folder"
                label: "Open in Gallery"
                onTapped: if (page.viewerState) page.viewerState.openInGallery()
            }
        }
    }

    component PhotoBarButton: Item {
        id: barButton
        property string iconName
        property string label
        signal tapped()
        Rectangle {
            anchors.fill: parent
            color: "white"
            opacity: barArea.pressed ? 0.16 : (barArea.containsMouse ? 0.08 : 0)
        }
        Row {
            anchors.centerIn: parent
            spacing: 8
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                size: 20
                name: barButton.iconName
                color: "white"
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: barButton.label
                color: "white"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
        }
        MouseArea {
            id: barArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: barButton.tapped()
        }
    }
}
