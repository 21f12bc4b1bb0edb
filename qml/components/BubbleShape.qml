import QtQuick
import QtQuick.Shapes

// The outline of a chat bubble: rounded corners, the bottom corner on the
// sender's side sharper. Filled with `color`; outlined inside its bounds with
// `borderColor` when `borderWidth` is above 0.
Shape {
    id: shape
    property color color: ocean.surface
    property color borderColor: "transparent"
    property real borderWidth: 0
    property real radius: 16
    property real tailRadius: 4
    // The sharp corner: bottom right (sent) or bottom left (received).
    property bool tailRight: true

    readonly property real _i: borderWidth / 2
    readonly property real _w: width
    readonly property real _h: height
    readonly property real _rTL: Math.min(radius, _h / 2)
    readonly property real _rTR: Math.min(radius, _h / 2)
    readonly property real _rBR: Math.min(tailRight ? tailRadius : radius, _h / 2)
    readonly property real _rBL: Math.min(tailRight ? radius : tailRadius, _h / 2)

    // Smooth edges at the shape's own size.
    layer.enabled: true
    layer.samples: 4
    layer.smooth: true

    ShapePath {
        fillColor: shape.color
        strokeColor: shape.borderWidth > 0 ? shape.borderColor : "transparent"
        strokeWidth: shape.borderWidth > 0 ? shape.borderWidth : -1
        joinStyle: ShapePath.RoundJoin

        startX: shape._i + shape._rTL
        startY: shape._i
        PathLine { x: shape._w - shape._i - shape._rTR; y: shape._i }
        PathArc {
            x: shape._w - shape._i; y: shape._i + shape._rTR
            radiusX: shape._rTR; radiusY: shape._rTR
        }
        PathLine { x: shape._w - shape._i; y: shape._h - shape._i - shape._rBR }
        PathArc {
            x: shape._w - shape._i - shape._rBR; y: shape._h - shape._i
            radiusX: shape._rBR; radiusY: shape._rBR
        }
        PathLine { x: shape._i + shape._rBL; y: shape._h - shape._i }
        PathArc {
            x: shape._i; y: shape._h - shape._i - shape._rBL
            radiusX: shape._rBL; radiusY: shape._rBL
        }
        PathLine { x: shape._i; y: shape._i + shape._rTL }
        PathArc {
            x: shape._i + shape._rTL; y: shape._i
            radiusX: shape._rTL; radiusY: shape._rTL
        }
    }
}
