pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// A received or sent text, shown in a bottom sheet that the user drags by
// its handle between 35% and 92% of the window's height (it opens at 60%;
// dragged well below the lowest height it closes). The text is selectable;
// "Copy" puts it on the clipboard ("Copied!" for two seconds), "Share" hands
// it on. Both wait for a text: a file that cannot be read shows "Could not
// read file.". The creator gives it a parent (the window's overlay) and
// opens it; the sheet closes its state when it goes.
Popup {
    id: sheet
    objectName: "textViewerSheet"
    property var viewerState    // TextViewerState

    readonly property real minFraction: 0.35
    readonly property real maxFraction: 0.92
    property real fraction: 0.6
    // 0 = hidden below the window, 1 = fully up.
    property real slide: 0
    // While the grip is held the height follows it without easing.
    property bool _gripHeld: false
    readonly property real windowHeight: parent ? parent.height : 600
    readonly property bool hasContent: viewerState ? viewerState.hasContent : false

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width : 720, 720)
    x: parent ? Math.round((parent.width - width) / 2) : 0
    height: Math.round(windowHeight * fraction)
    y: windowHeight - height * slide
    padding: 0
    topPadding: 26

    Behavior on fraction {
        enabled: !sheet._gripHeld
        NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
    }
    enter: Transition {
        NumberAnimation { property: "slide"; from: 0; to: 1; duration: 250; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "slide"; to: 0; duration: 200; easing.type: Easing.InCubic }
    }
    onOpened: {
        if (viewerState)
            viewerState.shown()
    }
    onClosed: {
        if (viewerState)
            viewerState.close()
        viewerState = null
    }

    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.5 * sheet.slide)
    }

    background: Item {
        Rectangle {
            width: parent.width
            height: parent.height + 20
            radius: 20
            color: ocean.surface
        }
        Rectangle {
            objectName: "sheetDragHandle"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            width: 36
            height: 4
            radius: 2
            color: ocean.textFaint
        }
        MouseArea {
            objectName: "textViewerGrip"
            width: parent.width
            height: sheet.topPadding
            cursorShape: Qt.SizeVerCursor
            property real pressY: 0
            property real pressFraction: 0
            onPressed: (mouse) => {
                sheet._gripHeld = true
                pressY = mapToItem(null, mouse.x, mouse.y).y
                pressFraction = sheet.fraction
            }
            onPositionChanged: (mouse) => {
                const dy = mapToItem(null, mouse.x, mouse.y).y - pressY
                sheet.fraction = Math.max(0.15, Math.min(sheet.maxFraction, pressFraction - dy / sheet.windowHeight))
            }
            onCanceled: sheet._gripHeld = false
            onReleased: {
                // Let go: the height eases to where it settles.
                sheet._gripHeld = false
                if (sheet.fraction < sheet.minFraction - 0.08)
                    sheet.close()
                else
                    sheet.fraction = Math.max(sheet.minFraction, sheet.fraction)
            }
        }
    }

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 12
            spacing: 8
            Text {
                objectName: "textViewerHeader"
                Layout.maximumWidth: sheet.width - 48 - 26
                text: sheet.viewerState ? sheet.viewerState.header : ""
                color: ocean.textPrimary
                font.pixelSize: 16
                font.bold: true
                elide: Text.ElideRight
            }
            Icon {
                objectName: "textViewerLock"
                visible: sheet.viewerState ? sheet.viewerState.isSensitive : false
                size: 16
                name: "lock"
                color: ocean.textSecondary
            }
            Item { Layout.fillWidth: true }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: ocean.border
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Spinner {
                objectName: "textViewerSpinner"
                anchors.centerIn: parent
                visible: sheet.viewerState ? sheet.viewerState.loading : true
                size: 28
                strokeWidth: 3
                color: ocean.success
            }
            Text {
                objectName: "textViewerError"
                anchors.centerIn: parent
                visible: sheet.viewerState ? !sheet.viewerState.loading && !sheet.hasContent : false
                text: "Could not read file."
                color: ocean.textSecondary
                font.pixelSize: 14
            }
            Flickable {
                id: scroller
                objectName: "textViewerScroll"
                anchors.fill: parent
                visible: sheet.hasContent
                clip: true
                contentWidth: width
                contentHeight: body.implicitHeight + note.height + 32
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                TextEdit {
                    id: body
                    objectName: "textViewerBody"
                    x: 24
                    y: 16
                    width: scroller.width - 48
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    persistentSelection: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                    text: sheet.hasContent ? sheet.viewerState.content : ""
                    color: ocean.textPrimary
                    selectionColor: ocean.accent
                    selectedTextColor: ocean.buttonForeground
                    font.pixelSize: 15
                    // Lines 1.5 apart, set on the document each time it changes.
                    onTextChanged: if (sheet.viewerState) sheet.viewerState.applyLineHeight(body.textDocument)
                }
                Text {
                    id: note
                    objectName: "textViewerNote"
                    x: 24
                    y: body.y + body.implicitHeight + 8
                    width: scroller.width - 48
                    visible: text !== ""
                    text: sheet.viewerState ? sheet.viewerState.truncatedNote : ""
                    color: ocean.textSecondary
                    font.pixelSize: 12
                    font.italic: true
                    wrapMode: Text.Wrap
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: ocean.border
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 12
            OutlinedButton {
                objectName: "textViewerCopy"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                enabled: sheet.hasContent
                readonly property bool copied: sheet.viewerState ? sheet.viewerState.copied : false
                text: copied ? "Copied!" : "Copy"
                iconName: copied ? "check" : "copy"
                iconColor: copied ? ocean.success : ocean.accent
                onClicked: sheet.viewerState._copy()
            }
            OutlinedButton {
                objectName: "textViewerShare"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                enabled: sheet.hasContent
                text: "Share"
                iconName: "share"
                onClicked: sheet.viewerState._share()
            }
        }
    }
}
