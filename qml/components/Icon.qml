import QtQuick
import QtQuick.Shapes

// Line icons drawn on a 24-unit grid, in one colour. Names: "wifi",
// "wifiOff", "hotspot", "arrowForward", "device".
Item {
    id: icon
    property string name: "wifi"
    property color color: "black"
    property real size: 24
    property real strokeWidth: 2

    implicitWidth: size
    implicitHeight: size

    readonly property real u: size / 24
    readonly property bool isWifi: name === "wifi" || name === "wifiOff"

    Shape {
        anchors.fill: parent
        antialiasing: true
        layer.enabled: true
        layer.samples: 4
        layer.smooth: true

        // Wi-Fi: three arcs over a dot.
        ShapePath {
            strokeColor: icon.isWifi ? icon.color : "transparent"
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc { centerX: 12 * icon.u; centerY: 19.5 * icon.u; radiusX: 15 * icon.u; radiusY: 15 * icon.u; startAngle: -135; sweepAngle: 90; moveToStart: true }
            PathAngleArc { centerX: 12 * icon.u; centerY: 19.5 * icon.u; radiusX: 10 * icon.u; radiusY: 10 * icon.u; startAngle: -135; sweepAngle: 90; moveToStart: true }
            PathAngleArc { centerX: 12 * icon.u; centerY: 19.5 * icon.u; radiusX: 5 * icon.u; radiusY: 5 * icon.u; startAngle: -135; sweepAngle: 90; moveToStart: true }
        }
        ShapePath {
            strokeColor: "transparent"
            fillColor: icon.isWifi ? icon.color : "transparent"
            PathAngleArc { centerX: 12 * icon.u; centerY: 19.5 * icon.u; radiusX: 1.7 * icon.u; radiusY: 1.7 * icon.u; startAngle: 0; sweepAngle: 360; moveToStart: true }
        }
        // Crossed out.
        ShapePath {
            strokeColor: icon.name === "wifiOff" ? icon.color : "transparent"
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            startX: 3.5 * icon.u; startY: 3 * icon.u
            PathLine { x: 20.5 * icon.u; y: 21 * icon.u }
        }

        // Hotspot: arcs on both sides of a dot, open below.
        ShapePath {
            strokeColor: icon.name === "hotspot" ? icon.color : "transparent"
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc { centerX: 12 * icon.u; centerY: 12 * icon.u; radiusX: 5 * icon.u; radiusY: 5 * icon.u; startAngle: 135; sweepAngle: 270; moveToStart: true }
            PathAngleArc { centerX: 12 * icon.u; centerY: 12 * icon.u; radiusX: 9.5 * icon.u; radiusY: 9.5 * icon.u; startAngle: 135; sweepAngle: 270; moveToStart: true }
        }
        ShapePath {
            strokeColor: "transparent"
            fillColor: icon.name === "hotspot" ? icon.color : "transparent"
            PathAngleArc { centerX: 12 * icon.u; centerY: 12 * icon.u; radiusX: 1.9 * icon.u; radiusY: 1.9 * icon.u; startAngle: 0; sweepAngle: 360; moveToStart: true }
        }

        // Forward arrow.
        ShapePath {
            strokeColor: icon.name === "arrowForward" ? icon.color : "transparent"
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: 5 * icon.u; startY: 12 * icon.u
            PathLine { x: 19 * icon.u; y: 12 * icon.u }
            PathMove { x: 13 * icon.u; y: 6 * icon.u }
            PathLine { x: 19 * icon.u; y: 12 * icon.u }
            PathLine { x: 13 * icon.u; y: 18 * icon.u }
        }

        // Device: a laptop.
        ShapePath {
            strokeColor: icon.name === "device" ? icon.color : "transparent"
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: 5 * icon.u; startY: 16 * icon.u
            PathLine { x: 5 * icon.u; y: 6 * icon.u }
            PathLine { x: 19 * icon.u; y: 6 * icon.u }
            PathLine { x: 19 * icon.u; y: 16 * icon.u }
            PathMove { x: 2.5 * icon.u; y: 19 * icon.u }
            PathLine { x: 21.5 * icon.u; y: 19 * icon.u }
        }
    }
}
