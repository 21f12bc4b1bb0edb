import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// Opens the dialogs of the sending side of pairing when the main page asks:
// the PIN entry, the pairing error, and the save question after a pairing.
// Each answer goes back with the id of the request it answers.
Item {
    id: host

    Component {
        id: pinComponent
        SenderPinDialog {
            property int requestId: 0
            onAnswered: (confirmed, text) => mainPage._answerSenderPin(requestId, confirmed, text)
            onClosed: destroy()
        }
    }

    Component {
        id: errorComponent
        PairingErrorDialog {
            onClosed: destroy()
        }
    }

    Component {
        id: classifyComponent
        ClassifyDialog {
            property int requestId: 0
            onDecided: (choice) => mainPage._answerInitiatorClassify(requestId, choice)
            onClosed: destroy()
        }
    }

    Connections {
        target: mainPage
        function onSenderPinRequested(requestId, name) {
            (pinComponent.createObject(host.Overlay.overlay, { requestId: requestId, deviceName: name }) as T.Popup).open()
        }
        function onPairingErrorRequested(message) {
            (errorComponent.createObject(host.Overlay.overlay, { message: message }) as T.Popup).open()
        }
        function onInitiatorClassifyRequested(requestId, name, replacing) {
            const dialog = classifyComponent.createObject(host.Overlay.overlay,
                                                          { requestId: requestId, deviceName: name, replacing: replacing }) as T.Popup
            dialog.open()
        }
    }
}
