import QtQuick
import QtQuick.Layouts

// The bottom navigation bar: a surface band with a border line along its top
// edge and two buttons of equal width, "Settings" and then "History".
Rectangle {
    id: bar
    property bool settingsAvailable: false
    property bool historyAvailable: false
    // Width of the page's content column, which the buttons line up with.
    property real columnWidth: width - 32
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
        x: Math.round((bar.width - width) / 2)
        y: 12
        width: bar.columnWidth
        height: bar.height - 24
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
