// Keeps a ListModel in step with a list of plain objects that each carry a
// unique key, so that a redraw updates rows in place instead of rebuilding
// them: delegates keep their state (timers, presses under way) and items
// keep their identity for as long as their key stays in the list.
.pragma library

function sync(rows, items, key) {
    var wanted = {}
    for (var i = 0; i < items.length; ++i)
        wanted[items[i][key]] = true
    for (var r = rows.count - 1; r >= 0; --r) {
        if (!wanted[rows.get(r)[key]])
            rows.remove(r)
    }
    for (var k = 0; k < items.length; ++k) {
        var found = -1
        for (var j = k; j < rows.count; ++j) {
            if (rows.get(j)[key] === items[k][key]) {
                found = j
                break
            }
        }
        if (found === -1) {
            rows.insert(k, items[k])
        } else {
            if (found !== k)
                rows.move(found, k, 1)
            rows.set(k, items[k])
        }
    }
}
