import QtQuick

// Three segments in a thin outline: no network, Wi-Fi, hotspot. The segment
// of the current network kind is lit; every segment opens the matching system
// settings page when tapped.
Rectangle {
    id: indicator
    property string networkType: "none"

    signal wifiSettingsRequested()
    signal hotspotSettingsRequested()

    implicitWidth: row.implicitWidth + 8
    implicitHeight: row.implicitHeight + 8
    radius: 12
    color: "transparent"
    border.width: 1
    border.color: Qt.rgba(ocean.headerForeground.r, ocean.headerForeground.g,
                          ocean.headerForeground.b, 0.22)

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 2

        NetworkSegment {
            objectName: "netSegmentNone"
            iconName: "wifiOff"
            lit: indicator.networkType === "none"
            litColor: ocean.textSecondary
            onTapped: indicator.wifiSettingsRequested()
        }
        NetworkSegment {
            objectName: "netSegmentWifi"
            iconName: "wifi"
            lit: indicator.networkType === "wifi"
            litColor: ocean.success
            onTapped: indicator.wifiSettingsRequested()
        }
        NetworkSegment {
            objectName: "netSegmentHotspot"
            iconName: "hotspot"
            lit: indicator.networkType === "iphoneHotspot"
                 || indicator.networkType === "androidHotspot"
            litColor: ocean.success
            onTapped: indicator.hotspotSettingsRequested()
        }
    }
}
