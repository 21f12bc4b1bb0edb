import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A setting that is on or off: the card of SettingCard (icon, title, a
// wrapped explanation) with a switch at the right end. The switch shows
// `checked` as the state has it; a tap asks for the other value through
// `toggled` and the state's redraw sets it. A card that cannot apply here
// (`available` false) is dimmed and its switch cannot be tapped.
Rectangle {
    id: card
    property string key            // names the card's parts for tests
    property string iconName
    property string title
    property string value
    property bool checked: false
    property bool available: true
    signal toggled(bool on)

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
        opacity: card.available ? 1 : 0.55

        Icon {
            Layout.alignment: Qt.AlignTop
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
                color: ocean.textPrimary
                font.pixelSize: 14
                font.bold: true
                wrapMode: Text.WordWrap
            }
            Text {
                objectName: "settingValue_" + card.key
                Layout.fillWidth: true
                text: card.value
                color: ocean.textSecondary
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
        }
        Switch {
            id: toggle
            objectName: "settingSwitch_" + card.key
            Layout.alignment: Qt.AlignVCenter
            enabled: card.available
            focusPolicy: Qt.NoFocus
            padding: 4
            implicitWidth: implicitIndicatorWidth + leftPadding + rightPadding
            implicitHeight: implicitIndicatorHeight + topPadding + bottomPadding
            checked: card.checked
            // The state decides: the switch goes back to what it says.
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => card.checked)
                card.toggled(wanted)
            }
            indicator: Rectangle {
                x: toggle.leftPadding
                y: toggle.topPadding + (toggle.availableHeight - height) / 2
                implicitWidth: 46
                implicitHeight: 26
                radius: height / 2
                color: toggle.checked ? ocean.accent : ocean.surfaceMuted
                border.width: toggle.checked ? 0 : 1
                border.color: ocean.border
                Behavior on color { ColorAnimation { duration: 150 } }
                Rectangle {
                    width: 20
                    height: 20
                    radius: 10
                    y: 3
                    x: toggle.checked ? parent.width - width - 3 : 3
                    color: toggle.checked ? ocean.buttonForeground : ocean.textSecondary
                    Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
                }
            }
            contentItem: Item {}
        }
    }
}
