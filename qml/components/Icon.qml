import QtQuick
import QtQuick.Shapes
import "icon_glyphs.js" as Glyphs

// A line icon in one colour, drawn from a 24-unit grid and scaled to `size`.
// Names (icon_glyphs.js): "wifi", "wifiOff", "hotspot", "arrowForward",
// "chevronRight", "laptop", "phone", "computer", "person", "linkOff", "qr",
// "pin", "refresh", "search", "settings", "history", "arrowBack", "chat",
// "warning", "lock", "upload", "download", "info", "checkCircle", "check",
// "send", "folder", "text", "clipboard", "file", "calendar", "devices",
// "trash", "copy", "share", "close", "brokenImage".
Item {
    id: icon
    property string name
    property color color: ocean.textPrimary
    property real size: 24
    // Line width in grid units (a 24-unit icon draws 2-unit lines).
    property real strokeWidth: 2

    readonly property var glyph: Glyphs.glyphs[name] || ({})

    implicitWidth: size
    implicitHeight: size

    onNameChanged: {
        if (name !== "" && !Glyphs.glyphs[name])
            console.warn("Icon: no glyph named", name)
    }

    // Drawn multisampled at the icon's own size, so thin lines stay smooth.
    layer.enabled: true
    layer.samples: 4
    layer.smooth: true

    Shape {
        width: 24
        height: 24
        transform: Scale { xScale: icon.size / 24; yScale: icon.size / 24 }

        ShapePath {
            strokeColor: icon.glyph.stroke ? icon.color : "transparent"
            strokeWidth: icon.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: icon.glyph.stroke || "" }
        }
        ShapePath {
            strokeColor: icon.glyph.bold ? icon.color : "transparent"
            strokeWidth: icon.strokeWidth * 1.5
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathSvg { path: icon.glyph.bold || "" }
        }
        ShapePath {
            strokeColor: "transparent"
            fillColor: icon.glyph.fill ? icon.color : "transparent"
            PathSvg { path: icon.glyph.fill || "" }
        }
    }
}
