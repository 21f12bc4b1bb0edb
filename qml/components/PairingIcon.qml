import QtQuick
import QtQuick.Shapes

// Line icons of the pairing dialogs, drawn on a 24-unit grid in one colour.
// Names: "qr", "pin", "computer", "person", "linkOff", "device",
// "chevronRight".
Item {
    id: icon
    property string name: "qr"
    property color color: "black"
    property real size: 24
    property real strokeWidth: 2

    implicitWidth: size
    implicitHeight: size

    readonly property real u: size / 24

    function stroke(n) { return icon.name === n ? icon.color : "transparent" }

    Shape {
        anchors.fill: parent
        antialiasing: true
        layer.enabled: true
        layer.samples: 4
        layer.smooth: true

        // QR: three finder squares and a few modules.
        ShapePath {
            strokeColor: icon.stroke("qr")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            joinStyle: ShapePath.RoundJoin
            startX: 3 * icon.u; startY: 3 * icon.u
            PathLine { x: 10 * icon.u; y: 3 * icon.u }
            PathLine { x: 10 * icon.u; y: 10 * icon.u }
            PathLine { x: 3 * icon.u; y: 10 * icon.u }
            PathLine { x: 3 * icon.u; y: 3 * icon.u }
            PathMove { x: 14 * icon.u; y: 3 * icon.u }
            PathLine { x: 21 * icon.u; y: 3 * icon.u }
            PathLine { x: 21 * icon.u; y: 10 * icon.u }
            PathLine { x: 14 * icon.u; y: 10 * icon.u }
            PathLine { x: 14 * icon.u; y: 3 * icon.u }
            PathMove { x: 3 * icon.u; y: 14 * icon.u }
            PathLine { x: 10 * icon.u; y: 14 * icon.u }
            PathLine { x: 10 * icon.u; y: 21 * icon.u }
            PathLine { x: 3 * icon.u; y: 21 * icon.u }
            PathLine { x: 3 * icon.u; y: 14 * icon.u }
        }
        ShapePath {
            strokeColor: "transparent"
            fillColor: icon.stroke("qr")
            startX: 5.5 * icon.u; startY: 5.5 * icon.u
            PathLine { x: 7.5 * icon.u; y: 5.5 * icon.u }
            PathLine { x: 7.5 * icon.u; y: 7.5 * icon.u }
            PathLine { x: 5.5 * icon.u; y: 7.5 * icon.u }
            PathMove { x: 16.5 * icon.u; y: 5.5 * icon.u }
            PathLine { x: 18.5 * icon.u; y: 5.5 * icon.u }
            PathLine { x: 18.5 * icon.u; y: 7.5 * icon.u }
            PathLine { x: 16.5 * icon.u; y: 7.5 * icon.u }
            PathMove { x: 5.5 * icon.u; y: 16.5 * icon.u }
            PathLine { x: 7.5 * icon.u; y: 16.5 * icon.u }
            PathLine { x: 7.5 * icon.u; y: 18.5 * icon.u }
            PathLine { x: 5.5 * icon.u; y: 18.5 * icon.u }
            PathMove { x: 14 * icon.u; y: 14 * icon.u }
            PathLine { x: 17 * icon.u; y: 14 * icon.u }
            PathLine { x: 17 * icon.u; y: 17 * icon.u }
            PathLine { x: 14 * icon.u; y: 17 * icon.u }
            PathMove { x: 18 * icon.u; y: 18 * icon.u }
            PathLine { x: 21 * icon.u; y: 18 * icon.u }
            PathLine { x: 21 * icon.u; y: 21 * icon.u }
            PathLine { x: 18 * icon.u; y: 21 * icon.u }
        }

        // PIN: a keypad of nine dots.
        ShapePath {
            strokeColor: "transparent"
            fillColor: icon.stroke("pin")
            PathAngleArc { centerX: 6 * icon.u; centerY: 6 * icon.u; radiusX: 2 * icon.u; radiusY: 2 * icon.u; sweepAngle: 360; moveToStart: true }
            PathAngleArc { centerX: 12 * icon.u; centerY: 6 * icon.u; radiusX: 2 * icon.u; radiusY: 2 * icon.u; sweepAngle: 360; moveToStart: true }
            PathAngleArc { centerX: 18 * icon.u; centerY: 6 * icon.u; radiusX: 2 * icon.u; radiusY: 2 * icon.u; sweepAngle: 360; moveToStart: true }
            PathAngleArc { centerX: 6 * icon.u; centerY: 12 * icon.u; radiusX: 2 * icon.u; radiusY: 2 * icon.u; sweepAngle: 360; moveToStart: true }
            PathAngleArc { centerX: 12 * icon.u; centerY: 12 * icon.u; radiusX: 2 * icon.u; radiusY: 2 * icon.u; sweepAngle: 360; moveToStart: true }
            PathAngleArc { centerX: 18 * icon.u; centerY: 12 * icon.u; radiusX: 2 * icon.u; radiusY: 2 * icon.u; sweepAngle: 360; moveToStart: true }
            PathAngleArc { centerX: 6 * icon.u; centerY: 18 * icon.u; radiusX: 2 * icon.u; radiusY: 2 * icon.u; sweepAngle: 360; moveToStart: true }
            PathAngleArc { centerX: 12 * icon.u; centerY: 18 * icon.u; radiusX: 2 * icon.u; radiusY: 2 * icon.u; sweepAngle: 360; moveToStart: true }
            PathAngleArc { centerX: 18 * icon.u; centerY: 18 * icon.u; radiusX: 2 * icon.u; radiusY: 2 * icon.u; sweepAngle: 360; moveToStart: true }
        }

        // Computer: a monitor on a stand.
        ShapePath {
            strokeColor: icon.stroke("computer")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: 3 * icon.u; startY: 4 * icon.u
            PathLine { x: 21 * icon.u; y: 4 * icon.u }
            PathLine { x: 21 * icon.u; y: 16 * icon.u }
            PathLine { x: 3 * icon.u; y: 16 * icon.u }
            PathLine { x: 3 * icon.u; y: 4 * icon.u }
            PathMove { x: 12 * icon.u; y: 16 * icon.u }
            PathLine { x: 12 * icon.u; y: 20 * icon.u }
            PathMove { x: 8 * icon.u; y: 20 * icon.u }
            PathLine { x: 16 * icon.u; y: 20 * icon.u }
        }

        // Person: a head over shoulders.
        ShapePath {
            strokeColor: icon.stroke("person")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc { centerX: 12 * icon.u; centerY: 8 * icon.u; radiusX: 4 * icon.u; radiusY: 4 * icon.u; sweepAngle: 360; moveToStart: true }
            PathAngleArc { centerX: 12 * icon.u; centerY: 21 * icon.u; radiusX: 7.5 * icon.u; radiusY: 6 * icon.u; startAngle: 180; sweepAngle: 180; moveToStart: true }
        }

        // Broken link: two offset link halves and two sparks.
        ShapePath {
            strokeColor: icon.stroke("linkOff")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: 10 * icon.u; startY: 7 * icon.u
            PathLine { x: 7 * icon.u; y: 7 * icon.u }
            PathArc { x: 7 * icon.u; y: 17 * icon.u; radiusX: 5 * icon.u; radiusY: 5 * icon.u; direction: PathArc.Counterclockwise }
            PathLine { x: 10 * icon.u; y: 17 * icon.u }
            PathMove { x: 14 * icon.u; y: 7 * icon.u }
            PathLine { x: 17 * icon.u; y: 7 * icon.u }
            PathArc { x: 17 * icon.u; y: 17 * icon.u; radiusX: 5 * icon.u; radiusY: 5 * icon.u }
            PathLine { x: 14 * icon.u; y: 17 * icon.u }
            PathMove { x: 12 * icon.u; y: 2 * icon.u }
            PathLine { x: 12 * icon.u; y: 4 * icon.u }
            PathMove { x: 12 * icon.u; y: 20 * icon.u }
            PathLine { x: 12 * icon.u; y: 22 * icon.u }
        }

        // Device: a phone.
        ShapePath {
            strokeColor: icon.stroke("device")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: 7 * icon.u; startY: 2.5 * icon.u
            PathLine { x: 17 * icon.u; y: 2.5 * icon.u }
            PathLine { x: 17 * icon.u; y: 21.5 * icon.u }
            PathLine { x: 7 * icon.u; y: 21.5 * icon.u }
            PathLine { x: 7 * icon.u; y: 2.5 * icon.u }
            PathMove { x: 11 * icon.u; y: 18.5 * icon.u }
            PathLine { x: 13 * icon.u; y: 18.5 * icon.u }
        }

        // Chevron pointing right.
        ShapePath {
            strokeColor: icon.stroke("chevronRight")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: 9 * icon.u; startY: 5 * icon.u
            PathLine { x: 16 * icon.u; y: 12 * icon.u }
            PathLine { x: 9 * icon.u; y: 19 * icon.u }
        }
    }
}
