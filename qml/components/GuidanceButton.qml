import QtQuick

// An outlined accent button with an icon and a one-line label that shrinks
// to fit its width. `fitPixelSize` is the largest label size (up to 13) that
// fits; the owner sets `labelPixelSize` so buttons side by side share one.
Rectangle {
    id: button
    property string iconName
    property string label
    property real labelPixelSize: fitPixelSize
    signal tapped()

    readonly property real chromeWidth: 2 * 12 + 18 + 6
    readonly property real labelRoom: width - chromeWidth
    // The width the button needs for its label at `pixelSize`.
    function widthFor(pixelSize) { return chromeWidth + Math.ceil(measure.advanceWidth * pixelSize / 13) + 2 }
    readonly property real fitPixelSize: measure.advanceWidth > 0
        ? Math.max(8, Math.min(13, Math.floor(13 * labelRoom / measure.advanceWidth * 10) / 10))
        : 13

    implicitHeight: 44
    radius: 12
    color: area.pressed ? ocean.splash : (area.containsMouse ? Qt.rgba(ocean.splash.r, ocean.splash.g, ocean.splash.b, ocean.splash.a / 2) : "transparent")
    border.width: 1
    border.color: ocean.accent

    TextMetrics {
        id: measure
        font.family: label.font.family
        font.pixelSize: 13
        font.weight: Font.DemiBold
        text: button.label
    }

    Row {
        anchors.centerIn: parent
        spacing: 6
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            size: 18
            name: button.iconName
            color: ocean.accent
        }
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, Math.max(0, button.labelRoom))
            height: 20
            text: button.label
            color: ocean.accent
            font.pixelSize: button.labelPixelSize
            font.weight: Font.DemiBold
            // A last guard should the font measure differently.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 7
            verticalAlignment: Text.AlignVCenter
            maximumLineCount: 1
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.tapped()
    }
}
