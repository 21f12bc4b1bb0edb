pragma ComponentBehavior: Bound
import QtQuick

// The toast layer above all pages: one entry per live toast of `toasts`
// (ToastService), later entries above earlier ones. The layer itself takes
// no input; only a toast with a tap action catches taps.
//
// Toasts share one place, so only the newest few are drawn: a burst of them
// (a thousand files arriving) would otherwise stack hundreds of translucent
// boxes that nobody can see and that the window must blend every frame.
// Hidden ones keep their own schedule and leave as usual.
Item {
    id: overlay
    objectName: "toastOverlay"

    readonly property int maxShown: 3

    Repeater {
        model: toasts
        delegate: Toast {
            required property int index
            visible: index >= toasts.count - overlay.maxShown
            width: overlay.width
            height: overlay.height
        }
    }
}
