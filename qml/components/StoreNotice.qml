import QtQuick

// The lasting banner at the top of the window while the preferences store
// does not reach its file (`storeStatus`): it names the file and the reason
// and stays for as long as the app runs. It has no close button: every
// change made meanwhile is lost at exit, so the warning stays in sight.
Rectangle {
    id: notice
    objectName: "storeNotice"
    property var status: storeStatus
    // The red of failed sends.
    readonly property color red: ocean.dark ? "#FF8A80" : "#D32F2F"

    visible: status.shown
    implicitHeight: visible ? content.implicitHeight + 20 : 0
    color: ocean.dark ? "#3A1E24" : "#FDECEC"

    // The bottom edge, in the warning colour.
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: notice.red
    }

    Row {
        id: content
        x: 16
        y: 10
        width: parent.width - 32
        spacing: 12

        Icon {
            id: icon
            name: "warning"
            size: 22
            color: notice.red
        }

        Column {
            width: content.width - icon.width - content.spacing
            spacing: 3
            Text {
                objectName: "storeNoticeTitle"
                width: parent.width
                text: notice.status.title
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: notice.red
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "storeNoticeMessage"
                width: parent.width
                text: notice.status.message
                font.pixelSize: 13
                color: ocean.textPrimary
                wrapMode: Text.Wrap
            }
        }
    }
}
