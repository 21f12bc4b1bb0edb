import QtQuick
import QtQuick.Layouts

// The bottom navigation bar: a surface band with a border line along its top
// edge and two buttons of equal width, "Settings" and then "History".
Rectangle {
    id: bar
    property bool settingsAvailable: false
    property bool historyAvailable: false
    signal settingsTapped()
    signal historyTapped()

    implicitHeight: 88
    color: ocean.surface

    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: ocean.border
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 12

        NavButton {
            objectName: "navSettings"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            iconName: "settings"
            label: "Settings"
            enabled: bar.settingsAvailable
            onTapped: bar.settingsTapped()
        }
        NavButton {
            objectName: "navHistory"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            iconName: "history"
            label: "History"
            enabled: bar.historyAvailable
            onTapped: bar.historyTapped()
        }
    }
}
