import QtQuick

// A filter pill of the history page: icon and label, in headerBackground
// with headerForeground when selected, else in surfaceMuted with
// textSecondary; the colours change over 180 ms.
Rectangle {
    id: pill
    property string iconName
    property string label
    property bool selected: false
    signal tapped()

    readonly property color foreground: selected ? ocean.headerForeground : ocean.textSecondary

    implicitWidth: row.implicitWidth + 32
    implicitHeight: 36
    radius: height / 2
    color: selected ? ocean.headerBackground : ocean.surfaceMuted
    Behavior on color { ColorAnimation { duration: 180 } }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 7
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            size: 16
            name: pill.iconName
            color: pill.foreground
            Behavior on color { ColorAnimation { duration: 180 } }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: pill.label
            color: pill.foreground
            font.pixelSize: 13
            font.weight: Font.DemiBold
            Behavior on color { ColorAnimation { duration: 180 } }
        }
    }

    StateLayer {
        pressed: area.pressed
        hovered: area.containsMouse
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: pill.tapped()
    }
    activeFocusOnTab: true
    Keys.onSpacePressed: pill.tapped()
    Keys.onReturnPressed: pill.tapped()
    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: height / 2
        color: "transparent"
        border.color: ocean.accent
        border.width: 2
        visible: pill.activeFocus
    }
}
