import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// Opens receive mode's dialogs when the main page asks: the PIN dialog, and
// the save question after a pairing (one classify dialog per request).
Item {
    id: host
    // Read here, on an item of the window: inside Connections the attached
    // Overlay has no window to look in.
    readonly property Item overlayLayer: Overlay.overlay

    Component {
        id: pinDialogComponent
        PinDialog {
            onClosed: destroy()
        }
    }

    Component {
        id: classifyComponent
        ClassifyDialog {
            property int requestId: 0
            onDecided: (choice) => mainPage._answerSaveDevice(requestId, choice)
            onClosed: destroy()
        }
    }

    Connections {
        target: mainPage
        function onPinDialogRequested() {
            const dialog = pinDialogComponent.createObject(host.overlayLayer) as T.Popup
            dialog.open()
        }
        function onSaveDeviceRequested(requestId, name, replacing) {
            const dialog = classifyComponent.createObject(host.overlayLayer,
                                                          { requestId: requestId, deviceName: name,
                                                            replacing: replacing }) as T.Popup
            dialog.open()
        }
    }
}
