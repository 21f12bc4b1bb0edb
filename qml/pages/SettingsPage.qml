import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import QtQuick.Templates as T
import "../components"
import "../dialogs"

// The settings page: this device's name and network, the save folders, the
// auto-accept limit, the default qualities, clearing the history, tips,
// support and sharing. Everything it shows comes from `state`
// (SettingsPageState); taps go back to it, and its questions open here.
Page {
    id: page
    objectName: "settingsPage"

    // The page's state. It goes away once the page has left the stack, so
    // every binding reads it through a null check.
    property var state: null
    readonly property real maxContentWidth: 640
    readonly property real columnWidth: Math.min(width - 32, maxContentWidth)
    property bool _closed: false

    background: Rectangle { color: ocean.background }

    Component.onCompleted: {
        if (state)
            state.shown()
    }
    Component.onDestruction: page._closeState()
    StackView.onRemoved: page._closeState()
    StackView.onActivated: page.forceActiveFocus()
    Keys.onBackPressed: page.goBack()
    Keys.onEscapePressed: page.goBack()

    function _closeState() {
        if (_closed)
            return
        _closed = true
        if (state)
            state.close()
    }

    function goBack() {
        const view = page.StackView.view
        if (view && view.currentItem === page)
            view.pop()
    }

    function _value(name, fallback) {
        return page.state ? page.state[name] : fallback
    }

    header: Rectangle {
        objectName: "settingsTopBar"
        implicitHeight: 60
        color: ocean.headerBackground

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 16
            spacing: 6

            ToolButton {
                id: backButton
                objectName: "settingsBackButton"
                Layout.alignment: Qt.AlignVCenter
                implicitWidth: 44
                implicitHeight: 44
                focusPolicy: Qt.NoFocus
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Back"
                contentItem: Item {
                    Icon {
                        anchors.centerIn: parent
                        size: 22
                        name: "arrowBack"
                        color: ocean.headerForeground
                    }
                }
                background: Rectangle {
                    radius: 22
                    color: ocean.headerForeground
                    opacity: backButton.pressed ? 0.18 : (backButton.hovered ? 0.1 : 0)
                }
                onClicked: page.goBack()
            }
            Text {
                objectName: "settingsTitle"
                Layout.fillWidth: true
                text: "Settings"
                color: ocean.headerForeground
                font.pixelSize: 18
                font.bold: true
                elide: Text.ElideRight
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "settingsScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: column
            objectName: "settingsColumn"
            x: Math.round((scroller.width - width) / 2)
            y: 16
            width: page.columnWidth
            spacing: 10

            SectionTitle { objectName: "settingsSection_device"; text: "Device"; Layout.topMargin: 4 }
            SettingCard {
                key: "deviceName"
                Layout.fillWidth: true
                iconName: "computer"
                title: "Device Name"
                value: page._value("name", "")
                buttonText: "Edit"
                onButtonTapped: page.state.editDeviceName()
            }
            SettingCard {
                key: "network"
                Layout.fillWidth: true
                iconName: "wifi"
                title: "Network"
                value: page._value("networkLabel", "") + " \u00b7 " + page._value("ipLabel", "")
                buttonText: "Refresh"
                onButtonTapped: page.state.refresh()
            }

            SectionTitle { objectName: "settingsSection_saveLocations"; text: "Save Locations"; Layout.topMargin: 14 }
            SettingCard {
                key: "mediaPath"
                Layout.fillWidth: true
                iconName: "photoLibrary"
                title: "Photos & Videos"
                value: page._value("mediaPath", "")
                buttonText: "Change"
                onButtonTapped: page.state.changeMediaPath()
            }
            SettingCard {
                key: "filesPath"
                Layout.fillWidth: true
                iconName: "folder"
                title: "Other Files"
                value: page._value("filesPath", "")
                buttonText: "Change"
                onButtonTapped: page.state.changeFilesPath()
            }

            SectionTitle { objectName: "settingsSection_connection"; text: "Connection"; Layout.topMargin: 14 }
            SettingCard {
                key: "keepOpen"
                Layout.fillWidth: true
                iconName: "timer"
                title: "Keep Connection Open"
                value: "New connections start at 5 min \u00b7 max 4 hours"
                wrapValue: true
            }
            SettingCard {
                key: "threshold"
                Layout.fillWidth: true
                iconName: "download"
                title: "Auto-Accept Size Limit"
                value: page._value("thresholdLabel", "")
                buttonText: "Change"
                onButtonTapped: page.state.changeAutoAcceptThreshold()
            }

            SectionTitle { objectName: "settingsSection_background"; text: "Background"; Layout.topMargin: 14 }
            SettingSwitchCard {
                key: "keepRunning"
                Layout.fillWidth: true
                iconName: "devices"
                title: "Keep running when the window is closed"
                value: page._value("keepRunningAvailable", false)
                       ? "Receive in the background; open or quit from the tray icon"
                       : "Needs a system tray, which this desktop does not have"
                available: page._value("keepRunningAvailable", false)
                checked: page._value("keepRunning", false)
                onToggled: on => page.state.setKeepRunning(on)
            }
            SettingSwitchCard {
                key: "startAtLogin"
                Layout.fillWidth: true
                iconName: "timer"
                title: "Start at login"
                value: "Starts hidden when you log in, ready to receive"
                checked: page._value("startAtLogin", false)
                onToggled: on => page.state.setStartAtLogin(on)
            }

            SectionTitle { objectName: "settingsSection_photos"; text: "Photos"; Layout.topMargin: 14 }
            SettingCard {
                key: "photoQuality"
                Layout.fillWidth: true
                iconName: "photoSize"
                title: "Default Photo Quality"
                value: page._value("photoQualityLabel", "")
                buttonText: "Change"
                onButtonTapped: page.state.changeDefaultPhotoQuality()
            }

            SectionTitle { objectName: "settingsSection_pdf"; text: "PDF"; Layout.topMargin: 14 }
            SettingCard {
                key: "pdfQuality"
                Layout.fillWidth: true
                iconName: "pdf"
                title: "Default PDF Quality"
                value: page._value("pdfQualityLabel", "")
                buttonText: "Change"
                onButtonTapped: page.state.changeDefaultPdfQuality()
            }

            SectionTitle { objectName: "settingsSection_history"; text: "History"; Layout.topMargin: 14 }
            SettingCard {
                key: "clearHistory"
                Layout.fillWidth: true
                iconName: "history"
                title: "Clear History"
                value: "Remove all transfers and saved files"
                buttonText: "Clear"
                onButtonTapped: page.askClearHistory()
            }

            SectionTitle { objectName: "settingsSection_tips"; text: "Connection Tips"; Layout.topMargin: 14 }
            Rectangle {
                objectName: "connectionTipsCard"
                Layout.fillWidth: true
                implicitHeight: tips.implicitHeight + 32
                radius: 12
                color: ocean.surface
                border.width: 1
                border.color: ocean.border

                ColumnLayout {
                    id: tips
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 14
                    SettingsTip {
                        objectName: "tip_wifi"
                        Layout.fillWidth: true
                        iconName: "wifi"
                        text: "Both devices must be on the same Wi-Fi network"
                    }
                    SettingsTip {
                        objectName: "tip_hotspot"
                        Layout.fillWidth: true
                        iconName: "hotspot"
                        text: "No Wi-Fi? One device enables hotspot, other connects to it"
                    }
                    SettingsTip {
                        objectName: "tip_iphone"
                        Layout.fillWidth: true
                        iconName: "phone"
                        text: "iPhone hotspot IP is always 172.20.10.1 \u2014 detected automatically"
                    }
                    SettingsTip {
                        objectName: "tip_trust"
                        Layout.fillWidth: true
                        iconName: "lock"
                        text: "Device Trust & PIN\n\n"
                              + "My Device \u2014 no PIN required, files received automatically with no prompts.\n\n"
                              + "Saved \u2014 no PIN required, files auto-accepted by default. You can turn off "
                              + "auto-accept per device in their settings.\n\n"
                              + "Nearby (unknown devices) \u2014 PIN required to connect. Session lasts up to "
                              + "4 hours, after which PIN is required again."
                    }
                }
            }

            SectionTitle { objectName: "settingsSection_support"; text: "Support"; Layout.topMargin: 14 }
            // The support and share rows as one joined block.
            Rectangle {
                objectName: "supportBlock"
                Layout.fillWidth: true
                implicitHeight: links.implicitHeight
                radius: 12
                color: ocean.surface
                border.width: 1
                border.color: ocean.border

                ColumnLayout {
                    id: links
                    width: parent.width
                    spacing: 0
                    SettingsLinkRow {
                        objectName: "supportRow"
                        Layout.fillWidth: true
                        roundTop: true
                        iconName: "mail"
                        title: page._value("supportName", "")
                        subtitle: page._value("supportEmail", "")
                        onTapped: page.state._openSupportEmail()
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.leftMargin: 1
                        Layout.rightMargin: 1
                        implicitHeight: 1
                        color: ocean.border
                    }
                    SettingsLinkRow {
                        objectName: "shareRow"
                        Layout.fillWidth: true
                        roundTop: false
                        iconName: "share"
                        title: "Share Wispernest"
                        // The address the share text carries, for reading out.
                        subtitle: "Tell a friend \u00b7 " + page._value("downloadAddress", "")
                        onTapped: page.state._shareApp()
                    }
                }
            }
        }
    }

    // --- Questions from the state

    property QtObject _nameDialog: null
    property QtObject _choiceDialog: null
    property int _folderRequest: -1

    Connections {
        target: page.state
        function onNameDialogRequested(requestId, currentName) {
            const state = page.state
            page._nameDialog = nameDialogComponent.createObject(page.Overlay.overlay, {
                requestId: requestId,
                currentName: currentName,
                maxLength: state.maxNameLength,
                settingsState: state
            })
            page._nameDialog.dismissed.connect(() => { if (state) state._dismissDialog(requestId) })
            page._nameDialog.open()
        }
        function onChoiceDialogRequested(requestId, title, options) {
            const state = page.state
            page._choiceDialog = choiceDialogComponent.createObject(page.Overlay.overlay, {
                requestId: requestId,
                title: title,
                options: options
            })
            page._choiceDialog.chosen.connect((value) => { if (state) state._answerChoice(requestId, value) })
            page._choiceDialog.dismissed.connect(() => { if (state) state._dismissDialog(requestId) })
            page._choiceDialog.open()
        }
        function onFolderPickerRequested(requestId, kind) {
            page._folderRequest = requestId
            folderPicker.open()
        }
        function onFolderErrorRequested(message) {
            (folderErrorComponent.createObject(page.Overlay.overlay, { message: message }) as T.Popup).open()
        }
        function onDialogCloseRequested(requestId) {
            if (page._folderRequest === requestId) {
                page._folderRequest = -1
                folderPicker.close()
            }
            for (const d of [page._nameDialog, page._choiceDialog]) {
                if (d && d.requestId === requestId) {
                    d._answered = true
                    d.close()
                }
            }
        }
    }

    function askClearHistory() {
        const state = page.state
        const dialog = clearDialogComponent.createObject(page.Overlay.overlay)
        dialog.confirmed.connect(() => { if (state) state.clearHistory() })
        dialog.open()
    }

    // The platform's folder picker: native where the desktop has one, Qt's
    // own otherwise. No title and no starting folder.
    FolderDialog {
        id: folderPicker
        objectName: "settingsFolderPicker"
        onAccepted: {
            const id = page._folderRequest
            page._folderRequest = -1
            if (page.state && id >= 0)
                page.state._answerFolderPicker(id, selectedFolder.toString())
        }
        onRejected: {
            const id = page._folderRequest
            page._folderRequest = -1
            if (page.state && id >= 0)
                page.state._dismissDialog(id)
        }
    }

    Component {
        id: nameDialogComponent
        DeviceNameDialog {
            onClosed: destroy()
        }
    }
    Component {
        id: choiceDialogComponent
        SettingsChoiceDialog {
            onClosed: destroy()
        }
    }
    Component {
        id: clearDialogComponent
        ClearAllHistoryDialog {
            onClosed: destroy()
        }
    }
    Component {
        id: folderErrorComponent
        FolderErrorDialog {
            onClosed: destroy()
        }
    }
}
