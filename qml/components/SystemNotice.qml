import QtQuick

// A notice in the middle of a conversation (no bubble): its text in small
// italics and under it the local date and time. Takes no taps.
Column {
    id: notice
    objectName: "systemNotice"
    property string text
    property string dateTimeLabel
    property real maxWidth: 300

    spacing: 2

    Text {
        objectName: "noticeText"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, notice.maxWidth)
        text: notice.text
        font.pixelSize: 12
        font.italic: true
        color: ocean.textSecondary
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }
    Text {
        objectName: "noticeTime"
        anchors.horizontalCenter: parent.horizontalCenter
        text: notice.dateTimeLabel
        font.pixelSize: 11
        color: ocean.textFaint
    }
}
