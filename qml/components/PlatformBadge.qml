import QtQuick

// A platform's display name as a small badge (accent on accentSoft). Known
// platforms get their proper names, any other non-empty string shows as it
// is, and an absent, empty or "unknown" platform shows nothing and takes no
// space.
Badge {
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

    text: label
    pixelSize: 9
}
