import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// Opens the receiving side's request dialogs when the hub asks, one per
// request (several may be stacked when several peers ask at once), and
// gives each answer back with the id of the request it answers. They open
// on the window's overlay, above whichever page is shown. A request
// answered elsewhere (a desktop notice's Accept or Decline) closes its
// dialog.
Item {
    id: host
    // Read here, on an item of the window: inside Connections the attached
    // Overlay has no window to look in.
    readonly property Item overlayLayer: Overlay.overlay
    // The open dialogs by request id.
    property var openDialogs: ({})

    Component {
        id: requestComponent
        FileRequestDialog {
            property int requestId: 0
            onAnswered: (accepted, autoAccept) => mainPage._answerFileRequest(requestId, accepted, autoAccept)
            onDismissed: mainPage._dismissFileRequest(requestId)
            onClosed: destroy()
        }
    }

    Connections {
        target: mainPage
        function onFileRequestDialogRequested(requestId, senderName, fileName, sizeLabel,
                                              withAutoAcceptBox, friendWording) {
            const dialog = requestComponent.createObject(host.overlayLayer, {
                requestId: requestId,
                senderName: senderName,
                fileName: fileName,
                sizeLabel: sizeLabel,
                withAutoAcceptBox: withAutoAcceptBox,
                friendWording: friendWording
            }) as T.Popup
            host.openDialogs[requestId] = dialog
            dialog.closed.connect(() => {
                // The window may be going away with the dialog open.
                if (host)
                    delete host.openDialogs[requestId]
            })
            dialog.open()
        }
        function onFileRequestClosed(requestId) {
            const dialog = host.openDialogs[requestId] as T.Popup
            if (dialog)
                dialog.close()
        }
    }
}
