import QtQuick
import QtQuick.Layouts

// A connection tip: the icon in accent and, beside it and top-aligned, the
// text in textPrimary, wrapping.
RowLayout {
    id: tip
    property string iconName
    property string text

    spacing: 12

    Icon {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 1
        size: 20
        name: tip.iconName
        color: ocean.accent
    }
    Text {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        text: tip.text
        color: ocean.textPrimary
        font.pixelSize: 13
        lineHeight: 1.25
        wrapMode: Text.WordWrap
    }
}
