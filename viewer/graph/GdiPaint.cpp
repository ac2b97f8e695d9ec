/*
 * Paints rectangles, frames, lines and text on a QPainter so that right and bottom edges and line
 * end points are left out, and picks fonts by cell height. Colours arrive as COLORREF and pass
 * through ToQColor; helpers that change pen, font or clip wrap the change in save and restore, so
 * calls can be mixed in any order on one painter.
 */
#include "GdiPaint.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <cstdlib>
#include <vector>

namespace kivo::graph {

const char16_t* DefaultFontFace() { return u"IPAGothic"; }

// Starts with the asked height as pixel size and steps down one pixel while the metrics' height
// exceeds it: if a face at 16 px reports 19, then 15, 14 … are tried until one reports at most 16
// or px reaches 1. A height of 0 or below is treated as 1.
QFont MakeCellFont(const QString& face, int cellHeight) {
    QFont font(face);
    font.setStyleStrategy(QFont::PreferDefault);
    int px = cellHeight > 1 ? cellHeight : 1;
    font.setPixelSize(px);
    // The cell of a face is usually taller than its em; shrink until it fits the asked height.
    while (px > 1 && QFontMetrics(font).height() > cellHeight) {
        --px;
        font.setPixelSize(px);
    }
    return font;
}

// The height is the font's line cell, the same for every text, not the height of the glyphs.
QSize MeasureText(const QFont& font, const QString& text) {
    QFontMetrics fm(font);
    return QSize(fm.horizontalAdvance(text), fm.height());
}

void FillRect(QPainter& p, const RECT& r, COLORREF color) {
    if (r.right <= r.left || r.bottom <= r.top) return;
    p.fillRect(QRect(r.left, r.top, r.Width(), r.Height()), ToQColor(color));
}

// Four 1-pixel strips along the inside edges; a rectangle 1 pixel wide or high ends up filled
// completely.
void FrameRect(QPainter& p, const RECT& r, COLORREF color) {
    if (r.right <= r.left || r.bottom <= r.top) return;
    FillRect(p, {r.left, r.top, r.right, r.top + 1}, color);
    FillRect(p, {r.left, r.bottom - 1, r.right, r.bottom}, color);
    FillRect(p, {r.left, r.top, r.left + 1, r.bottom}, color);
    FillRect(p, {r.right - 1, r.top, r.right, r.bottom}, color);
}

void DrawLine(QPainter& p, int x1, int y1, int x2, int y2, COLORREF color, int width) {
    if (x1 == x2 && y1 == y2) return;
    // The +0.5 puts the ends of the stroke on pixel centres.
    if (width > 1) {
        QPen pen(ToQColor(color), width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        p.save();
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(x1 + 0.5, y1 + 0.5), QPointF(x2 + 0.5, y2 + 0.5));
        p.restore();
        return;
    }
    const QColor c = ToQColor(color);
    if (y1 == y2) {   // horizontal: x1 up to, not including, x2
        // From right to left the range shifts by one: (5,y) to (2,y) fills x 3..5, leaving out 2.
        const int l = x1 < x2 ? x1 : x2 + 1;
        const int r = x1 < x2 ? x2 - 1 : x1;
        p.fillRect(QRect(l, y1, r - l + 1, 1), c);
        return;
    }
    if (x1 == x2) {
        const int t = y1 < y2 ? y1 : y2 + 1;
        const int b = y1 < y2 ? y2 - 1 : y1;
        p.fillRect(QRect(x1, t, 1, b - t + 1), c);
        return;
    }
    std::vector<QPoint> pts;
    const int dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
    const int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    int err = dx + dy, x = x1, y = y1;
    // Each pixel is stored before stepping, so the loop ends before (x2, y2) is added.
    while (x != x2 || y != y2) {
        pts.emplace_back(x, y);
        const int e2 = 2 * err;
        if (e2 >= dy) { err += dy; x += sx; }
        if (e2 <= dx) { err += dx; y += sy; }
    }
    p.save();
    p.setPen(QPen(c, 0));
    p.drawPoints(pts.data(), int(pts.size()));
    p.restore();
}

void DrawPolyline(QPainter& p, std::span<const QPoint> points, COLORREF color, int width) {
    for (size_t i = 1; i < points.size(); ++i)
        DrawLine(p, points[i - 1].x(), points[i - 1].y(), points[i].x(), points[i].y(), color, width);
}

void DrawText(QPainter& p, const QFont& font, COLORREF color, const QString& text, const RECT& r, UINT flags) {
    // A rectangle of zero or negative width draws nothing unless clipping is off.
    if (r.right <= r.left && !(flags & DT_NOCLIP)) return;
    p.save();
    p.setFont(font);
    p.setPen(ToQColor(color));
    const QRect qr(r.left, r.top, r.Width(), r.Height());
    if (!(flags & DT_NOCLIP)) p.setClipRect(qr, Qt::IntersectClip);
    int align = (flags & DT_RIGHT) ? Qt::AlignRight : (flags & DT_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft;
    QString shown = text;
    // Wrapped text is always top-aligned; the ellipsis and vertical flags are not looked at in
    // this branch.
    if (flags & DT_WORDBREAK) {
        align |= Qt::AlignTop | Qt::TextWrapAnywhere;
    } else {
        if (flags & DT_END_ELLIPSIS)
            shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, r.Width());
        if (flags & DT_SINGLELINE)
            align |= (flags & DT_BOTTOM) ? Qt::AlignBottom : (flags & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
        else
            align |= Qt::AlignTop;
        // Clipping comes from the clip rectangle set above, so Qt's own clipping of the layout is
        // turned off.
        align |= Qt::TextSingleLine | Qt::TextDontClip;
    }
    p.drawText(qr, align, shown);
    p.restore();
}

}  // namespace kivo::graph
