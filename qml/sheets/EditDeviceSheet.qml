import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// Editing a saved device: its type ("My Device" or "Saved"), for "Saved"
// whether its files are accepted without asking, "Save", and "Remove", which
// revokes the device's trust. The choice lives in the sheet until "Save";
// "Remove" closes the sheet at once. The creator gives it a parent (the
// window's overlay), connects the two requests and opens it.
BottomSheet {
    id: sheet
    objectName: "editDeviceSheet"

    property string deviceName
    property string type: "friend"      // "mydevice" or "friend"
    property bool autoAccept: true
    signal saveRequested(string name, string type, bool autoAccept)
    signal removeRequested(string name)

    function save() {
        sheet.saveRequested(sheet.deviceName, sheet.type, sheet.autoAccept)
        sheet.close()
    }
    function remove() {
        sheet.close()
        sheet.removeRequested(sheet.deviceName)
    }

    // One of the two type boxes: the emoji over the label, outlined and
    // tinted in accent while selected.
    component IconChoice: Rectangle {
        id: choice
        property string emoji
        property string label
        property bool selected: false
        signal tapped()

        implicitHeight: choiceColumn.implicitHeight + 28
        radius: 12
        color: selected ? ocean.accentSoft : ocean.surface
        border.width: selected ? 2 : 1
        border.color: selected ? ocean.accent : ocean.border

        Column {
            id: choiceColumn
            anchors.centerIn: parent
            width: parent.width - 16
            spacing: 6
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: choice.emoji
                font.family: ocean.emojiFontFamily
                font.pixelSize: 28
            }
            Text {
                objectName: "choiceLabel"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: choice.label
                color: choice.selected ? ocean.accent : ocean.textSecondary
                font.pixelSize: 13
                font.weight: choice.selected ? Font.Bold : Font.Normal
                elide: Text.ElideRight
            }
        }
        StateLayer {
            pressed: choiceArea.pressed
            hovered: choiceArea.containsMouse
        }
        MouseArea {
            id: choiceArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: choice.tapped()
        }
    }

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Text {
            objectName: "editDeviceName"
            Layout.fillWidth: true
            text: sheet.deviceName
            color: ocean.textPrimary
            font.pixelSize: 18
            font.weight: Font.Bold
            elide: Text.ElideRight
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 2
            text: "Edit saved device"
            color: ocean.textSecondary
            font.pixelSize: 13
        }

        SectionTitle {
            Layout.topMargin: 20
            text: "DEVICE TYPE"
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 10
            spacing: 12
            IconChoice {
                objectName: "typeMyDevice"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                emoji: "🖥️"
                label: "My Device"
                selected: sheet.type === "mydevice"
                onTapped: sheet.type = "mydevice"
            }
            IconChoice {
                objectName: "typeFriend"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                emoji: "👤"
                label: "Saved"
                selected: sheet.type === "friend"
                onTapped: sheet.type = "friend"
            }
        }
        Text {
            objectName: "editTypeDescription"
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: sheet.type === "mydevice" ? "Transfers accepted silently — no prompts."
                                            : "Accept / Decline popup shown for each transfer."
            color: ocean.textSecondary
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }

        // Only a "Saved" device asks before accepting; this turns the asking
        // off for it.
        RowLayout {
            objectName: "autoAcceptRow"
            Layout.fillWidth: true
            Layout.topMargin: 16
            visible: sheet.type === "friend"
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    Layout.fillWidth: true
                    text: "Auto-accept files"
                    color: ocean.textPrimary
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Text {
                    Layout.fillWidth: true
                    text: "Disable to require manual accept per file"
                    color: ocean.textSecondary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }
            Switch {
                id: autoAcceptSwitch
                objectName: "autoAcceptSwitch"
                Layout.alignment: Qt.AlignVCenter
                padding: 4
                implicitWidth: implicitIndicatorWidth + leftPadding + rightPadding
                implicitHeight: implicitIndicatorHeight + topPadding + bottomPadding
                checked: sheet.autoAccept
                onToggled: sheet.autoAccept = checked
                indicator: Rectangle {
                    x: autoAcceptSwitch.leftPadding
                    y: autoAcceptSwitch.topPadding + (autoAcceptSwitch.availableHeight - height) / 2
                    implicitWidth: 46
                    implicitHeight: 26
                    radius: height / 2
                    color: autoAcceptSwitch.checked ? ocean.accent : ocean.surfaceMuted
                    border.width: autoAcceptSwitch.checked ? 0 : 1
                    border.color: ocean.border
                    Behavior on color { ColorAnimation { duration: 150 } }
                    Rectangle {
                        width: 20
                        height: 20
                        radius: 10
                        y: 3
                        x: autoAcceptSwitch.checked ? parent.width - width - 3 : 3
                        color: autoAcceptSwitch.checked ? ocean.buttonForeground : ocean.textSecondary
                        Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
                    }
                }
                contentItem: Item {}
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 24
            spacing: 12
            TextButton {
                objectName: "editRemove"
                text: "Remove"
                textColor: ocean.textSecondary
                onClicked: sheet.remove()
            }
            Item { Layout.fillWidth: true }
            FilledButton {
                objectName: "editSave"
                implicitHeight: 44
                leftPadding: 28
                rightPadding: 28
                text: "Save"
                font.weight: Font.Bold
                onClicked: sheet.save()
            }
        }
    }
}
