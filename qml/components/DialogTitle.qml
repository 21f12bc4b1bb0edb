import QtQuick

// A dialog's title: textPrimary, size 17, bold.
Text {
    color: ocean.textPrimary
    font.pixelSize: 17
    font.bold: true
    wrapMode: Text.WordWrap
}
