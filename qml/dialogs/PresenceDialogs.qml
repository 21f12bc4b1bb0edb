import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// The notices peers send that the user should see: "Connection ended" when
// a peer with a session disconnects, and "Connection time updated" when it
// changes the connection window. One dialog of each kind: the main page asks
// for it once, and a notice that comes while it is open only changes its
// text. A tap outside, Escape or "OK" closes it.
Item {
    id: host
    // Read here, on an item of the window: a popup's parent must be the
    // window's overlay layer.
    readonly property Item overlayLayer: Overlay.overlay

    component NoticeDialog: DialogFrame {
        id: notice
        property string title
        property string message
        property string baseName

        objectName: baseName
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        cornerRadius: 16

        contentItem: ColumnLayout {
            spacing: 0

            DialogTitle {
                Layout.fillWidth: true
                text: notice.title
            }
            Text {
                objectName: notice.baseName + "Text"
                Layout.fillWidth: true
                Layout.topMargin: 12
                text: notice.message
                color: ocean.textSecondary
                font.pixelSize: 14
                lineHeight: 1.2
                wrapMode: Text.Wrap
            }
            FilledButton {
                objectName: notice.baseName + "Ok"
                Layout.alignment: Qt.AlignRight
                Layout.topMargin: 22
                text: "OK"
                onClicked: notice.close()
            }
        }
    }

    NoticeDialog {
        id: disconnectDialog
        parent: host.overlayLayer
        baseName: "disconnectDialog"
        title: "Connection ended"
        message: mainPage.disconnectDialogText
        onClosed: mainPage._disconnectDialogClosed()
    }

    NoticeDialog {
        id: timeAdjustDialog
        parent: host.overlayLayer
        baseName: "timeAdjustDialog"
        title: "Connection time updated"
        message: mainPage.timeAdjustDialogText
        onClosed: mainPage._timeAdjustDialogClosed()
    }

    Connections {
        target: mainPage
        function onDisconnectDialogRequested() { disconnectDialog.open() }
        function onTimeAdjustDialogRequested() { timeAdjustDialog.open() }
    }
}
