import QtQuick

// One toast: a box centred in the window that fades in, stays and fades out
// on the schedule ToastService keeps. With a tap action, a tap anywhere in
// the window runs it.
Item {
    id: toast
    objectName: "toast"

    required property int toastId
    required property string message
    required property bool tappable
    required property bool fadingOut

    // Animation progress 0..1; the opacity is its ease-in image.
    property real progress: 0
    opacity: toasts.opacityAt(progress)

    NumberAnimation {
        id: fadeIn
        target: toast
        property: "progress"
        from: 0
        to: 1
        duration: toasts.fadeInMs
        running: !toast.fadingOut
    }
    NumberAnimation {
        id: fadeOut
        target: toast
        property: "progress"
        to: 0
        duration: toasts.fadeOutMs * Math.max(toast.progress, 0.01)
    }
    onFadingOutChanged: {
        if (fadingOut) {
            fadeIn.stop()
            fadeOut.start()
        }
    }
    Component.onCompleted: {
        if (fadingOut)
            fadeOut.start()
    }

    // Only a tappable toast catches input, and only once.
    MouseArea {
        objectName: "toastTapArea"
        anchors.fill: parent
        enabled: toast.tappable && !toast.fadingOut
        visible: enabled
        onClicked: toasts.handleTap(toast.toastId)
    }

    readonly property real maxBoxWidth: Math.max(0, Math.min(toast.width - 48, 520))
    readonly property real arrowSpace: toast.tappable ? 28 : 0

    // Soft shadow under the box.
    Item {
        anchors.fill: box
        anchors.topMargin: 4
        anchors.bottomMargin: -4
        opacity: 0.2
        Repeater {
            model: 6
            Rectangle {
                required property int index
                anchors.fill: parent
                anchors.margins: -(index + 1) * 2
                radius: 16 + (index + 1) * 2
                color: ocean.shadow
                opacity: 1 / (index + 2)
            }
        }
    }

    Rectangle {
        id: box
        objectName: "toastBox"
        anchors.centerIn: parent
        width: row.width + 40
        height: row.height + 28
        radius: 16
        color: ocean.headerBackground

        TextMetrics {
            id: measure
            font: label.font
            text: toast.message
        }

        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8

            Text {
                id: label
                objectName: "toastText"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(Math.ceil(measure.advanceWidth) + 2,
                                toast.maxBoxWidth - 40 - toast.arrowSpace)
                text: toast.message
                color: ocean.headerForeground
                font.pixelSize: 16
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Icon {
                objectName: "toastArrow"
                visible: toast.tappable
                anchors.verticalCenter: parent.verticalCenter
                size: 20
                name: "arrowForward"
                color: ocean.headerForeground
                opacity: 0.7
            }
        }
    }
}
