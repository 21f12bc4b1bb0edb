import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import "pages"
import "components"
import "dialogs"
import "sheets"

// WispernestApp: the root view. One window with a stack of pages, the main
// page at the bottom, and the toast layer above everything.
ApplicationWindow {
    id: app
    objectName: "wispernestApp"
    visible: true
    width: 440
    height: 780
    minimumWidth: 360
    minimumHeight: 520
    title: "Wispernest"
    color: ocean.background
    // The application font (Inter, with the colour emoji font behind it for
    // names that carry emoji) is set before the view loads; the window keeps
    // its whole family list.
    font.pixelSize: 14

    // Files other apps shared in at launch: always empty on the desktop.
    property var sharedMedia: []

    palette.window: ocean.background
    palette.base: ocean.surface
    palette.text: ocean.textPrimary
    palette.windowText: ocean.textPrimary
    palette.button: ocean.buttonBackground
    palette.buttonText: ocean.buttonForeground
    palette.highlight: ocean.accent
    palette.highlightedText: ocean.buttonForeground

    // Above every page, for as long as changes cannot be saved.
    header: StoreNotice {}

    StackView {
        id: pages
        objectName: "pageStack"
        anchors.fill: parent
        initialItem: MainPage {
            sharedMedia: app.sharedMedia
        }
    }

    // A conversation page opened by the hub: pushed with its state; it pops
    // itself when the user leaves it or its state asks it to close.
    Component {
        id: connectionPageComponent
        ConnectionPage {}
    }
    Connections {
        target: mainPage
        function onConnectionPageRequested(page) {
            pages.push(connectionPageComponent, { state: page })
        }
    }

    // The viewers a tap on a history tile or a file bubble opens: texts in a
    // sheet, photos on a page of their own.
    Component {
        id: textViewerComponent
        TextViewerSheet {
            onClosed: destroy()
        }
    }
    Component {
        id: photoViewerComponent
        PhotoViewerPage {}
    }
    Connections {
        target: viewers
        function onTextViewerRequested(state) {
            (textViewerComponent.createObject(pages.Overlay.overlay, { viewerState: state }) as T.Popup).open()
        }
        function onPhotoViewerRequested(state) {
            pages.push(photoViewerComponent, { viewerState: state })
        }
    }

    // The settings page, pushed with the state the hub made for it; the
    // hub reloads its header when the page closes.
    Component {
        id: settingsPageComponent
        SettingsPage {}
    }
    Connections {
        target: mainPage
        function onSettingsPageRequested(state) {
            pages.push(settingsPageComponent, { state: state })
        }
    }

    // Receive mode's PIN dialog and save question, opened when the hub asks.
    ReceiveModeDialogs {}

    // The receiving side's "Incoming File" questions, one per request.
    FileRequestDialogs {}

    // Peers' notices: a connection ended, a connection window changed.
    PresenceDialogs {}

    ToastOverlay {
        parent: Overlay.overlay
        anchors.fill: parent
        z: 1000
    }
}
