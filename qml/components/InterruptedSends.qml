import QtQuick
import QtQuick.Layouts

// Sends to this device that a cut left unfinished: one row each with the
// bytes that already went, "Resume" and "Discard"; "Retry all" when there is
// more than one thing to try again (the interrupted sends and the rest of a
// batch that stopped). Hidden while there is nothing to retry.
Rectangle {
    id: strip
    objectName: "interruptedSends"
    // An InterruptedSendsModel.
    property var model: null
    readonly property int rows: model ? model.count : 0
    readonly property int others: model ? model.others : 0
    readonly property bool busy: model ? model.busy : false

    visible: rows + others > 0
    implicitHeight: visible ? content.implicitHeight + 16 : 0
    color: ocean.surfaceMuted

    Rectangle {
        width: parent.width
        height: 1
        color: ocean.border
    }

    ColumnLayout {
        id: content
        x: 16
        y: 8
        width: parent.width - 32
        spacing: 2

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "interruptedTitle"
                Layout.fillWidth: true
                text: strip.rows > 0
                      ? (strip.rows === 1 ? "1 transfer interrupted" : strip.rows + " transfers interrupted")
                      : (strip.others === 1 ? "1 file not sent" : strip.others + " files not sent")
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: ocean.textPrimary
                elide: Text.ElideRight
            }
            TextButton {
                objectName: "retryAllButton"
                visible: strip.rows + strip.others > 1 || (strip.rows === 0 && strip.others > 0)
                enabled: !strip.busy
                text: "Retry all"
                onClicked: strip.model.retryAll()
            }
        }

        Repeater {
            model: strip.model
            // The rows reach the model through the repeater, which sees the
            // strip (a delegate's scope does not).
            onItemAdded: (index, item) => {
                item.busy = Qt.binding(() => strip.busy)
                item.resumeTapped.connect(row => strip.model.resume(row))
                item.discardTapped.connect(row => strip.model.discard(row))
            }
            delegate: RowLayout {
                id: row
                required property int index
                required property string name
                required property string detail
                required property bool resuming
                property bool busy: false
                signal resumeTapped(int row)
                signal discardTapped(int row)
                objectName: "interruptedRow"
                Layout.fillWidth: true
                spacing: 8
                Icon {
                    Layout.alignment: Qt.AlignVCenter
                    name: "upload"
                    size: 18
                    color: ocean.textSecondary
                }
                Column {
                    Layout.fillWidth: true
                    Text {
                        objectName: "interruptedName"
                        width: parent.width
                        text: row.name
                        font.pixelSize: 13
                        color: ocean.textPrimary
                        elide: Text.ElideMiddle
                    }
                    Text {
                        objectName: "interruptedDetail"
                        width: parent.width
                        text: row.detail
                        font.pixelSize: 12
                        color: ocean.textSecondary
                        elide: Text.ElideRight
                    }
                }
                Spinner {
                    Layout.alignment: Qt.AlignVCenter
                    visible: row.resuming
                    size: 14
                    color: ocean.accent
                }
                TextButton {
                    objectName: "resumeButton"
                    visible: !row.resuming
                    enabled: !row.busy
                    text: "Resume"
                    onClicked: row.resumeTapped(row.index)
                }
                TextButton {
                    objectName: "discardButton"
                    visible: !row.resuming
                    textColor: ocean.textSecondary
                    text: "Discard"
                    onClicked: row.discardTapped(row.index)
                }
            }
        }
    }
}
