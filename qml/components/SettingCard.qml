import QtQuick
import QtQuick.Layouts

// One setting: a surface card with a border outline, the icon in accent, the
// title in small textSecondary type above the value in bold, and a button at
// the right end when `buttonText` is given. The value stays on one line, cut
// with an ellipsis, unless `wrapValue` is set.
Rectangle {
    id: card
    property string key            // names the card's parts for tests
    property string iconName
    property string title
    property string value
    property bool wrapValue: false
    property string buttonText
    signal buttonTapped()

    objectName: "settingCard_" + key
    implicitHeight: Math.max(row.implicitHeight + 28, 64)
    radius: 12
    color: ocean.surface
    border.width: 1
    border.color: ocean.border

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        anchors.topMargin: 14
        anchors.bottomMargin: 14
        spacing: 14

        Icon {
            Layout.alignment: card.wrapValue ? Qt.AlignTop : Qt.AlignVCenter
            size: 22
            name: card.iconName
            color: ocean.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 3
            Text {
                objectName: "settingTitle_" + card.key
                Layout.fillWidth: true
                text: card.title
                color: ocean.textSecondary
                font.pixelSize: 12
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                objectName: "settingValue_" + card.key
                Layout.fillWidth: true
                text: card.value
                color: ocean.textPrimary
                font.pixelSize: 14
                font.bold: true
                wrapMode: card.wrapValue ? Text.WordWrap : Text.NoWrap
                elide: card.wrapValue ? Text.ElideNone : Text.ElideRight
                maximumLineCount: card.wrapValue ? 100 : 1
            }
        }
        TileButton {
            objectName: "settingButton_" + card.key
            visible: card.buttonText !== ""
            Layout.alignment: Qt.AlignVCenter
            text: card.buttonText
            fill: ocean.accentSoft
            textColor: ocean.accent
            outline: ocean.accentBorder
            onTapped: card.buttonTapped()
        }
    }
}
