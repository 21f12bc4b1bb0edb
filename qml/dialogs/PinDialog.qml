import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Shapes
import "../components"

// Receive mode's dialog. While no sender is paired it shows the PIN (or, at
// the user's choice, a QR code that carries it) and who is connecting; once
// a sender is paired it shows that sender and waits for files. Modal; a tap
// outside closes it. It reports itself to `mainPage` when shown and when
// closed, and closes when `mainPage` asks for it.
Popup {
    id: dialog
    objectName: "pinDialog"

    modal: true
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(360, (parent ? parent.width : 360) - 40)
    padding: 24

    background: Rectangle {
        radius: 24
        color: ocean.surface
    }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }

    onAboutToShow: mainPage._pinDialogShown(dialog)
    // Reported as the dialog starts to close, so whatever closed it (a tap
    // outside, a button, a verified PIN, receive mode ending) sees the
    // closing handled before it goes on.
    onAboutToHide: mainPage._pinDialogClosed()

    Connections {
        target: mainPage
        function onPinDialogCloseRequested() { dialog.close() }
    }

    component SectionTitle: Text {
        color: ocean.textSecondary
        font.pixelSize: 11
        font.weight: Font.DemiBold
        font.letterSpacing: 1.4
        font.capitalization: Font.AllUppercase
    }

    contentItem: Item {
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
                        PairingIcon {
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
                wrapMode: Text.WordWrap
                font.pixelSize: 13
                text: mainPage.senderName !== ""
                      ? mainPage.senderName + " is connecting..."
                      : (mainPage.showQr ? "Sender scans this QR code" : "Share this PIN with the sender")
                color: mainPage.senderName !== "" ? ocean.success : ocean.textSecondary
            }

            Button {
                id: cancel
                objectName: "pinCancelButton"
                Layout.fillWidth: true
                Layout.topMargin: 12
                flat: true
                text: "Cancel"
                onClicked: {
                    if (mainPage.showQr)
                        mainPage._toggleQr()
                    dialog.close()
                }
                contentItem: Text {
                    text: cancel.text
                    color: ocean.textSecondary
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 10
                    color: cancel.pressed ? ocean.splash : "transparent"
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
                    PairingIcon {
                        Layout.alignment: Qt.AlignVCenter
                        size: 26
                        name: "device"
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
                // A small spinner: a three-quarter ring turning.
                Item {
                    objectName: "waitingSpinner"
                    implicitWidth: 18
                    implicitHeight: 18
                    Shape {
                        anchors.fill: parent
                        layer.enabled: true
                        layer.samples: 4
                        ShapePath {
                            strokeColor: ocean.textSecondary
                            strokeWidth: 2.5
                            fillColor: "transparent"
                            capStyle: ShapePath.RoundCap
                            PathAngleArc {
                                centerX: 9; centerY: 9; radiusX: 7.25; radiusY: 7.25
                                startAngle: 0; sweepAngle: 270; moveToStart: true
                            }
                        }
                    }
                    RotationAnimation on rotation {
                        from: 0; to: 360; duration: 900
                        loops: Animation.Infinite
                        running: dialog.visible && mainPage.senderConnected
                    }
                }
                Text {
                    text: "Waiting for files..."
                    color: ocean.textSecondary
                    font.pixelSize: 13
                }
            }

            Button {
                id: disconnect
                objectName: "disconnectButton"
                Layout.fillWidth: true
                Layout.topMargin: 20
                implicitHeight: 46
                onClicked: dialog.close()
                contentItem: Item {
                    implicitHeight: 46
                    Row {
                        anchors.centerIn: parent
                        spacing: 8
                        PairingIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            size: 18
                            name: "linkOff"
                            color: ocean.buttonForeground
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Disconnect"
                            color: ocean.buttonForeground
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                        }
                    }
                }
                background: Rectangle {
                    radius: 12
                    color: disconnect.pressed ? Qt.darker(ocean.buttonBackground, 1.15) : ocean.buttonBackground
                }
            }
        }
    }
}
