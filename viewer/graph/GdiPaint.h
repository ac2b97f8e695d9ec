// Painting with the pixel rules of the system's original graphics layer, on a QPainter: rectangles fill
// without their right and bottom edges, lines leave out their end point, text is laid out by the DrawText
// flags. Every graph component paints through these helpers so their pixels agree.
#pragma once

#include <QColor>
#include <QFont>
#include <QPoint>
#include <QSize>
#include <QString>
#include <span>
#include <string>

#include "GraphTypes.h"

class QPainter;

namespace kivo::graph {

// DrawText layout flags (the subset the graphs use).
enum : UINT {
    DT_LEFT = 0x0000,
    DT_CENTER = 0x0001,
    DT_RIGHT = 0x0002,
    DT_VCENTER = 0x0004,
    DT_BOTTOM = 0x0008,
    DT_WORDBREAK = 0x0010,
    DT_SINGLELINE = 0x0020,
    DT_NOCLIP = 0x0100,
    DT_END_ELLIPSIS = 0x8000,
};

// The stock face of the viewer's Japanese text (a CJK font the package depends on).
const char16_t* DefaultFontFace();

inline QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
inline COLORREF FromQColor(QColor c) { return RGB(BYTE(c.red()), BYTE(c.green()), BYTE(c.blue())); }
inline QString ToQString(const char16_t* s) { return QString::fromUtf16(s); }

// A font whose cell (ascent + descent) is at most cellHeight pixels, as a positive LOGFONT height asks.
QFont MakeCellFont(const QString& face, int cellHeight);
// Width and cell height of one line of text (GetTextExtentPoint32).
QSize MeasureText(const QFont& font, const QString& text);

// Fills left..right−1 × top..bottom−1. An empty or inverted rectangle paints nothing.
void FillRect(QPainter& p, const RECT& r, COLORREF color);
// A 1-pixel border just inside the rectangle (FrameRect).
void FrameRect(QPainter& p, const RECT& r, COLORREF color);
// A line from (x1, y1) towards (x2, y2), the end point left out. Width 1 is exact (Bresenham);
// wider pens are stroked by Qt with flat caps.
void DrawLine(QPainter& p, int x1, int y1, int x2, int y2, COLORREF color, int width = 1);
// Consecutive segments, each without its end point (so the last point of the run stays unpainted).
void DrawPolyline(QPainter& p, std::span<const QPoint> points, COLORREF color, int width = 1);
// One text laid out in r by DT_* flags. Vertical centring and bottom alignment take effect only with
// DT_SINGLELINE; without DT_NOCLIP the text is clipped to r.
void DrawText(QPainter& p, const QFont& font, COLORREF color, const QString& text, const RECT& r, UINT flags);

}  // namespace kivo::graph
