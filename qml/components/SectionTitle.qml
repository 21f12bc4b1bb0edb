import QtQuick

// The title of a main-page section: small, upper-case, letter-spaced text in
// textSecondary.
Text {
    color: ocean.textSecondary
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.letterSpacing: 1.4
    font.capitalization: Font.AllUppercase
    verticalAlignment: Text.AlignVCenter
}
