import QtQuick

// The head of one peer's group on the history page: a small device icon in
// a tinted box, the peer's name in bold and the count of its transfers.
Item {
    id: header
    objectName: "historyGroupHeader"
    property string name
    property string countLabel

    implicitHeight: 44

    Rectangle {
        id: box
        anchors.verticalCenter: parent.verticalCenter
        width: 32
        height: 32
        radius: 8
        color: ocean.accentSoft
        Icon {
            anchors.centerIn: parent
            size: 18
            name: "laptop"
            color: ocean.accent
        }
    }
    Column {
        anchors.left: box.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 1
        Text {
            objectName: "groupName"
            width: parent.width
            text: header.name
            color: ocean.textPrimary
            font.pixelSize: 15
            font.bold: true
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Text {
            objectName: "groupCount"
            text: header.countLabel
            color: ocean.textSecondary
            font.pixelSize: 12
        }
    }
}
