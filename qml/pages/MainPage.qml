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

    // Settings and History lead to pages that arrive later; both are shown
    // inert until then.
    footer: BottomNav {
        objectName: "bottomNav"
        columnWidth: page.columnWidth
    }

    // The dialogs of pairing with a nearby device.
    SenderPairingDialogs {}

    // The edit sheet of a saved device and a live connection's window dialog.
    DeviceEditDialogs {}
}
