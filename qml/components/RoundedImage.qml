import QtQuick
import QtQuick.Shapes

// A picture cropped to fill its box, with rounded corners. The corners are
// cut by painting them over in `maskColor`, the colour of what lies behind.
Item {
    id: root
    property string path           // a local file path
    property real radius: 10
    property color maskColor: ocean.surface
    readonly property alias status: image.status

    // A local path as a file URL, each segment escaped ("#" and "?" are
    // legal in file names); Windows paths ("C:\x") become file:///C:/x.
    function fileUrl(localPath) {
        let p = localPath.replace(/\\/g, "/")
        if (!p.startsWith("/"))
            p = "/" + p
        return "file://" + p.split("/").map(encodeURIComponent).join("/")
    }

    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: ocean.surfaceMuted
    }

    Image {
        id: image
        anchors.fill: parent
        source: root.path !== "" ? root.fileUrl(root.path) : ""
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        clip: true
        // Decode no larger than drawn.
        sourceSize.width: Math.ceil(root.width * 2)
        sourceSize.height: Math.ceil(root.height * 2)
    }

    Shape {
        id: mask
        anchors.fill: parent
        readonly property real w: width
        readonly property real h: height
        readonly property real r: Math.min(root.radius, width / 2, height / 2)
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            fillColor: root.maskColor
            strokeColor: "transparent"
            strokeWidth: -1
            fillRule: ShapePath.OddEvenFill
            PathSvg {
                readonly property real w: mask.w
                readonly property real h: mask.h
                readonly property real r: mask.r
                path: "M0 0 L" + w + " 0 L" + w + " " + h + " L0 " + h + " Z "
                      + "M" + r + " 0 L" + (w - r) + " 0 A" + r + " " + r + " 0 0 1 " + w + " " + r
                      + " L" + w + " " + (h - r) + " A" + r + " " + r + " 0 0 1 " + (w - r) + " " + h
                      + " L" + r + " " + h + " A" + r + " " + r + " 0 0 1 0 " + (h - r)
                      + " L0 " + r + " A" + r + " " + r + " 0 0 1 " + r + " 0 Z"
            }
        }
    }
}
