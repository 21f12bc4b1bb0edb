pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// A simple choice: the title and one row per option, a radio mark in accent
// (filled for the option now in use) and the option's label. Tapping a row
// closes the dialog with that option (`chosen`); closing it any other way
// chooses nothing (`dismissed`).
DialogFrame {
    id: dialog
    objectName: "settingsChoiceDialog"
    property int requestId: -1
    property string title
    // [{ value, label, selected }]
    property var options: []
    property bool _answered: false
    signal chosen(real value)
    signal dismissed()

    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    maxWidth: 340
    leftPadding: 0
    rightPadding: 0
    topPadding: 22
    bottomPadding: 12

    onClosed: {
        if (!_answered)
            dismissed()
    }

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        DialogTitle {
            objectName: "settingsChoiceTitle"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 10
            text: dialog.title
        }
        Repeater {
            model: dialog.options
            delegate: Item {
                id: choice
                required property var modelData
                required property int index
                objectName: "choiceRow_" + modelData.label
                Layout.fillWidth: true
                implicitHeight: 48

                Rectangle {
                    anchors.fill: parent
                    color: ocean.splash
                    opacity: area.pressed ? 1 : (area.containsMouse ? 0.5 : 0)
                }
                Row {
                    anchors.left: parent.left
                    anchors.leftMargin: 24
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 16
                    Rectangle {
                        objectName: "choiceRadio_" + choice.modelData.label
                        readonly property bool selected: choice.modelData.selected
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20
                        height: 20
                        radius: 10
                        color: "transparent"
                        border.width: 2
                        border.color: ocean.accent
                        Rectangle {
                            anchors.centerIn: parent
                            width: 10
                            height: 10
                            radius: 5
                            color: ocean.accent
                            visible: parent.selected
                        }
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: choice.modelData.label
                        color: ocean.textPrimary
                        font.pixelSize: 15
                    }
                }
                MouseArea {
                    id: area
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        dialog._answered = true
                        dialog.close()
                        dialog.chosen(choice.modelData.value)
                    }
                }
            }
        }
    }
}
