import QtQuick

// One segment of the network indicator: lit, its icon in `litColor` on the
// same colour at 18%; unlit, the icon in textSecondary at 40% on nothing.
Rectangle {
    id: segment
    property string iconName
    property bool lit: false
    property color litColor: ocean.success
    // The colour the icon is drawn in (tests sample it).
    readonly property color iconColor: lit ? litColor : ocean.textSecondary

    signal tapped()

    width: 38
    height: 30
    radius: 8
    color: lit ? Qt.rgba(litColor.r, litColor.g, litColor.b, 0.18) : "transparent"

    Icon {
        objectName: segment.objectName + "Icon"
        anchors.centerIn: parent
        size: 20
        name: segment.iconName
        color: segment.iconColor
        opacity: segment.lit ? 1.0 : 0.4
    }

    StateLayer {
        pressed: area.pressed
        hovered: area.containsMouse
        tint: Qt.rgba(ocean.headerForeground.r, ocean.headerForeground.g, ocean.headerForeground.b, 0.14)
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: segment.tapped()
    }
}
