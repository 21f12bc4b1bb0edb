import QtQuick

// The receive-mode switch: a pill reading "Discoverable" (success on
// accentSoft, success outline) while on and "Hidden" (textSecondary on
// surfaceMuted, border outline) while off. The knob sits at the left end
// while on and at the right end while off; it slides over 250 ms, the labels
// cross-fade over 200 ms and the colours change over 250 ms.
Rectangle {
    id: pill
    property bool on: false
    signal tapped()

    readonly property color tone: on ? ocean.success : ocean.textSecondary
    readonly property real knobSize: height - 8

    implicitWidth: 124
    implicitHeight: 30
    radius: height / 2
    color: on ? ocean.accentSoft : ocean.surfaceMuted
    border.width: 1
    border.color: on ? ocean.success : ocean.border
    Behavior on color { ColorAnimation { duration: 250 } }
    Behavior on border.color { ColorAnimation { duration: 250 } }

    // Both labels stay laid out; only their opacity changes.
    Item {
        objectName: "receiveModeLabel"
        anchors.fill: parent
        readonly property string text: pill.on ? "Discoverable" : "Hidden"

        Text {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: pill.knobSize + 10
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignHCenter
            text: "Discoverable"
            color: ocean.success
            font.pixelSize: 12
            font.weight: Font.DemiBold
            opacity: pill.on ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
        }
        Text {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 8
            anchors.rightMargin: pill.knobSize + 10
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignHCenter
            text: "Hidden"
            color: ocean.textSecondary
            font.pixelSize: 12
            font.weight: Font.DemiBold
            opacity: pill.on ? 0 : 1
            Behavior on opacity { NumberAnimation { duration: 200 } }
        }
    }

    Rectangle {
        id: knob
        objectName: "receiveModeKnob"
        width: pill.knobSize
        height: pill.knobSize
        radius: width / 2
        y: 4
        x: pill.on ? 4 : pill.width - width - 4
        color: pill.tone
        // Ease-in-out: cubic (0.42, 0, 0.58, 1).
        Behavior on x {
            NumberAnimation {
                duration: 250
                easing.type: Easing.BezierSpline
                easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
            }
        }
        Behavior on color { ColorAnimation { duration: 250 } }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: pill.tapped()
    }
}
