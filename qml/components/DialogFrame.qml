import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic

// The frame all dialogs share: modal, centred in the window's overlay, at
// most `maxWidth` wide and never wider than the window, drawn on surface with
// the given corner radius over a dimmed page. The creator gives it a parent
// (the window's overlay) and opens it.
Popup {
    id: frame
    property real cornerRadius: 20
    property real maxWidth: 360

    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(maxWidth, (parent ? parent.width : maxWidth) - 32)
    padding: 24

    background: Rectangle {
        radius: frame.cornerRadius
        color: ocean.surface
    }
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.5)
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150; easing.type: Easing.OutCubic }
        NumberAnimation { property: "scale"; from: 0.96; to: 1; duration: 150; easing.type: Easing.OutCubic }
    }
}
