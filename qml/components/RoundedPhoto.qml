import QtQuick
import QtQuick.Shapes

// A photo thumbnail: decoded small and off the UI thread (a strip of
// full-size camera photos must not stall the window), turned upright as its
// camera recorded, cropped to fill its box, with rounded corners cut by
// painting them over in `maskColor` (the colour of what lies behind).
Item {
    id: root
    property string path           // a local file path
    property real radius: 10
    property color maskColor: ocean.surface
    // The longest side the picture is decoded at.
    property int decodeSize: 160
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
        objectName: "roundedPhotoImage"
        anchors.fill: parent
        source: root.path !== "" ? root.fileUrl(root.path) : ""
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        autoTransform: true
        cache: false
        clip: true
        sourceSize.width: root.decodeSize
        sourceSize.height: root.decodeSize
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
