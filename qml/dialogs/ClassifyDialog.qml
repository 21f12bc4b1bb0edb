import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../components"

// "Save Device?": how to classify a device that was just paired. Modal; a
// tap outside does not close it. Emits exactly one of myDevice, saved or
// decideLater, and closes itself on every choice. `decided` follows with the
// choice ("mydevice", "friend" or "later") for callers that want one signal.
// The creator gives it a parent (the window's overlay) and opens it.
DialogFrame {
    id: dialog
    objectName: "classifyDialog"
    property string deviceName
    // A device of this name is saved already: choosing a type replaces that
    // saved device with the one just paired.
    property bool replacing: false
    signal myDevice()
    signal saved()
    signal decideLater()
    signal decided(string choice)

    closePolicy: Popup.NoAutoClose
    cornerRadius: 24
    maxWidth: 400

    function choose(choice) {
        dialog.close()
        if (choice === "mydevice")
            dialog.myDevice()
        else if (choice === "friend")
            dialog.saved()
        else
            dialog.decideLater()
        dialog.decided(choice)
    }

    // The content is the frame's only child rather than its contentItem:
    // ids under contentItem would make the style's own item be built first.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        DialogTitle {
            Layout.fillWidth: true
            text: "Save Device?"
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: "How do you want to classify " + dialog.deviceName + "?"
            color: ocean.textSecondary
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Rectangle {
            objectName: "classifyReplacingNote"
            visible: dialog.replacing
            Layout.fillWidth: true
            Layout.topMargin: 14
            implicitHeight: replacingText.implicitHeight + 24
            radius: 12
            readonly property color warn: ocean.dark ? "#FF8A80" : "#D32F2F"
            color: Qt.rgba(warn.r, warn.g, warn.b, 0.10)
            border.width: 1
            border.color: Qt.rgba(warn.r, warn.g, warn.b, 0.35)
            Text {
                id: replacingText
                objectName: "classifyReplacingText"
                anchors.fill: parent
                anchors.margins: 12
                text: "You already have a saved device called " + dialog.deviceName + ". The device you "
                      + "just paired may not be it. My Device or Saved replaces the saved "
                      + dialog.deviceName + " with this one; Decide Later keeps it as it is."
                color: ocean.textPrimary
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
        TrustClassifyOption {
            objectName: "classifyMyDevice"
            Layout.fillWidth: true
            Layout.topMargin: 20
            iconName: "computer"
            tint: ocean.accent
            title: "My Device"
            subtitle: "All transfers accepted silently — no prompts ever."
            onTapped: dialog.choose("mydevice")
        }
        TrustClassifyOption {
            objectName: "classifySaved"
            Layout.fillWidth: true
            Layout.topMargin: 12
            iconName: "person"
            tint: ocean.success
            title: "Saved"
            subtitle: "Auto-accepted by default. You can require approval per transfer in settings."
            onTapped: dialog.choose("friend")
        }
        TextButton {
            objectName: "classifyDecideLater"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 12
            text: "Decide Later"
            textColor: ocean.textSecondary
            onClicked: dialog.choose("later")
        }
    }
}
