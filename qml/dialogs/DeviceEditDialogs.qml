import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import "../sheets"

// Opens, when the main page asks, the edit sheet of a saved device and the
// connection window dialog of a live connection, and hands their answers
// back to the main page.
Item {
    id: host

    Component {
        id: editComponent
        EditDeviceSheet {
            onSaveRequested: (name, type, autoAccept) => mainPage._saveTrustedDevice(name, type, autoAccept)
            onRemoveRequested: (name) => mainPage.removeTrustedDevice(name)
            onClosed: {
                mainPage._editSheetClosed()
                destroy()
            }
        }
    }

    Component {
        id: adjustComponent
        ConnectionWindowDialog {
            property string entryId
            onApplied: (minutes) => mainPage.adjustLiveConnection(entryId, minutes)
            onClosed: destroy()
        }
    }

    Connections {
        target: mainPage
        function onEditDeviceRequested(name, type, autoAccept) {
            const sheet = editComponent.createObject(host.Overlay.overlay,
                                                     { deviceName: name, type: type, autoAccept: autoAccept }) as T.Popup
            sheet.open()
        }
        function onAdjustDialogRequested(id, name, initialMinutes) {
            const dialog = adjustComponent.createObject(host.Overlay.overlay,
                                                        { entryId: id, deviceName: name, initialMinutes: initialMinutes }) as T.Popup
            dialog.open()
        }
    }
}
