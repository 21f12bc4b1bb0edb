import QtQuick
import QtQuick.Layouts
import Wispernest.Devices 1.0

// One open session with a device that is not saved: its name, its address
// and either the time its window has left (ticking once a second) or
// "Saved" for a trusted session, and "Open".
Rectangle {
    id: tile
    property string deviceName
    property string ip
    property bool isTrusted: false
    property real expiresAtMs: 0      // 0: no end
    signal openTapped()

    readonly property bool counting: !isTrusted && expiresAtMs > 0
    // Bumped by the timer: re-reads the countdown against the clock.
    property int _tick: 0
    readonly property string countdown: {
        tile._tick
        return tile.counting ? LiveCountdown.text(tile.expiresAtMs) : ""
    }

    implicitHeight: Math.max(row.implicitHeight + 24, 68)
    radius: 12
    color: ocean.accentSoft
    border.width: 1
    border.color: ocean.border

    Timer {
        objectName: "liveTicker_" + tile.deviceName
        interval: 1000
        repeat: true
        running: tile.counting
        onTriggered: tile._tick++
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 12

        Rectangle {
            Layout.alignment: Qt.AlignVCenter
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 10
            color: Qt.rgba(ocean.success.r, ocean.success.g, ocean.success.b, 0.14)
            Icon {
                anchors.centerIn: parent
                size: 22
                name: "laptop"
                color: ocean.success
            }
        }

        // Name over the address and the window.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 3
            Text {
                objectName: "liveName_" + tile.deviceName
                Layout.fillWidth: true
                text: tile.deviceName
                color: ocean.textPrimary
                font.pixelSize: 15
                font.weight: Font.Bold
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            // The address at its own width while it fits, else cut short,
            // and the window (or "Saved") right after it.
            Item {
                Layout.fillWidth: true
                implicitHeight: ipText.implicitHeight
                Text {
                    id: ipText
                    objectName: "liveIp_" + tile.deviceName
                    width: Math.min(implicitWidth,
                                    parent.width - (countdownText.visible ? countdownText.implicitWidth + 8 : 0))
                    text: tile.ip
                    color: ocean.textSecondary
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    id: countdownText
                    objectName: "liveCountdown_" + tile.deviceName
                    x: ipText.width + 8
                    anchors.verticalCenter: ipText.verticalCenter
                    visible: tile.counting || tile.isTrusted
                    text: tile.isTrusted ? "Saved" : tile.countdown
                    color: tile.isTrusted ? ocean.success : ocean.accent
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
            }
        }

        // The actions: the window and disconnect buttons follow "Open".
        RowLayout {
            objectName: "liveActions_" + tile.deviceName
            Layout.alignment: Qt.AlignVCenter
            spacing: 8
            TileButton {
                objectName: "liveOpenButton_" + tile.deviceName
                text: "Open"
                textColor: ocean.buttonForeground
                fill: ocean.accent
                onTapped: tile.openTapped()
            }
        }
    }
}
