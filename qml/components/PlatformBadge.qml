import QtQuick

// A platform's display name as a small badge (accent on accentSoft). Known
// platforms get their proper names, any other non-empty string shows as it
// is, and an absent, empty or "unknown" platform shows nothing and takes no
// space.
Rectangle {
    id: badge
    property string platform

    readonly property string label: {
        switch (platform) {
        case "android": return "Android"
        case "ios": return "iOS"
        case "linux": return "Linux"
        case "windows": return "Windows"
        case "macos": return "macOS"
        case "":
        case "unknown": return ""
        default: return platform
        }
    }

    visible: label !== ""
    implicitWidth: visible ? text.implicitWidth + 10 : 0
    implicitHeight: visible ? 16 : 0
    radius: 5
    color: ocean.accentSoft

    Text {
        id: text
        anchors.centerIn: parent
        text: badge.label
        color: ocean.accent
        font.pixelSize: 9
        font.weight: Font.DemiBold
    }
}
