// Glyphs of Icon.qml on a 24-unit grid, as SVG path data: `stroke` is drawn
// as lines, `bold` as lines half as thick again, `fill` as solid shapes.
.pragma library

var glyphs = {
    wifi: {
        stroke: "M1.39 8.89 A15 15 0 0 1 22.61 8.89 M4.93 12.43 A10 10 0 0 1 19.07 12.43 M8.46 15.96 A5 5 0 0 1 15.54 15.96",
        fill: "M13.7 19.5 A1.7 1.7 0 1 1 10.3 19.5 A1.7 1.7 0 1 1 13.7 19.5"
    },
    wifiOff: {
        stroke: "M1.39 8.89 A15 15 0 0 1 22.61 8.89 M4.93 12.43 A10 10 0 0 1 19.07 12.43 M8.46 15.96 A5 5 0 0 1 15.54 15.96 M3.5 3 L20.5 21",
        fill: "M13.7 19.5 A1.7 1.7 0 1 1 10.3 19.5 A1.7 1.7 0 1 1 13.7 19.5"
    },
    hotspot: {
        stroke: "M8.46 15.54 A5 5 0 1 1 15.54 15.54 M5.28 18.72 A9.5 9.5 0 1 1 18.72 18.72",
        fill: "M13.9 12 A1.9 1.9 0 1 1 10.1 12 A1.9 1.9 0 1 1 13.9 12"
    },
    arrowForward: {
        stroke: "M5 12 L19 12 M13 6 L19 12 L13 18"
    },
    chevronRight: {
        stroke: "M9 5 L16 12 L9 19"
    },
    laptop: {
        stroke: "M5 5 L19 5 L19 15.5 L5 15.5 Z M2 19 L22 19"
    },
    phone: {
        stroke: "M7 2.5 L17 2.5 L17 21.5 L7 21.5 Z M11 18.5 L13 18.5"
    },
    computer: {
        stroke: "M3 4 L21 4 L21 16 L3 16 Z M12 16 L12 20 M8 20 L16 20"
    },
    person: {
        stroke: "M16 8 A4 4 0 1 1 8 8 A4 4 0 1 1 16 8 M4.5 21 A7.5 6 0 0 1 19.5 21"
    },
    linkOff: {
        stroke: "M10 7 L7 7 A5 5 0 0 0 7 17 L10 17 M14 7 L17 7 A5 5 0 0 1 17 17 L14 17 M12 2 L12 4 M12 20 L12 22"
    },
    qr: {
        stroke: "M3 3 L10 3 L10 10 L3 10 Z M14 3 L21 3 L21 10 L14 10 Z M3 14 L10 14 L10 21 L3 21 Z",
        fill: "M5.5 5.5 L7.5 5.5 L7.5 7.5 L5.5 7.5 Z M16.5 5.5 L18.5 5.5 L18.5 7.5 L16.5 7.5 Z M5.5 16.5 L7.5 16.5 L7.5 18.5 L5.5 18.5 Z M14 14 L17 14 L17 17 L14 17 Z M18 18 L21 18 L21 21 L18 21 Z"
    },
    pin: {
        fill: "M8 6 A2 2 0 1 1 4 6 A2 2 0 1 1 8 6 M14 6 A2 2 0 1 1 10 6 A2 2 0 1 1 14 6 M20 6 A2 2 0 1 1 16 6 A2 2 0 1 1 20 6 M8 12 A2 2 0 1 1 4 12 A2 2 0 1 1 8 12 M14 12 A2 2 0 1 1 10 12 A2 2 0 1 1 14 12 M20 12 A2 2 0 1 1 16 12 A2 2 0 1 1 20 12 M8 18 A2 2 0 1 1 4 18 A2 2 0 1 1 8 18 M14 18 A2 2 0 1 1 10 18 A2 2 0 1 1 14 18 M20 18 A2 2 0 1 1 16 18 A2 2 0 1 1 20 18"
    },
    refresh: {
        stroke: "M15.75 5.5 A7.5 7.5 0 1 1 8.25 5.5 M15.8 2.8 L15.75 5.5 L18.6 6.2"
    },
    search: {
        stroke: "M17 10.5 A6.5 6.5 0 1 1 4 10.5 A6.5 6.5 0 1 1 17 10.5 M15.3 15.3 L20.5 20.5"
    },
    settings: {
        stroke: "M18.2 12 A6.2 6.2 0 1 1 5.8 12 A6.2 6.2 0 1 1 18.2 12 M14.4 12 A2.4 2.4 0 1 1 9.6 12 A2.4 2.4 0 1 1 14.4 12",
        bold: "M18.2 12 L20.6 12 M16.38 16.38 L18.08 18.08 M12 18.2 L12 20.6 M7.62 16.38 L5.92 18.08 M5.8 12 L3.4 12 M7.62 7.62 L5.92 5.92 M12 5.8 L12 3.4 M16.38 7.62 L18.08 5.92"
    },
    history: {
        stroke: "M5.57 8 A8 8 0 1 1 5.57 16 M2.8 5.6 L5.6 8.3 L8.6 6.2 M12.5 7.5 L12.5 12 L15.5 14"
    }
}

// The device glyph for a peer's platform string: a phone for the phone
// platforms, a laptop for everything else (desktops, unknown).
function deviceGlyph(platform) {
    return platform === "android" || platform === "ios" ? "phone" : "laptop"
}
