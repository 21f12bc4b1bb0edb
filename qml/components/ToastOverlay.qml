import QtQuick

// The toast layer above all pages: one entry per live toast of `toasts`
// (ToastService), later entries above earlier ones. The layer itself takes
// no input; only a toast with a tap action catches taps.
Item {
    id: overlay
    objectName: "toastOverlay"

    Repeater {
        model: toasts
        delegate: Toast {
            width: overlay.width
            height: overlay.height
        }
    }
}
