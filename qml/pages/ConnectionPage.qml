import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import QtQuick.Templates as T
import "../components"
import "../dialogs"
import "../sheets"

// The conversation with one peer: its history as bubbles (sent on the right,
// received on the left, notices in the middle) and its transfers in flight,
// a status line, and a bottom bar to pick a file or write a text. Everything
// it shows comes from `state` (ConnectionPageState); taps go back to it.
Page {
    id: page
    objectName: "connectionPage"

    // The page's state. It goes away once the page has left the stack, so
    // every binding reads it through a null check.
    property var state: null

    readonly property bool online: state ? state.isOnline : false
    readonly property bool sessionEnded: state ? state.sessionEnded : false
    readonly property bool sending: state ? state.isSending : false
    readonly property bool hasIp: state ? state.ip !== "" : false
    readonly property string peerTitle: state ? state.title : ""
    readonly property string status: state ? state.status : ""
    readonly property string selectedFilePath: state ? state.selectedFilePath : ""
    // Bubbles take at most this share of the window's width.
    readonly property real bubbleMaxWidth: Math.floor(page.width * 0.72)

    // Asked to close (the sending pipeline) while another page lay on top:
    // leave as soon as this page is on top again.
    property bool _closePending: false
    property bool _closed: false

    background: Rectangle { color: ocean.background }

    Component.onCompleted: {
        if (state)
            state.shown()
    }
    Component.onDestruction: page._closeState()
    StackView.onRemoved: page._closeState()
    StackView.onActivated: {
        if (page._closePending)
            page.goBack()
        else
            page.forceActiveFocus()
    }

    function _closeState() {
        if (_closed)
            return
        _closed = true
        if (state)
            state.close()
    }

    // Leaves the page: pops it when it is the top page; otherwise leaves as
    // soon as it is on top again.
    function goBack() {
        const view = page.StackView.view
        if (!view)
            return
        if (view.currentItem === page) {
            page._closePending = false
            view.pop()
        } else {
            page._closePending = true
        }
    }

    // Scrolls the list to its end (200 ms, ease-out) once it is on screen
    // and its height is known; asked for earlier, it waits until then.
    property bool _scrollPending: false
    property real _lastScrollMs: 0
    function scrollToEnd() {
        if (!list.visible || list.count === 0 || list.height <= 0 || list.contentHeight <= 0) {
            _scrollPending = list.count > 0
            return
        }
        _scrollPending = false
        // Rows arriving in a burst (many files in one go) jump to the end:
        // animating each time would keep the list moving, making and
        // dropping rows on every frame, for as long as the burst lasts.
        const now = Date.now()
        const burst = scrollAnimation.running || now - _lastScrollMs < 400
        _lastScrollMs = now
        // Where the end is: ListView lays out the last rows to measure it
        // (rows not yet made have estimated heights), then animated there.
        scrollAnimation.stop()
        const from = list.contentY
        list.positionViewAtEnd()
        const to = list.endY()
        if (burst) {
            list.contentY = to
            return
        }
        list.contentY = from
        if (Math.abs(to - from) < 0.5)
            return
        scrollAnimation.from = from
        scrollAnimation.to = to
        scrollAnimation.start()
    }

    function openFileSendSheet(path, name, size, mediaPaths, title, isPdf) {
        const sheet = fileSheetComponent.createObject(page.Overlay.overlay, {
            pageState: page.state,
            path: path,
            fileName: name,
            fileSize: size,
            mediaPaths: mediaPaths,
            title: title,
            isPdf: isPdf
        }) as T.Popup
        sheet.open()
    }

    function openTextSendSheet() {
        const sheet = textSheetComponent.createObject(page.Overlay.overlay, { pageState: page.state }) as T.Popup
        sheet.open()
    }

    function askDelete(bubble, fileName) {
        const dialog = deleteDialogComponent.createObject(page.Overlay.overlay, {
            bubble: bubble,
            fileName: fileName
        }) as T.Popup
        dialog.open()
    }

    // The system back action: Escape, or the Back key.
    Shortcut {
        sequences: ["Esc", "Back"]
        enabled: page.StackView.status === StackView.Active
        onActivated: page.goBack()
    }

    Connections {
        target: page.state
        function onScrollToBottomRequested() {
            // After the next frame, once the list has laid out its rows.
            Qt.callLater(page.scrollToEnd)
        }
        function onFileSendSheetRequested(path, name, size, mediaPaths, title, isPdf) {
            page.openFileSendSheet(path, name, size, mediaPaths, title, isPdf)
        }
        function onCloseRequested(result) {
            page.goBack()
        }
    }

    // --- Media send sheet: files carried in from outside or dropped here.
    Connections {
        target: page.state
        function onCarriedFilesSheetRequested(files) {
            page.openMediaSendSheet(files)
        }
    }

    function openMediaSendSheet(files) {
        if (!page.state)
            return
        const sheetState = page.state.newMediaSendSheet(files)
        if (!sheetState)
            return
        const sheet = mediaSheetComponent.createObject(page.Overlay.overlay, { sheetState: sheetState }) as T.Popup
        sheet.open()
    }

    Component {
        id: mediaSheetComponent
        MediaSendSheet {
            id: mediaSheet
            onQualityPreviewRequested: (previewState) => {
                const preview = qualityPreviewComponent.createObject(page.Overlay.overlay, {
                    previewState: previewState,
                    sheet: mediaSheet
                }) as T.Popup
                preview.open()
            }
            onClosed: destroy()
        }
    }
    Component {
        id: qualityPreviewComponent
        PhotoQualityPreview {
            // The sheet that opened it takes the level "Done" returns.
            property QtObject sheet
            onDone: (level) => {
                if (sheet && sheet.sheetState)
                    sheet.sheetState.setQuality(level)
            }
            onClosed: destroy()
        }
    }

    // Files dropped on the conversation go straight to the media send sheet
    // for this peer; the page's state leaves out (and names) what cannot be
    // sent.
    DropArea {
        id: mediaDropArea
        objectName: "mediaDropArea"
        parent: page
        anchors.fill: parent
        z: 100
        enabled: page.online
        property bool acceptingDrag: false
        readonly property bool hovering: containsDrag && acceptingDrag
        onEntered: (drag) => {
            acceptingDrag = drag.hasUrls
            if (acceptingDrag)
                drag.accept(Qt.CopyAction)
            else
                drag.accepted = false
        }
        onExited: acceptingDrag = false
        onDropped: (drop) => {
            acceptingDrag = false
            if (!drop.hasUrls || !page.state)
                return
            drop.accept(Qt.CopyAction)
            page.state.dropFiles(drop.urls)
        }

        Rectangle {
            objectName: "mediaDropHighlight"
            anchors.fill: parent
            anchors.margins: 8
            radius: 16
            color: Qt.rgba(ocean.accent.r, ocean.accent.g, ocean.accent.b, 0.10)
            border.color: ocean.accent
            border.width: 2
            opacity: mediaDropArea.hovering ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }

            Rectangle {
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, dropLabel.implicitWidth + 48)
                height: dropLabel.implicitHeight + 36
                radius: 14
                color: ocean.surface
                border.color: ocean.accentBorder
                border.width: 1
                Text {
                    id: dropLabel
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, parent.parent.width - 96)
                    text: "Drop to send to " + page.peerTitle
                    color: ocean.textPrimary
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
            }
        }
    }

    FileDialog {
        id: filePicker
        objectName: "filePicker"
        title: "Choose a file to send"
        fileMode: FileDialog.OpenFile
        onAccepted: {
            if (page.state)
                page.state._onFilePicked(selectedFile)
        }
    }

    Component {
        id: fileSheetComponent
        FileSendSheet {
            onClosed: destroy()
        }
    }
    Component {
        id: textSheetComponent
        TextSendSheet {
            onClosed: destroy()
        }
    }
    Component {
        id: deleteDialogComponent
        DeleteEntryDialog {
            // The bubble the long press was on; its row is read when the
            // user confirms, as rows may have moved meanwhile. A bubble that
            // went away takes its question with it.
            property QtObject bubble
            onConfirmed: {
                if (bubble && page.state && bubble.fileName === fileName)
                    page.state.deleteEntry(bubble.rowIndex)
            }
            onClosed: destroy()
        }
    }

    header: Rectangle {
        objectName: "connectionTopBar"
        implicitHeight: 60
        color: ocean.headerBackground

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 16
            spacing: 6

            ToolButton {
                id: backButton
                objectName: "backButton"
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

            // The title at its own width while it fits, else cut short, and
            // the online dot right after it.
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Text {
                    id: titleText
                    objectName: "connectionTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, parent.width - 9 - 10)
                    text: page.peerTitle
                    color: ocean.headerForeground
                    font.pixelSize: 18
                    font.bold: true
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Rectangle {
                    objectName: "onlineDot"
                    x: titleText.width + 10
                    anchors.verticalCenter: titleText.verticalCenter
                    width: 9
                    height: 9
                    radius: 4.5
                    color: page.online ? ocean.success : ocean.textSecondary
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "sessionEndedBand"
            visible: page.sessionEnded
            Layout.fillWidth: true
            implicitHeight: bandText.implicitHeight + 20
            color: ocean.surfaceMuted
            Text {
                id: bandText
                objectName: "sessionEndedText"
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                text: "Session ended — viewing history"
                color: ocean.textSecondary
                font.pixelSize: 13
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: list
                objectName: "entriesList"
                anchors.fill: parent
                visible: count > 0
                model: page.state ? page.state.entries : null
                spacing: 10
                topMargin: 16
                bottomMargin: 16
                clip: true
                // Rows scrolled away lend their bubbles to the rows coming
                // in: a burst of files jumps the list to its end ten times a
                // second, and making every bubble afresh would hold up the
                // window each time.
                reuseItems: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                onVisibleChanged: if (page._scrollPending) Qt.callLater(page.scrollToEnd)
                onContentHeightChanged: if (page._scrollPending) Qt.callLater(page.scrollToEnd)
                onHeightChanged: if (page._scrollPending) Qt.callLater(page.scrollToEnd)

                // The content position that shows the end, bottom margin included.
                function endY() {
                    return Math.max(originY - topMargin, originY + contentHeight + bottomMargin - height)
                }

                NumberAnimation {
                    id: scrollAnimation
                    target: list
                    property: "contentY"
                    duration: 200
                    easing.type: Easing.OutCubic
                    // Heights measured on the way may move the end a little.
                    onFinished: list.contentY = list.endY()
                }

                delegate: Item {
                    id: entry
                    required property int index
                    required property var model
                    readonly property string kind: model.kind || "file"
                    // Waiting in the view's pool for another row: hidden, so
                    // that nothing finds it among the rows on screen.
                    property bool pooled: false
                    ListView.onPooled: pooled = true
                    ListView.onReused: pooled = false
                    visible: !pooled

                    width: ListView.view.width
                    height: loader.item ? (loader.item as Item).height : 0

                    Loader {
                        id: loader
                        // Bubbles keep 16 units from the edge of their side.
                        x: !item ? 0
                           : entry.kind === "system" ? Math.round((entry.width - (item as Item).width) / 2)
                           : (entry.model.sent ? entry.width - (item as Item).width - 16 : 16)
                        sourceComponent: entry.kind === "system" ? noticeComponent
                                         : entry.kind === "active" ? activeComponent : fileComponent
                    }

                    Component {
                        id: fileComponent
                        FileBubble {
                            id: fileBubble
                            readonly property int rowIndex: entry.index
                            maxWidth: page.bubbleMaxWidth
                            fileName: entry.model.fileName || ""
                            sizeLabel: entry.model.sizeLabel || ""
                            timeLabel: entry.model.timeLabel || ""
                            sent: !!entry.model.sent
                            failed: !!entry.model.failed
                            isSensitive: !!entry.model.isSensitive
                            sensitiveDeleted: !!entry.model.sensitiveDeleted
                            onTapped: {
                                if (page.state)
                                    page.state.tapEntry(entry.index)
                            }
                            onDeleteRequested: page.askDelete(fileBubble, fileName)
                        }
                    }
                    Component {
                        id: activeComponent
                        ActiveBubble {
                            maxWidth: page.bubbleMaxWidth
                            fileName: entry.model.fileName || ""
                            outgoing: !!entry.model.sent
                            progress: entry.model.progress || 0
                            progressLabel: entry.model.progressLabel || ""
                        }
                    }
                    Component {
                        id: noticeComponent
                        SystemNotice {
                            maxWidth: entry.width - 48
                            text: entry.model.fileName || ""
                            dateTimeLabel: entry.model.dateTimeLabel || ""
                        }
                    }
                }
            }

            // Nothing shared yet.
            Column {
                objectName: "emptyState"
                anchors.centerIn: parent
                width: parent.width - 48
                visible: list.count === 0
                spacing: 12
                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    size: 48
                    strokeWidth: 1.6
                    name: "chat"
                    color: ocean.textFaint
                }
                Text {
                    objectName: "emptyStateText"
                    width: parent.width
                    text: page.state && page.state.isTrusted
                          ? "No files shared yet with\n" + page.peerTitle
                          : "No files shared this session"
                    color: ocean.textSecondary
                    font.pixelSize: 14
                    lineHeight: 1.2
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                }
            }
        }

        // Sends to this device that a cut left unfinished.
        InterruptedSends {
            Layout.fillWidth: true
            visible: rows + others > 0 && !page.sessionEnded
            model: page.state ? page.state.interrupted : null
        }

        // The status of the last send.
        RowLayout {
            objectName: "statusLine"
            visible: page.status !== "" && !page.sessionEnded
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 6
            Layout.bottomMargin: 8
            spacing: 8
            Spinner {
                objectName: "statusSpinner"
                Layout.alignment: Qt.AlignVCenter
                visible: page.sending
                size: 14
                color: ocean.accent
            }
            Icon {
                objectName: "statusIcon"
                Layout.alignment: Qt.AlignVCenter
                visible: !page.sending
                size: 16
                name: page.status === "Sent!" ? "checkCircle" : "info"
                color: page.status === "Sent!" ? ocean.success : ocean.textSecondary
            }
            Text {
                objectName: "statusText"
                Layout.fillWidth: true
                text: page.status
                color: ocean.textSecondary
                font.pixelSize: 12
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
        }

        // The bottom bar: the send button once a file is chosen, else the
        // two sources. Gone once the session has ended.
        Rectangle {
            objectName: "bottomBar"
            visible: !page.sessionEnded
            Layout.fillWidth: true
            implicitHeight: barContent.implicitHeight + 28
            color: ocean.surface

            Rectangle {
                width: parent.width
                height: 1
                color: ocean.border
            }

            Item {
                id: barContent
                x: 16
                y: 14
                width: parent.width - 32
                implicitHeight: page.selectedFilePath !== "" ? sendButton.implicitHeight : sources.implicitHeight

                FilledButton {
                    id: sendButton
                    objectName: "sendButton"
                    visible: page.selectedFilePath !== ""
                    width: parent.width
                    implicitHeight: 50
                    enabled: !page.sending && page.hasIp && !page.sessionEnded
                    text: page.sending ? "Sending..."
                          : (page.hasIp && !page.sessionEnded ? "Send to " + page.peerTitle : "Device offline — queued")
                    contentItem: Item {
                        // Sized by its row (no ids under contentItem, so that the
                        // style's own item is never made first).
                        implicitWidth: children[0].implicitWidth
                        implicitHeight: children[0].implicitHeight
                        Row {
                            anchors.centerIn: parent
                            spacing: 8
                            Spinner {
                                anchors.verticalCenter: parent.verticalCenter
                                visible: page.sending
                                size: 16
                                color: ocean.buttonForeground
                            }
                            Icon {
                                anchors.verticalCenter: parent.verticalCenter
                                visible: !page.sending
                                size: 18
                                name: "send"
                                color: ocean.buttonForeground
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, barContent.width - 2 * sendButton.leftPadding - 26)
                                text: sendButton.text
                                font: sendButton.font
                                color: ocean.buttonForeground
                                elide: Text.ElideRight
                            }
                        }
                    }
                    onClicked: {
                        if (page.state)
                            page.state.doSend()
                    }
                }

                RowLayout {
                    id: sources
                    visible: page.selectedFilePath === ""
                    width: parent.width
                    spacing: 12
                    SourceButton {
                        objectName: "fileSourceButton"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        iconName: "folder"
                        label: "File"
                        onTapped: filePicker.open()
                    }
                    SourceButton {
                        objectName: "textSourceButton"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        iconName: "text"
                        label: "Text"
                        enabled: page.hasIp && !page.sessionEnded
                        onTapped: page.openTextSendSheet()
                    }
                }
            }
        }
    }
}
