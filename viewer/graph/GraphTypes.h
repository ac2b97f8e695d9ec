// Records shared by the log view and the graph components: colours, rectangles, the histogram's bar
// record (LOGBAR) and its configuration (GRAPH_CONFIG), the realtime plot's axis and point records.
#pragma once

#include <cstddef>

#include "kivo/platform/types.h"

// 0x00BBGGRR, as stored in the registry.
typedef DWORD COLORREF;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
    return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return BYTE(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return BYTE((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return BYTE((c >> 16) & 0xFF); }

// A rectangle whose right and bottom edges lie outside it (right − left pixels wide).
struct RECT {
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;

    LONG Width() const { return right - left; }
    LONG Height() const { return bottom - top; }
    bool operator==(const RECT&) const = default;
};

// One bar or band cell of the histogram.
struct LOGBAR {
    double dValue = 0.0;          // value bars: energy consumed, Wh (lower part)
    double dKivoValue = 0.0;      // value bars: energy saved in the KIVO plans, Wh (stacked on top)
    COLORREF dwFgColor = 0;       // band fill
    COLORREF dwBgColor = 0;       // second colour from the colour tables (carried, not drawn)
    COLORREF dwLabelColor = 0;    // band text
    WCHAR szText[260] = {};       // category label, or the plan or state text of a band
};

// Configuration of one histogram or band. Construction values as listed; the log view sets the rest.
struct GRAPH_CONFIG {
    COLORREF dwFgColor = RGB(250, 150, 0);        // lower bars; band default fill
    COLORREF dwKivoFgColor = RGB(158, 239, 59);   // stacked KIVO bars
    COLORREF dwBgColor = 0x000000;                // background
    DWORD dwBarStyle = 0;                         // 2 shaded, other values flat
    COLORREF dwGridColor = 0x000000;
    double dMaxWhDaily = 100.0;                   // smallest top of the scale per period kind
    double dMaxWhWeekly = 1200.0;
    double dMaxWhMonthly = 1200.0;
    double dMaxWhYearly = 24000.0;
    COLORREF dwLabelColor = 0x000000;
};

// Period kinds of the log view.
enum : int { PERIOD_DAILY = 1, PERIOD_WEEKLY = 2, PERIOD_MONTHLY = 3, PERIOD_YEARLY = 4 };

// The most bars one histogram draw accepts (48 half hours).
constexpr size_t kMaxLogBars = 48;

// One axis of the realtime plot.
struct AXIS {
    double dMinRange = 0.0;
    double dMaxRange = 0.0;
    double dScale = 0.0;
    int nNum = 0;
};

// One sample of the realtime plot. A value below the axis minimum (−1.0 while measuring is off) is not
// drawn and breaks the line; crColor is the colour of the line up to this point.
struct RTPOINT {
    double dValue = 0.0;
    COLORREF crColor = 0;
};
