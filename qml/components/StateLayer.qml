import QtQuick

// The feedback layer of a tappable surface: `tint` (the splash colour unless
// given) over the whole of its parent, full while pressed, half under the
// mouse, gone otherwise. Takes no input.
Rectangle {
    property bool pressed: false
    property bool hovered: false
    property color tint: ocean.splash

    anchors.fill: parent
    // Its parent is the tappable surface, a Rectangle.
    radius: (parent as Rectangle)?.radius ?? 0
    color: tint
    opacity: pressed ? 1 : (hovered ? 0.5 : 0)
    Behavior on opacity { NumberAnimation { duration: 100 } }
}
