import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"
import "../dialogs"

// The home page: the header band and, under it, the scrolling column of
// sections. Everything it shows comes from `mainPage` (MainPageState).
Page {
    id: page
    objectName: "mainPage"
    property var sharedMedia: []
    // Header, sections and navigation share one centred column, as wide as
    // the window less its margins up to this width.
    readonly property real maxContentWidth: 640
    readonly property real columnWidth: Math.min(width - 32, maxContentWidth)

    background: Rectangle { color: ocean.background }

    Component.onCompleted: mainPage.initState()

    header: HeaderBand {
        objectName: "headerBand"
        columnWidth: page.columnWidth
        deviceName: mainPage.deviceName
        localIp: mainPage.localIp
        networkType: mainPage.networkType
        onWifiSettingsRequested: mainPage._openWifiSettings()
        onHotspotSettingsRequested: mainPage._openHotspotSettings()
    }

    Flickable {
        id: scroller
        objectName: "mainScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: sections.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: sections
            objectName: "mainSections"
            x: Math.round((scroller.width - width) / 2)
            y: 20
            width: page.columnWidth
            spacing: 20

            NoWifiGuidance {
                objectName: "noWifiGuidance"
                Layout.fillWidth: true
                visible: !mainPage.hasNetwork
                onWifiSettingsRequested: mainPage._openWifiSettings()
                onHotspotSettingsRequested: mainPage._openHotspotSettings()
            }

            // Saved devices and active connections come before discovery.
            SavedDevicesSection {
                objectName: "savedDevicesSection"
                Layout.fillWidth: true
                tiles: mainPage.savedDeviceTiles
                onOpenTapped: (address, name, label) => mainPage._sendToTrusted(address, name, label)
                onOfflineTapped: (name, label) => mainPage.openOfflineTrusted(name, label)
                onEditTapped: (name, type) => mainPage._editTrustedDevice({ name: name, type: type })
            }

            LiveConnectionsSection {
                objectName: "liveConnectionsSection"
                Layout.fillWidth: true
                entries: mainPage.liveConnections
                onOpenTapped: (name, ip, isTrusted, port) => mainPage.openLiveConnection(name, ip, isTrusted, port)
                onAdjustTapped: (id, name, expiresAtMs) => mainPage._showAdjustDialog(id, name, expiresAtMs)
                onDisconnectTapped: (id) => mainPage.disconnectLiveConnection(id)
            }

            NearbySection {
                objectName: "nearbySection"
                Layout.fillWidth: true
                model: mainPage.nearbyModel
                scanning: mainPage.isScanning
                scannerRunning: mainPage.scannerRunning
                scanWindowOpen: mainPage.scanWindowOpen
                receiveMode: mainPage.receiveMode
                onScanTapped: mainPage._scan()
                onReceiveModeTapped: mainPage._setReceiveMode(!mainPage.receiveMode)
                onConnectTapped: (index) => mainPage._connectToNearby(mainPage.nearbyModel.get(index))
                onOpenTapped: (index) => mainPage.openNearbyConnection(mainPage.nearbyModel.get(index))
            }
        }
    }

    // Settings and History lead to pages pushed above this one.
    footer: BottomNav {
        objectName: "bottomNav"
        columnWidth: page.columnWidth
        // Settings: the hub makes the settings page's state and Main.qml
        // pushes the page (settingsPageRequested).
        settingsAvailable: true
        onSettingsTapped: mainPage.openSettingsPage()
        // History: the history page above this one.
        historyAvailable: true
        onHistoryTapped: page.StackView.view.push(Qt.resolvedUrl("HistoryPage.qml"))
    }

    // Files carried in from outside, waiting for a device: floating at the
    // bottom left just above the navigation bar. "Open" on a saved device
    // takes them; the close button drops them.
    Column {
        objectName: "carriedFiles"
        visible: carriedFiles.count > 0
        x: Math.round((page.width - page.columnWidth) / 2) + 4
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        z: 50
        spacing: 6

        CarriedFileThumbnail {
            paths: carriedFiles.paths
            onClearRequested: carriedFiles.clearAll()
        }
        Rectangle {
            width: captionText.implicitWidth + 12
            height: captionText.implicitHeight + 6
            radius: height / 2
            color: Qt.rgba(ocean.background.r, ocean.background.g, ocean.background.b, 0.9)
            Text {
                id: captionText
                objectName: "carriedCaption"
                anchors.centerIn: parent
                text: "Tap a device to send"
                color: ocean.textSecondary
                font.pixelSize: 12
            }
        }
    }

    // The dialogs of pairing with a nearby device.
    SenderPairingDialogs {}

    // The edit sheet of a saved device and a live connection's window dialog.
    DeviceEditDialogs {}

    // Files dragged in from the desktop become the carried files; the whole
    // page, header and navigation included, takes the drop.
    CarryDropArea {
        parent: page
        anchors.fill: parent
        z: 100
    }
}
