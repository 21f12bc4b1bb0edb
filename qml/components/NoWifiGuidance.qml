import QtQuick
import QtQuick.Layouts

// Shown while there is no network: how to get connected, with shortcuts to
// the system's Wi-Fi and hotspot settings.
Rectangle {
    id: guidance
    signal wifiSettingsRequested()
    signal hotspotSettingsRequested()

    color: ocean.surface
    radius: 12
    border.width: 1
    border.color: ocean.border
    implicitHeight: column.implicitHeight + 32

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14

        Text {
            objectName: "noWifiGuidanceText"
            Layout.fillWidth: true
            text: "Connect to WiFi to start transferring files. If WiFi is not available, you can still connect using a mobile hotspot — one device creates a hotspot and the other joins it."
            color: ocean.textSecondary
            font.pixelSize: 14
            lineHeight: 1.25
            wrapMode: Text.WordWrap
        }

        // Side by side while both labels fit at 11 or more; one above the
        // other in a window too narrow for that.
        GridLayout {
            Layout.fillWidth: true
            readonly property bool sideBySide:
                (column.width - columnSpacing) / 2 >= Math.max(joinButton.widthFor(11), hotspotButton.widthFor(11))
            columns: sideBySide ? 2 : 1
            columnSpacing: 10
            rowSpacing: 10

            GuidanceButton {
                id: joinButton
                objectName: "joinWifiButton"
                labelPixelSize: Math.min(joinButton.fitPixelSize, hotspotButton.fitPixelSize)
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                iconName: "wifi"
                label: "Join a WiFi or Hotspot"
                onTapped: guidance.wifiSettingsRequested()
            }
            GuidanceButton {
                id: hotspotButton
                objectName: "createHotspotButton"
                labelPixelSize: Math.min(joinButton.fitPixelSize, hotspotButton.fitPixelSize)
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                iconName: "hotspot"
                label: "Create a hotspot"
                onTapped: guidance.hotspotSettingsRequested()
            }
        }
    }
}
