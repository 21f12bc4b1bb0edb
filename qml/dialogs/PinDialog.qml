import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"
import "../components/icon_glyphs.js" as Glyphs

// Receive mode's dialog. While no sender is paired it shows the PIN (or, at
// the user's choice, a QR code that carries it) and who is connecting; once
// a sender is paired it shows that sender and waits for files. Modal; a tap
// outside closes it. It reports itself to `mainPage` when shown and when
// closed, and closes when `mainPage` asks for it.
DialogFrame {
    id: dialog
    objectName: "pinDialog"

    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    cornerRadius: 24

    onAboutToShow: mainPage._pinDialogShown(dialog)
    // Reported as the dialog starts to close, so whatever closed it (a tap
    // outside, a button, a verified PIN, receive mode ending) sees the
    // closing handled before it goes on.
    onAboutToHide: mainPage._pinDialogClosed()

    Connections {
        target: mainPage
        function onPinDialogCloseRequested() { dialog.close() }
    }

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    Item {
        anchors.fill: parent
        implicitWidth: mainPage.senderConnected ? connected.implicitWidth : waiting.implicitWidth
        implicitHeight: mainPage.senderConnected ? connected.implicitHeight : waiting.implicitHeight

        // ---- waiting for a sender
        ColumnLayout {
            id: waiting
            objectName: "pinWaitingContent"
            anchors.left: parent.left
            anchors.right: parent.right
            visible: !mainPage.senderConnected
            spacing: 0

            Item {
                Layout.fillWidth: true
                implicitHeight: qrToggle.implicitHeight
                SectionTitle {
                    anchors.centerIn: parent
                    text: "RECEIVE MODE"
                }
                ToolButton {
                    id: qrToggle
                    objectName: "qrToggleButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: 40
                    implicitHeight: 40
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.delay: 500
                    ToolTip.text: mainPage.showQr ? "Show PIN" : "Show QR code"
                    contentItem: Item {
                        Icon {
                            anchors.centerIn: parent
                            size: 22
                            name: mainPage.showQr ? "pin" : "qr"
                            color: ocean.accent
                        }
                    }
                    background: Rectangle {
                        radius: 20
                        color: qrToggle.pressed || qrToggle.hovered ? ocean.splash : "transparent"
                    }
                    onClicked: mainPage._toggleQr()
                }
            }

            SectionTitle {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
                text: mainPage.showQr ? "SCAN TO CONNECT" : "YOUR PIN"
            }

            Rectangle {
                objectName: "pinPanel"
                visible: !mainPage.showQr
                Layout.fillWidth: true
                Layout.topMargin: 10
                implicitHeight: 104
                radius: 16
                color: ocean.accentSoft
                border.width: 1
                border.color: ocean.accentBorder
                Text {
                    id: pinText
                    objectName: "pinText"
                    anchors.fill: parent
                    anchors.margins: 12
                    text: mainPage.pin !== "" ? mainPage.pin : "----"
                    color: ocean.accent
                    font.pixelSize: 60
                    font.bold: true
                    font.letterSpacing: 16
                    maximumLineCount: 1
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 16
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    // Letter spacing also follows the last digit: shift the
                    // line so the digits themselves sit in the middle.
                    leftPadding: font.letterSpacing
                }
            }

            Rectangle {
                objectName: "qrPanel"
                visible: mainPage.showQr
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 10
                implicitWidth: 180 + 2 * 12
                implicitHeight: 180 + 2 * 12
                radius: 16
                color: "white"
                border.width: 1
                border.color: ocean.accentBorder
                Image {
                    objectName: "qrImage"
                    anchors.centerIn: parent
                    width: 180
                    height: 180
                    smooth: false
                    cache: false
                    source: mainPage.showQr ? mainPage.qrCodeDataUrl(mainPage.qrPayload) : ""
                }
            }

            Text {
                objectName: "pinStatusText"
                Layout.fillWidth: true
                Layout.topMargin: 16
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 13
                text: mainPage.senderShutOut
                      ? mainPage.senderName + " entered too many wrong PINs and cannot pair until receive mode is turned off and on."
                      : mainPage.senderName !== ""
                      ? mainPage.senderName + (mainPage.senderIp !== "" ? " (" + mainPage.senderIp + ")" : "")
                        + " is connecting..."
                      : (mainPage.showQr ? "Sender scans this QR code" : "Share this PIN with the sender")
                color: mainPage.senderShutOut ? pauseNote.warn
                       : mainPage.senderName !== "" ? ocean.success : ocean.textSecondary
            }

            // Too many wrong PINs: nobody can pair for a while. Said here,
            // with the time left, so the user knows why the right PIN fails
            // and how to end the pause at once.
            Rectangle {
                id: pauseNote
                objectName: "pinPausedNote"
                readonly property color warn: ocean.dark ? "#FF8A80" : "#D32F2F"
                // Re-read every second while the pause runs.
                property int tick: 0
                readonly property int secondsLeft: (tick, mainPage.pin, mainPage.pairingPauseSecondsLeft())
                visible: secondsLeft > 0
                Layout.fillWidth: true
                Layout.topMargin: 12
                implicitHeight: pausedText.implicitHeight + 24
                radius: 12
                color: Qt.rgba(warn.r, warn.g, warn.b, 0.10)
                border.width: 1
                border.color: Qt.rgba(warn.r, warn.g, warn.b, 0.35)
                Timer {
                    interval: 1000
                    repeat: true
                    running: dialog.visible && pauseNote.secondsLeft > 0
                    onTriggered: pauseNote.tick++
                }
                Text {
                    id: pausedText
                    objectName: "pinPausedText"
                    anchors.fill: parent
                    anchors.margins: 12
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: ocean.textPrimary
                    text: "Pairing paused for " + Math.floor(pauseNote.secondsLeft / 60) + ":"
                          + String(pauseNote.secondsLeft % 60).padStart(2, "0")
                          + " after too many wrong PINs. Turn receive mode off and on to resume now."
                }
            }

            TextButton {
                objectName: "pinCancelButton"
                Layout.fillWidth: true
                Layout.topMargin: 12
                text: "Cancel"
                textColor: ocean.textSecondary
                onClicked: {
                    if (mainPage.showQr)
                        mainPage._toggleQr()
                    dialog.close()
                }
            }
        }

        // ---- a sender is paired
        ColumnLayout {
            id: connected
            objectName: "pinConnectedContent"
            anchors.left: parent.left
            anchors.right: parent.right
            visible: mainPage.senderConnected
            spacing: 0

            SectionTitle {
                Layout.alignment: Qt.AlignHCenter
                text: "CONNECTED"
                color: ocean.success
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 14
                implicitHeight: senderRow.implicitHeight + 28
                radius: 14
                color: ocean.accentSoft
                border.width: 1
                border.color: ocean.accentBorder
                RowLayout {
                    id: senderRow
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 12
                    Icon {
                        Layout.alignment: Qt.AlignVCenter
                        size: 26
                        name: Glyphs.deviceGlyph(mainPage.senderPlatform)
                        color: ocean.success
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            objectName: "connectedSenderName"
                            Layout.fillWidth: true
                            text: mainPage.senderName
                            color: ocean.textPrimary
                            font.pixelSize: 15
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "connectedSenderIp"
                            Layout.fillWidth: true
                            visible: mainPage.senderIp !== ""
                            text: mainPage.senderIp
                            color: ocean.textSecondary
                            font.pixelSize: 12
                        }
                    }
                    Rectangle {
                        Layout.alignment: Qt.AlignVCenter
                        width: 10
                        height: 10
                        radius: 5
                        color: ocean.success
                    }
                }
            }

            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 18
                spacing: 10
                Spinner {
                    objectName: "waitingSpinner"
                    Layout.alignment: Qt.AlignVCenter
                    size: 18
                    strokeWidth: 2.5
                    color: ocean.textSecondary
                    running: dialog.visible && mainPage.senderConnected
                }
                Text {
                    text: "Waiting for files..."
                    color: ocean.textSecondary
                    font.pixelSize: 13
                }
            }

            FilledButton {
                objectName: "disconnectButton"
                Layout.fillWidth: true
                Layout.topMargin: 20
                implicitHeight: 46
                iconName: "linkOff"
                text: "Disconnect"
                onClicked: dialog.close()
            }
        }
    }
}
