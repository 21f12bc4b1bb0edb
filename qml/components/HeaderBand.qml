import QtQuick
import QtQuick.Layouts

// The main page's header band: this device's name and address on the left,
// the network indicator on the right.
Rectangle {
    id: header
    property string deviceName
    property string localIp
    property string networkType: "none"
    // Width of the page's content column, which the row lines up with.
    property real columnWidth: width - 32

    signal wifiSettingsRequested()
    signal hotspotSettingsRequested()

    color: ocean.headerBackground
    implicitHeight: content.implicitHeight + 40

    RowLayout {
        id: content
        x: Math.round((header.width - width) / 2)
        y: 20
        width: header.columnWidth
        height: header.height - 40
        spacing: 14

        Rectangle {
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: 44
            implicitHeight: 44
            radius: 12
            color: Qt.rgba(ocean.headerForeground.r, ocean.headerForeground.g,
                           ocean.headerForeground.b, 0.12)
            Icon {
                anchors.centerIn: parent
                size: 24
                name: "laptop"
                color: ocean.headerForeground
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 3

            Text {
                objectName: "deviceNameLabel"
                Layout.fillWidth: true
                text: header.deviceName
                color: ocean.headerForeground
                font.pixelSize: 19
                font.weight: Font.Bold
                elide: Text.ElideRight
            }
            Text {
                objectName: "localIpLabel"
                Layout.fillWidth: true
                text: header.localIp
                color: ocean.headerForeground
                opacity: 0.67
                font.pixelSize: 13
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
        }

        NetworkIndicator {
            objectName: "networkIndicator"
            Layout.alignment: Qt.AlignVCenter
            networkType: header.networkType
            onWifiSettingsRequested: header.wifiSettingsRequested()
            onHotspotSettingsRequested: header.hotspotSettingsRequested()
        }
    }
}
