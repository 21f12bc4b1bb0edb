import QtQuick
import QtQuick.Shapes

// Line icons of the discovery section and the navigation bar, drawn on a
// 24-unit grid in one colour. Names: "refresh", "search", "settings",
// "history".
Item {
    id: icon
    property string name: "refresh"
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

        // Refresh: an open circle with an arrow head at its end.
        ShapePath {
            strokeColor: icon.stroke("refresh")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathAngleArc { centerX: 12 * icon.u; centerY: 12 * icon.u; radiusX: 7.5 * icon.u; radiusY: 7.5 * icon.u; startAngle: -60; sweepAngle: 300; moveToStart: true }
        }
        ShapePath {
            strokeColor: icon.stroke("refresh")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: 15.8 * icon.u; startY: 2.8 * icon.u
            PathLine { x: 15.75 * icon.u; y: 5.5 * icon.u }
            PathLine { x: 18.6 * icon.u; y: 6.2 * icon.u }
        }

        // Search: a lens and its handle.
        ShapePath {
            strokeColor: icon.stroke("search")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc { centerX: 10.5 * icon.u; centerY: 10.5 * icon.u; radiusX: 6.5 * icon.u; radiusY: 6.5 * icon.u; startAngle: 0; sweepAngle: 360; moveToStart: true }
            PathMove { x: 15.3 * icon.u; y: 15.3 * icon.u }
            PathLine { x: 20.5 * icon.u; y: 20.5 * icon.u }
        }

        // Settings: a cog, eight teeth around a ring with a hub.
        ShapePath {
            strokeColor: icon.stroke("settings")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc { centerX: 12 * icon.u; centerY: 12 * icon.u; radiusX: 6.2 * icon.u; radiusY: 6.2 * icon.u; startAngle: 0; sweepAngle: 360; moveToStart: true }
            PathAngleArc { centerX: 12 * icon.u; centerY: 12 * icon.u; radiusX: 2.4 * icon.u; radiusY: 2.4 * icon.u; startAngle: 0; sweepAngle: 360; moveToStart: true }
        }
        ShapePath {
            strokeColor: icon.stroke("settings")
            strokeWidth: icon.strokeWidth * 1.5 * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            // Teeth at 0, 45, ... 315 degrees, from radius 6.2 to 8.8.
            startX: 18.2 * icon.u; startY: 12 * icon.u
            PathLine { x: 20.6 * icon.u; y: 12 * icon.u }
            PathMove { x: 16.38 * icon.u; y: 16.38 * icon.u }
            PathLine { x: 18.08 * icon.u; y: 18.08 * icon.u }
            PathMove { x: 12 * icon.u; y: 18.2 * icon.u }
            PathLine { x: 12 * icon.u; y: 20.6 * icon.u }
            PathMove { x: 7.62 * icon.u; y: 16.38 * icon.u }
            PathLine { x: 5.92 * icon.u; y: 18.08 * icon.u }
            PathMove { x: 5.8 * icon.u; y: 12 * icon.u }
            PathLine { x: 3.4 * icon.u; y: 12 * icon.u }
            PathMove { x: 7.62 * icon.u; y: 7.62 * icon.u }
            PathLine { x: 5.92 * icon.u; y: 5.92 * icon.u }
            PathMove { x: 12 * icon.u; y: 5.8 * icon.u }
            PathLine { x: 12 * icon.u; y: 3.4 * icon.u }
            PathMove { x: 16.38 * icon.u; y: 7.62 * icon.u }
            PathLine { x: 18.08 * icon.u; y: 5.92 * icon.u }
        }

        // History: a clock face open at the top left, turning back, with hands.
        ShapePath {
            strokeColor: icon.stroke("history")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathAngleArc { centerX: 12.5 * icon.u; centerY: 12 * icon.u; radiusX: 8 * icon.u; radiusY: 8 * icon.u; startAngle: -150; sweepAngle: 300; moveToStart: true }
        }
        ShapePath {
            strokeColor: icon.stroke("history")
            strokeWidth: icon.strokeWidth * icon.u
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: 2.8 * icon.u; startY: 5.6 * icon.u
            PathLine { x: 5.6 * icon.u; y: 8.3 * icon.u }
            PathLine { x: 8.6 * icon.u; y: 6.2 * icon.u }
            PathMove { x: 12.5 * icon.u; y: 7.5 * icon.u }
            PathLine { x: 12.5 * icon.u; y: 12 * icon.u }
            PathLine { x: 15.5 * icon.u; y: 14 * icon.u }
        }
    }
}
