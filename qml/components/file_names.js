.pragma library

// Names from peers as they are drawn. A file name is laid out left to right
// in an isolate of its own, so its extension (after the last ".") is always
// drawn at its end, whatever right-to-left letters it holds, and it cannot
// reorder the text around it. A device name is isolated with its own
// direction. Names reach the view without format characters (received names
// are cleaned, the lists drop them from older entries), so nothing inside a
// name can end its isolate early.

function file(name) {
    return name ? "\u2066" + name + "\u2069" : ""
}

function device(name) {
    return name ? "\u2068" + name + "\u2069" : ""
}
