import QtQuick

// The design's symbols, drawn as vector paths on a 24 × 24 grid so they take any colour and stay
// sharp at every scale. Unknown names draw nothing (never a placeholder square).
Canvas {
    id: icon

    property string name
    property color color: AppColors.textSecondary
    // Stroke width on the 24-unit grid: 2 regular, 2.4 semibold.
    property real weight: 2
    property real size: 16

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    // s: stroked path, f: filled path, k: stroked path cut out of the fill.
    readonly property var symbols: ({
        "arrow.triangle.branch": { s: "M7 21V4 M4 7l3-3 3 3 M7 15C7 10 17 11 17 5 M14 7l3-3 3 3" },
        "text.badge.plus": { s: "M3 6h11 M3 11h11 M3 16h7 M18 13v8 M14 17h8" },
        "globe.badge.chevron.backward": { s: "M12 3a9 9 0 1 0 0.01 0 M3 12h18 M12 3c3.5 3 3.5 15 0 18 M12 3c-3.5 3 -3.5 15 0 18" },
        "curlybraces.square": { s: "M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z M10 7c-2 0-2 1-2 2.5S7.5 12 6.5 12c1 0 1.5 .5 1.5 2.5S8 17 10 17 M14 7c2 0 2 1 2 2.5s.5 2.5 1.5 2.5c-1 0-1.5 .5-1.5 2.5S16 17 14 17" },
        "stop.fill": { f: "M6 6h12v12H6z" },
        "play.fill": { f: "M7 4l13 8-13 8z" },
        "checkmark.shield": { s: "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z M8.5 12l2.5 2.5 4.5-5" },
        "arrow.clockwise.circle": { s: "M12 3a9 9 0 1 0 0.01 0 M16.2 13a4.5 4.5 0 1 1-1-4.6 M15.5 5.8v3h-3" },
        "doc": { s: "M6 3h8l4 4v14H6z M14 3v4h4" },
        "folder": { s: "M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z" },
        "trash": { s: "M4 7h16 M9 7V4h6v3 M6 7l1 13h10l1-13 M10 11v6 M14 11v6" },
        "app.connected.to.app.below.fill": { f: "M8 2h8a2 2 0 0 1 2 2v5a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2z M8 15h8a2 2 0 0 1 2 2v3a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2v-3a2 2 0 0 1 2-2z", s: "M12 11v4" },
        "terminal": { s: "M4 4h16a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1z M7 9l3 3-3 3 M12 15h5" },
        "plus": { s: "M12 5v14 M5 12h14" },
        "square.and.arrow.down": { s: "M8 10H5v11h14V10h-3 M12 3v11 M8 10l4 4 4-4" },
        "slider.horizontal.3": { s: "M3 6h18 M3 12h18 M3 18h18", f: "M8 3.8a2.2 2.2 0 1 0 0.01 0z M15 9.8a2.2 2.2 0 1 0 0.01 0z M10 15.8a2.2 2.2 0 1 0 0.01 0z" },
        "line.3.horizontal.decrease.circle": { s: "M12 3a9 9 0 1 0 0.01 0 M7 9h10 M9 12.5h6 M11 16h2" },
        "link": { s: "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1.3 1.3 M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1.3-1.3" },
        "arrow.up.right.circle": { s: "M12 3a9 9 0 1 0 0.01 0 M9 15l6-6 M10 9h5v5" },
        "arrow.up.left.and.arrow.down.right": { s: "M4 4l6 6 M4 4h5 M4 4v5 M20 20l-6-6 M20 20h-5 M20 20v-5" },
        "checkmark.circle.fill": { f: "M12 2a10 10 0 1 0 0.01 0z", k: "M7.5 12.5l3 3 6-6.5" },
        "circle": { s: "M12 3a9 9 0 1 0 0.01 0" },
        "xmark": { s: "M6 6l12 12 M18 6L6 18" },
        "xmark.circle.fill": { f: "M12 2a10 10 0 1 0 0.01 0z", k: "M8.5 8.5l7 7 M15.5 8.5l-7 7" },
        "magnifyingglass": { s: "M10.5 4a6.5 6.5 0 1 0 0.01 0 M15.5 15.5L20 20" },
        "chevron.right": { s: "M9 5l7 7-7 7" },
        "exclamationmark.triangle": { s: "M12 3.5L2.5 20h19z M12 10v4.5 M12 17.5v0.01" },
        "doc.on.doc": { s: "M9 8h10v13H9z M5 16V3h10" },
        "list.bullet.rectangle": { s: "M4 4h16a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1z M8 9h9 M8 12.5h9 M8 16h6" },
        "pause.fill": { f: "M6 5h4v14H6z M14 5h4v14h-4z" },
        "square.and.arrow.up": { s: "M8 10H5v11h14V10h-3 M12 15V3 M8 7l4-4 4 4" },
        "wrench": { s: "M14.5 4.5a4.5 4.5 0 0 0 5 5.8L10 19.8a2 2 0 0 1-2.8-2.8l9.5-9.5a4.5 4.5 0 0 0-2.2-3z" }
    })

    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWeightChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const symbol = symbols[name]
        if (!symbol || width <= 0 || height <= 0)
            return
        ctx.scale(width / 24, height / 24)
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.lineWidth = weight
        ctx.strokeStyle = color
        ctx.fillStyle = color
        if (symbol.f) {
            ctx.beginPath()
            ctx.path = symbol.f
            ctx.fill()
        }
        if (symbol.s) {
            ctx.beginPath()
            ctx.path = symbol.s
            ctx.stroke()
        }
        if (symbol.k) {
            ctx.globalCompositeOperation = "destination-out"
            ctx.lineWidth = weight + 0.4
            ctx.beginPath()
            ctx.path = symbol.k
            ctx.stroke()
            ctx.globalCompositeOperation = "source-over"
        }
    }
}
