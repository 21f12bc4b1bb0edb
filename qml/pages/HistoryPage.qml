import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Wispernest.History
import "../components"
import "../dialogs"

// Every transfer with every peer, newest first: one list ("By Date") or
// grouped by peer ("By Device"). A tile opens its item; a long press, a
// right click, the Delete key or a swipe to the left asks to delete it.
// "Clear" removes all history and the files saved for it.
Page {
    id: page
    objectName: "historyPage"

    // The page's own state. HistoryPageState is registered from C++ at
    // start-up (src/ui/app_root.cpp), without type information for qmllint:
    // the page reads it as a plain object.
    readonly property var historyState: _historyState
    // qmllint disable import type
    HistoryPageState { id: _historyState }
    // qmllint enable import type
    readonly property bool loading: historyState.loading
    readonly property bool hasRecords: historyState.recordCount > 0
    readonly property real maxContentWidth: 640
    readonly property real columnWidth: Math.min(width - 32, maxContentWidth)

    background: Rectangle { color: ocean.background }

    Component.onCompleted: historyState.shown()
    Component.onDestruction: historyState.close()
    StackView.onRemoved: historyState.close()
    StackView.onActivated: list.forceActiveFocus()

    function goBack() {
        const view = page.StackView.view
        if (view && view.currentItem === page)
            view.pop()
    }

    function askDelete(key, truncatedName) {
        const dialog = confirmComponent.createObject(page.Overlay.overlay, {
            objectName: "historyDeleteDialog",
            title: "Delete?",
            message: "Delete " + truncatedName + "? This cannot be undone.",
            confirmText: "Delete",
            recordKey: key
        }) as T.Popup
        dialog.open()
    }

    function askClear() {
        const dialog = confirmComponent.createObject(page.Overlay.overlay, {
            objectName: "clearHistoryDialog",
            title: "Clear all history?",
            message: "This will remove all transfer records and delete all saved files. Cannot be undone.",
            confirmText: "Clear All",
            recordKey: ""
        }) as T.Popup
        dialog.open()
    }

    Component {
        id: confirmComponent
        ConfirmDialog {
            // The record to delete; empty for "Clear All".
            property string recordKey
            onConfirmed: {
                if (recordKey !== "")
                    page.historyState.deleteRecord(recordKey)
                else
                    page.historyState.clearAll()
            }
            onClosed: destroy()
        }
    }

    Shortcut {
        sequences: ["Esc", "Back"]
        // Not while a sheet or dialog above the page holds the focus: Escape
        // is theirs then.
        enabled: page.StackView.status === StackView.Active && page.activeFocus
        onActivated: page.goBack()
    }

    header: Rectangle {
        objectName: "historyTopBar"
        implicitHeight: 60
        color: ocean.headerBackground

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 10
            spacing: 6

            ToolButton {
                id: backButton
                objectName: "historyBackButton"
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
                objectName: "historyTitle"
                Layout.fillWidth: true
                text: "Transfer History"
                color: ocean.headerForeground
                font.pixelSize: 18
                font.bold: true
                elide: Text.ElideRight
            }
            TextButton {
                objectName: "historyClearButton"
                visible: page.hasRecords && !page.loading
                text: "Clear"
                textColor: ocean.headerForeground
                onClicked: page.askClear()
            }
        }
    }

    Spinner {
        objectName: "historySpinner"
        anchors.centerIn: parent
        visible: page.loading
        size: 36
        strokeWidth: 3
        color: ocean.success
    }

    Column {
        objectName: "historyEmpty"
        anchors.centerIn: parent
        visible: !page.loading && !page.hasRecords
        spacing: 14
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 64
            strokeWidth: 1.4
            name: "history"
            color: ocean.textFaint
        }
        Text {
            objectName: "historyEmptyText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "No transfer history"
            color: ocean.textSecondary
            font.pixelSize: 15
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: !page.loading && page.hasRecords

        Row {
            objectName: "historyFilters"
            Layout.topMargin: 14
            Layout.bottomMargin: 6
            Layout.preferredWidth: page.columnWidth
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            HistoryFilterButton {
                objectName: "filterByDate"
                iconName: "calendar"
                label: "By Date"
                selected: !page.historyState.byDevice
                onTapped: page.historyState.byDevice = false
            }
            HistoryFilterButton {
                objectName: "filterByDevice"
                iconName: "devices"
                label: "By Device"
                selected: page.historyState.byDevice
                onTapped: page.historyState.byDevice = true
            }
        }

        ListView {
            id: list
            objectName: "historyList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            model: page.historyState.entries
            topMargin: 8
            bottomMargin: 16
            clip: true
            reuseItems: true
            cacheBuffer: 400
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            keyNavigationEnabled: false

            delegate: Item {
                id: row
                required property int index
                required property var model
                readonly property string kind: model.kind || "file"

                width: ListView.view.width
                // A row waiting in the pool is hidden (the view only culls
                // it, and it keeps the texts of its last record); a reused
                // row shows again and starts at rest.
                ListView.onPooled: row.visible = false
                ListView.onReused: {
                    row.visible = true
                    if (loader.item && loader.item.objectName === "historyTile")
                        (loader.item as HistoryTile).rest()
                }
                // Tiles 8 units apart; a group header leaves room above.
                height: (loader.item ? (loader.item as Item).height : 0)
                        + (kind === "header" && index > 0 ? 18 : 8)

                Loader {
                    id: loader
                    x: Math.round((row.width - page.columnWidth) / 2)
                    y: row.kind === "header" && row.index > 0 ? 18 : 0
                    width: page.columnWidth
                    sourceComponent: row.kind === "header" ? headerComponent
                                     : row.kind === "system" ? noticeComponent : tileComponent
                }

                Component {
                    id: headerComponent
                    HistoryGroupHeader {
                        name: row.model.groupName || ""
                        countLabel: row.model.groupCountLabel || ""
                    }
                }
                Component {
                    id: noticeComponent
                    Item {
                        implicitHeight: notice.implicitHeight + 12
                        height: implicitHeight
                        SystemNotice {
                            id: notice
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 6
                            maxWidth: page.columnWidth - 32
                            text: row.model.fileName || ""
                            dateTimeLabel: row.model.noticeDateTime || ""
                        }
                    }
                }
                Component {
                    id: tileComponent
                    HistoryTile {
                        id: tile
                        height: implicitHeight
                        fileName: row.model.fileName || ""
                        subtitle: row.model.subtitle || ""
                        dateTimeLabel: row.model.dateTimeLabel || ""
                        sent: !!row.model.sent
                        failed: !!row.model.failed
                        sensitiveDeleted: !!row.model.sensitiveDeleted
                        tappable: !!row.model.tappable
                        showFolder: !!row.model.showFolder
                        onTapped: page.historyState.tapRow(row.index)
                        onDeleteRequested: page.askDelete(row.model.recordKey, row.model.truncatedName)
                        Connections {
                            target: page.historyState
                            enabled: !!row.model.isFirstTile
                            function onHintRequested() { tile.runHintAnimation() }
                        }
                    }
                }
            }
        }
    }
}
