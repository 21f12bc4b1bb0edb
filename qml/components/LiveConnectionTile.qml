import QtQuick
import QtQuick.Layouts
import Wispernest.Devices 1.0

// One open session with a device that is not saved: its name, its address
// and either the time its window has left (ticking once a second) or
// "Saved" for a trusted session; "Open", the "⏱" button that sets the
// window (only while the session is not trusted) and the broken-link button
// that ends the connection.
Rectangle {
    id: tile
    property string deviceName
    property string ip
    property bool isTrusted: false
    property real expiresAtMs: 0      // 0: no end
    signal openTapped()
    signal adjustTapped()
    signal disconnectTapped()

    readonly property bool counting: !isTrusted && expiresAtMs > 0
    // Bumped by the timer: re-reads the countdown against the clock.
    property int _tick: 0
    // LiveCountdown is registered from C++ at start-up, without type
    // information for qmllint.
    // qmllint disable unqualified
    readonly property string countdown: {
        tile._tick
        return tile.counting ? LiveCountdown.text(tile.expiresAtMs) : ""
    }
    // qmllint enable unqualified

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
            // The address with the window (or "Saved") right after it;
            // where both do not fit on one line the window goes under the
            // address.
            Item {
                id: addressLine
                Layout.fillWidth: true
                readonly property bool oneLine: !countdownText.visible
                    || ipText.implicitWidth + 8 + countdownText.implicitWidth <= width
                implicitHeight: oneLine ? ipText.implicitHeight
                                        : ipText.implicitHeight + 2 + countdownText.implicitHeight
                Text {
                    id: ipText
                    objectName: "liveIp_" + tile.deviceName
                    width: Math.min(implicitWidth, parent.width)
                    text: tile.ip
                    color: ocean.textSecondary
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    id: countdownText
                    objectName: "liveCountdown_" + tile.deviceName
                    x: addressLine.oneLine ? ipText.width + 8 : 0
                    y: addressLine.oneLine ? (ipText.height - height) / 2 : ipText.height + 2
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
            spacing: 6
            TileButton {
                objectName: "liveOpenButton_" + tile.deviceName
                text: "Open"
                textColor: ocean.buttonForeground
                fill: ocean.accent
                onTapped: tile.openTapped()
            }
            Rectangle {
                objectName: "adjustButton_" + tile.deviceName
                readonly property string text: "⏱"
                visible: !tile.isTrusted
                implicitWidth: 34
                implicitHeight: 34
                radius: 10
                color: ocean.accentSoft
                border.width: 1
                border.color: ocean.accentBorder
                Text {
                    anchors.centerIn: parent
                    text: parent.text
                    font.family: ocean.emojiFontFamily
                    font.pixelSize: 18
                }
                StateLayer {
                    pressed: adjustArea.pressed
                    hovered: adjustArea.containsMouse
                }
                MouseArea {
                    id: adjustArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: tile.adjustTapped()
                }
            }
            Rectangle {
                objectName: "disconnectButton_" + tile.deviceName
                implicitWidth: 34
                implicitHeight: 34
                radius: 10
                color: ocean.surfaceMuted
                Icon {
                    anchors.centerIn: parent
                    size: 18
                    name: "linkOff"
                    color: ocean.textSecondary
                }
                StateLayer {
                    pressed: disconnectArea.pressed
                    hovered: disconnectArea.containsMouse
                }
                MouseArea {
                    id: disconnectArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: tile.disconnectTapped()
                }
            }
        }
    }
}
