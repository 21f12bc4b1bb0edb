import QtQuick
import QtQuick.Shapes

// A small indeterminate spinner: a three-quarter ring turning in `color`.
Item {
    id: spinner
    property color color: ocean.accent
    property real size: 16
    property real strokeWidth: 2
    property bool running: visible

    implicitWidth: size
    implicitHeight: size

    Shape {
        id: ring
        anchors.fill: parent
        antialiasing: true
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeColor: spinner.color
            strokeWidth: spinner.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: spinner.size / 2; centerY: spinner.size / 2
                radiusX: (spinner.size - spinner.strokeWidth) / 2
                radiusY: (spinner.size - spinner.strokeWidth) / 2
                startAngle: 0; sweepAngle: 270; moveToStart: true
            }
        }
        RotationAnimator on rotation {
            from: 0; to: 360; duration: 900
            loops: Animation.Infinite
            running: spinner.running
        }
    }
}
