import QtQuick

// The colours of a conversation bubble: sent on accent, received on surface
// with a border outline, a failed send in light red with a red outline and
// red text.
QtObject {
    property bool sent: false
    property bool failed: false

    readonly property color failedRed: ocean.dark ? "#FF8A80" : "#D32F2F"
    readonly property color fill: failed ? (ocean.dark ? "#3A1E24" : "#FDECEC")
                                         : (sent ? ocean.accent : ocean.surface)
    readonly property color outline: failed ? failedRed : (sent ? "transparent" : ocean.border)
    readonly property real outlineWidth: failed || !sent ? 1 : 0
    readonly property color foreground: failed ? failedRed : (sent ? ocean.buttonForeground : ocean.textPrimary)
    readonly property color secondary: failed ? failedRed
                                              : (sent ? Qt.rgba(1, 1, 1, 0.78) : ocean.textSecondary)
    readonly property color icon: failed ? failedRed : (sent ? ocean.buttonForeground : ocean.accent)
    // Progress bars inside the bubble.
    readonly property color track: sent ? Qt.rgba(1, 1, 1, 0.3) : ocean.border
    readonly property color bar: sent ? ocean.buttonForeground : ocean.accent
    // Press and hover feedback drawn over the bubble.
    readonly property color splash: sent ? Qt.rgba(1, 1, 1, 0.16) : ocean.splash
}
