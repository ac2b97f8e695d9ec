/*
 * Draws a bar graph, its axis labels and its band labels into an off-screen QImage, and copies
 * that image to a widget when it is painted. CEVImage owns the image, the text style and the
 * tooltip counters. Each of its Draw methods checks that the image exists and that the config
 * pointer is non-null, opens a QPainter on the image and passes it, with the style and state, to a
 * free function. Initialize, through SetMemDC, must succeed first, because every drawing method
 * refuses a null image; Update then copies the clipped part. Tooltip ids use separate ranges:
 * histogram bars from 1, power-state bands from 101 and power-plan bands from 201.
 */
#include "EVImage.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "GdiPaint.h"
#include "kivo/TraceLog.h"

namespace kivo::graph {
namespace {

constexpr COLORREF kBtnFace = 0xF0F0F0;
constexpr COLORREF kBlack = 0x000000;
constexpr int kWorkFontHeight = 18;

// Rounds halves toward positive infinity, so 2.5 gives 3 and -2.5 gives -2; label values, tooltip
// values and scaled font heights all use it.
double RoundHalfUp(double v) { return std::floor(v + 0.5); }

// "%.f" prints no decimals; rounding first keeps the printed value in step with RoundHalfUp rather
// than with printf's own rounding.
QString Num(double v) { return QString::asprintf("%.f", RoundHalfUp(v)); }

// Logs and returns true when n exceeds kMaxLogBars; both label drawers that call it then return
// ERROR_INVALID_PARAMETER.
bool TooMany(size_t n) {
    if (n > kMaxLogBars) {
        KIVO_TRACE(0, u"Invalid data count. uGraphCount: %d.", int(n));
        return true;
    }
    return false;
}

// Moves each channel by s toward black or white. A channel that would go below 0 or above 255
// keeps its current value instead of being clamped, so darkening 10 by 14 leaves 10.
COLORREF Shade(COLORREF c, DWORD s, bool darken) {
    auto one = [&](DWORD v) -> DWORD {
        if (darken) return v < s ? v : v - s;
        return v + s >= 256 ? v : v + s;
    };
    return RGB(BYTE(one(GetRValue(c))), BYTE(one(GetGValue(c))), BYTE(one(GetBValue(c))));
}

}  // namespace

// Scales the pixel height by the screen's DPI factor, so 18 at a factor of 1.5 gives 27.
QFont EVImageStyle::WorkFont(int height) const {
    return MakeCellFont(fontFace, int(RoundHalfUp(height * dpiScale)));
}

// Rounds up to the next multiple of 5 in the second significant digit, always strictly above x.
// For 1234, d = 100 and m = 12.34, which gives 1500; 1500 itself gives 2000. Zero, negative values
// and NaN are returned unchanged.
double RoundUpScale(double x) {
    if (!(x > 0)) return x;
    const double d = std::pow(10.0, std::floor(std::log10(x) + 1) - 2);
    const double m = x / d;
    return (std::floor(std::floor(m) / 5) * 5 + 5) * d;
}

// Any kind other than weekly, monthly or yearly uses the daily maximum.
double ConfiguredMaximum(const GRAPH_CONFIG& cfg, int kind) {
    switch (kind) {
    case PERIOD_WEEKLY: return cfg.dMaxWhWeekly;
    case PERIOD_MONTHLY: return cfg.dMaxWhMonthly;
    case PERIOD_YEARLY: return cfg.dMaxWhYearly;
    default: return cfg.dMaxWhDaily;
    }
}

// The axis top is the largest stacked bar (dValue plus dKivoValue) rounded up by RoundUpScale,
// then raised to the configured maximum for the kind; with no bars, it is the configured maximum
// alone.
double ScaleMaximum(std::span<const LOGBAR> bars, const GRAPH_CONFIG& cfg, int kind) {
    double x = 0;
    bool any = false;
    for (const LOGBAR& b : bars) {
        const double sum = b.dValue + b.dKivoValue;
        if (!any || sum > x) x = sum;   // the first of equal maxima
        any = true;
    }
    x = RoundUpScale(x);
    const double cfgMax = ConfiguredMaximum(cfg, kind);
    return x > cfgMax ? x : cfgMax;
}

// Picks 1, 2 or 5 tenths of the power of ten at or below S, then truncates to one decimal. S =
// 1500 gives a = 1000, q = 1.5 and a step of 200; S = 100 gives 10. S = 0.5 gives 0.05, which
// truncates to 0, so no grid lines and no vertical labels are drawn.
double GridStep(double S) {
    if (!(S > 0)) return 0;
    const double a = std::pow(10.0, std::floor(std::log10(S) + 1) - 1);
    if (!(a > 0)) return 0;
    double r;
    const double q = S / a;
    if (q <= 1) r = a / 10;
    else if (q <= 2) r = 2 * a / 10;
    else if (q <= 5) r = 5 * a / 10;
    else r = a;
    return std::floor(10 * r) / 10;
}

// Format 1 gives two lines, the value2 line above the value1 line; any other format shows value1
// only. Both values are rounded half up first.
std::u16string BarToolTipText(int tipFormat, double value1, double value2) {
    const QString s = tipFormat == 1
        ? QString::asprintf("KIVO削減電力量: %.0f Wh\r\n消費電力量:       %.0f Wh", RoundHalfUp(value2), RoundHalfUp(value1))
        : QString::asprintf("消費電力量:%.0fWh", RoundHalfUp(value1));
    return s.toStdU16String();
}

// Shades columns outward from a split point at split percent of the width, one step per column,
// and both sides start from the base colour. The step spreads the brightest channel M over the
// longer side: w = 20 and split 35 give P = 65 and span = 13, and M = 240 with strength 80 gives
// 240 / 13 * 80 / 100 = 14.
DWORD DrawHorizontalGradation(QPainter& p, const RECT& rect, COLORREF color, UINT split, UINT strength, bool darken) {
    if (split > 100) split = 100;
    if (strength > 100) strength = 100;
    if (rect.Width() <= 0) return ERROR_INVALID_PARAMETER;
    const DWORD w = DWORD(rect.Width());
    // P is the longer side's percentage, so the step is sized for the side with more columns.
    const DWORD P = split <= 50 ? 100 - split : split;
    const DWORD M = std::max({DWORD(GetRValue(color)), DWORD(GetGValue(color)), DWORD(GetBValue(color))});
    // A bar too narrow to shade (w·P/100 = 0) keeps its colour in every column.
    const DWORD span = w * P / 100;
    const DWORD step = span == 0 ? 0 : M / span * strength / 100;
    const LONG xs = rect.left + LONG(split * w / 100);

    COLORREF c = color;
    for (LONG x = xs; x >= rect.left; --x) {
        if (x != xs) c = Shade(c, step, darken);
        DrawLine(p, x, rect.top, x, rect.bottom, c);
    }
    c = color;
    for (LONG x = xs + 1; x <= rect.right; ++x) {
        if (x != xs + 1) c = Shade(c, step, darken);
        DrawLine(p, x, rect.top, x, rect.bottom, c);
    }
    return ERROR_SUCCESS;
}

// Removes the previous bar tooltips, fills the background, draws the grid, then draws one bar per
// LOGBAR. Bar edges come from the integer division W*j/nb, so the bars tile the rect without gaps:
// W = 100 with 3 bars gives edges 0, 33, 66 and 100.
DWORD DrawHistogram(QPainter& p, const RECT& rect, const GRAPH_CONFIG& cfg, std::span<const LOGBAR> bars, int kind,
                    int tipFormat, EVImageState& state, IToolTipCtrl* tips) {
    KIVO_ENTER(1);
    if (bars.size() > kMaxLogBars) {
        KIVO_TRACE(0, u"Invalid data count. uBarCount: %d.", int(bars.size()));
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    if (tips) {
        // Ids 1..nBarTipCount are the ones the previous call added; without a tooltip control, the
        // count is kept for a later call.
        for (UINT id = state.nBarTipCount; id >= 1; --id) tips->DelTool(id);
        state.nBarTipCount = 0;
    }
    const LONG H = rect.Height(), W = rect.Width();
    double S = ScaleMaximum(bars, cfg, kind);
    // A zero bar total with a zero configured maximum gives S = 0, and using 100 keeps every
    // division by S below finite.
    if (S == 0) S = 100;
    FillRect(p, rect, cfg.dwBgColor);

    const double T = GridStep(S);
    const int n = T > 0 ? int(std::floor(S / T)) : 0;
    for (int i = 1; i <= n; ++i) {
        // When there are 7 or more lines, only the even ones are drawn: S = 1500 and T = 200 give
        // n = 7, with lines at 400, 800 and 1200.
        if (n < 7 || i % 2 == 0) {
            const LONG y = rect.bottom - LONG(std::floor(T * i / S * H));
            DrawLine(p, rect.left, y, rect.right, y, cfg.dwGridColor);
        }
    }

    const LONG nb = LONG(bars.size());
    for (LONG j = 0; j < nb; ++j) {
        const LOGBAR& b = bars[size_t(j)];
        // A bar with a zero or negative total gets neither a rect nor a tooltip, so tooltip ids
        // run consecutively over the drawn bars only.
        if (!(b.dValue + b.dKivoValue > 0)) continue;
        LONG h1 = LONG(std::floor(b.dValue / S * H));
        if (h1 < 2) h1 += 2;   // every non-zero bar stays visible
        // The upper part's height is computed apart from h1, so the minimum-height bump does not
        // raise it.
        const LONG h2 = LONG(std::floor(H * b.dKivoValue / S));
        const RECT bar{rect.left + W * j / nb, rect.bottom - h1, rect.left + W * (j + 1) / nb, rect.bottom};
        // Style 2 draws the lower part and the upper part stacked on it as gradients, each inset
        // one pixel per side; the other style fills only the lower part and frames it when a frame
        // colour is set.
        if (cfg.dwBarStyle == 2) {
            const RECT lower{bar.left + 1, bar.top, bar.right - 1, bar.bottom};
            DrawHorizontalGradation(p, lower, cfg.dwFgColor, 35, 80, true);
            const RECT upper{lower.left, lower.top - h2, lower.right, lower.top};
            DrawHorizontalGradation(p, upper, cfg.dwKivoFgColor, 35, 80, true);
        } else {
            FillRect(p, bar, cfg.dwFgColor);
            if (state.brush) FrameRect(p, bar, *state.brush);
        }
        if (tips) {
            // The tooltip area spans both stacked parts, from the top of the upper part down to
            // the axis.
            const RECT tipRect{bar.left, bar.top - h2, bar.right, bar.bottom};
            tips->AddTool(++state.nBarTipCount, tipRect, BarToolTipText(tipFormat, b.dValue, b.dKivoValue));
        }
    }
    if (state.brush) FrameRect(p, rect, *state.brush);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// Doubles the stride until labels that many slots apart leave at least kLabelGap between them,
// stopping at 64; a pitch of 10 with extent plus gap of 35 goes 1, 2, 4.
int LabelStride(double pitch, int extent) {
    int stride = 1;
    while (stride < 64 && pitch * stride < extent + kLabelGap) stride *= 2;
    return stride;
}

// Places one label for every stride-th grid value from 0 to n·T, each vertically centred on its
// grid line. The cell spans the full width, and the ink box is right-aligned 4 pixels from the
// edge, with its width cut to fit. There is no fallback for S = 0 here, so that case yields no
// labels.
std::vector<LabelBox> VLabelLayout(const RECT& rect, const GRAPH_CONFIG& cfg, std::span<const LOGBAR> bars, int kind,
                                   const QFont& font) {
    std::vector<LabelBox> out;
    const LONG H = rect.Height();
    const double S = ScaleMaximum(bars, cfg, kind);
    const double T = GridStep(S);
    if (!(S > 0) || !(T > 0)) return out;
    const int n = int(std::floor(S / T));
    const LONG cy = MeasureText(font, Num(S)).height();
    // The pitch is the pixel distance between grid lines, H·T/S.
    const int stride = LabelStride(H * T / S, cy);
    for (int i = 0; i <= n; i += stride) {
        const LONG y = rect.bottom - cy / 2 - LONG(std::floor(H * (i * T / S)));
        const QString text = Num(i * T);
        const LONG w = std::min<LONG>(MeasureText(font, text).width(), rect.right - 4 - rect.left);
        out.push_back({{rect.left, y, rect.right - 4, y + cy}, {rect.right - 4 - w, y, rect.right - 4, y + cy}, text});
    }
    return out;
}

// The stride comes from the widest label, so labels spaced that far apart cannot overlap; labels
// are taken from bar 0, then from every stride-th bar.
std::vector<LabelBox> HLabelLayout(const RECT& rect, std::span<const LOGBAR> bars, int kind, const QFont& font) {
    std::vector<LabelBox> out;
    const LONG W = rect.Width(), n = LONG(bars.size());
    if (n == 0) return out;
    int widest = 0;
    for (const LOGBAR& b : bars) widest = std::max(widest, MeasureText(font, ToQString(b.szText)).width());
    const int stride = LabelStride(double(W) / n, widest);
    for (LONG i = 0; i < n; i += stride) {
        const QString text = ToQString(bars[size_t(i)].szText);
        const RECT r{rect.left + W * i / n, rect.top, rect.left + W * (i + 1) / n, rect.bottom};
        const LONG w = MeasureText(font, text).width();
        // Hour labels sit centred on the hour boundary, the bar's left edge; others under their bar's middle.
        const LONG left = kind == PERIOD_DAILY ? r.left - w / 2 : (r.left + r.right - w) / 2;
        const RECT ink{left, r.top, left + w, r.bottom};
        // the cell holds the whole text (a label may be wider than its bar)
        const RECT cell = kind == PERIOD_DAILY ? RECT{ink.left, r.top, ink.right + 2, r.bottom}
                                               : RECT{ink.left - 2, r.top, ink.right + 2, r.bottom};
        out.push_back({cell, ink, text});
    }
    return out;
}

DWORD DrawVLabel(QPainter& p, const RECT& rect, const GRAPH_CONFIG& cfg, std::span<const LOGBAR> bars, int kind,
                 const EVImageStyle& style) {
    KIVO_ENTER(1);
    const QFont font = style.WorkFont(kWorkFontHeight);
    // Each label is drawn right-aligned in its full-width cell, with an ellipsis when it still
    // does not fit.
    for (const LabelBox& l : VLabelLayout(rect, cfg, bars, kind, font))
        DrawText(p, font, cfg.dwLabelColor, l.text, l.cell, DT_RIGHT | DT_END_ELLIPSIS);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

DWORD DrawHLabel(QPainter& p, const RECT& rect, const GRAPH_CONFIG& cfg, std::span<const LOGBAR> bars, int kind,
                 const EVImageStyle& style) {
    KIVO_ENTER(1);
    if (bars.empty() || TooMany(bars.size())) KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    const QFont font = style.WorkFont(kWorkFontHeight);
    // A daily cell starts at the ink's left edge, so bottom-left drawing keeps the label centred
    // on the hour boundary; other kinds are centred in a cell padded on both sides.
    const UINT flags = kind == PERIOD_DAILY ? DT_BOTTOM : DT_CENTER | DT_BOTTOM;
    for (const LabelBox& l : HLabelLayout(rect, bars, kind, font))
        DrawText(p, font, cfg.dwLabelColor, l.text, l.cell, flags);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// Deletes this type's band tooltips, from the current counter down to the range base, exclusive,
// and leaves the counter at that base: 200 for power plan, 100 for power state. Any other type
// does nothing.
void DelToolTipDaily(int type, EVImageState& state, IToolTipCtrl* tips) {
    KIVO_ENTER(1);
    if (tips) {
        if (type == BAND_POWERPLAN) {
            for (; state.m_nPrevPPTipNum > 200; --state.m_nPrevPPTipNum) tips->DelTool(state.m_nPrevPPTipNum);
        } else if (type == BAND_POWERSTATE) {
            for (; state.m_nPrevPSTipNum > 100; --state.m_nPrevPSTipNum) tips->DelTool(state.m_nPrevPSTipNum);
        }
    }
    KIVO_EXIT_VOID(1);
}

// Draws a row of coloured bands, merging consecutive bars with the same text into one band, and
// gives each band one tooltip id in its type's range. For texts A, A and B on a power-plan row, A
// spans two cells with id 201 and B gets id 202.
DWORD DrawCombineLabel(QPainter& p, const RECT& rect, const GRAPH_CONFIG& cfg, std::span<const LOGBAR> bars, int type,
                       const EVImageStyle& style, EVImageState& state, IToolTipCtrl* tips) {
    KIVO_ENTER(1);
    if (bars.empty() || TooMany(bars.size())) KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    if (type != BAND_POWERPLAN && type != BAND_POWERSTATE) KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    const bool plan = type == BAND_POWERPLAN;
    if (plan)
        KIVO_TRACE(0, u"Delete \"POWERPLAN_DATA\". m_nPrevPPTipNum=%u.", state.m_nPrevPPTipNum);
    else
        KIVO_TRACE(0, u"Delete \"POWERSTATE_DATA\". m_nPrevPSTipNum=%u.", state.m_nPrevPSTipNum);
    DelToolTipDaily(type, state, tips);
    UINT& counter = plan ? state.m_nPrevPPTipNum : state.m_nPrevPSTipNum;

    const QFont font = style.WorkFont(kWorkFontHeight);
    const LONG W = rect.Width(), n = LONG(bars.size());
    RECT band = rect;
    for (LONG i = 0; i < n; ++i) {
        const LOGBAR& b = bars[size_t(i)];
        const bool newBand = i == 0 || std::u16string_view(b.szText) != std::u16string_view(bars[size_t(i - 1)].szText);
        // band.left moves only when the text changes, so each fill repaints the band from its
        // start through the current cell, and the label is redrawn centred on the wider band.
        if (i > 0 && newBand) band.left = rect.left + W * i / n;
        band.right = rect.left + W * (i + 1) / n;
        FillRect(p, band, b.dwFgColor);
        // Sets the frame colour that DrawHistogram later uses for its bar and outer frames.
        state.brush = kBlack;
        // A black line at the band's left edge separates it from the previous band.
        DrawLine(p, band.left, band.top, band.left, band.bottom, kBlack);

        const QString text = ToQString(b.szText);
        RECT tr{band.left + 4, band.top + 4, band.right - 4, band.bottom - 4};
        const QSize ts = MeasureText(font, text);
        // Text that fits on one line is centred; text that does not fit wraps at word breaks.
        const UINT flags = ts.width() < tr.Width() ? (DT_CENTER | DT_VCENTER) : (DT_WORDBREAK | DT_VCENTER);
        // Trims d from the top and the bottom to centre the text's height; a 40-pixel rect with
        // 16-pixel text gives d = 12.
        const LONG d = (tr.Height() - ts.height()) / 2;
        tr.top += d;
        tr.bottom -= d;
        DrawText(p, font, b.dwLabelColor, text, tr, flags);

        if (tips) {
            // A cell that continues the band widens its tooltip instead of adding one.
            if (newBand) ++counter;
            tips->AddTool(counter, band, std::u16string(b.szText));
        }
    }
    if (plan)
        KIVO_TRACE(0, u"Add \"POWERPLAN_DATA\". m_nPrevPPTipNum=%u.", state.m_nPrevPPTipNum);
    else
        KIVO_TRACE(0, u"Add \"POWERSTATE_DATA\". m_nPrevPSTipNum=%u.", state.m_nPrevPSTipNum);

    const QPoint outline[] = {{rect.left, rect.bottom}, {rect.left, rect.top}, {rect.right - 1, rect.top},
                              {rect.right - 1, rect.bottom}, {rect.left, rect.bottom}};
    DrawPolyline(p, outline, kBlack);
    KIVO_RETURN(1, ERROR_SUCCESS);
}

// ---- CEVImage -------------------------------------------------------------------------------------------

CEVImage::CEVImage(QWidget* pWnd) {
    // Without a widget nothing is set up and the image stays null, so every later draw returns
    // ERROR_INVALID_PARAMETER.
    if (!pWnd) {
        KIVO_NULL_ARG(0, u"pWnd");
        return;
    }
    if (Initialize(pWnd) == ERROR_SUCCESS) {
        // These bases match the floors in DelToolTipDaily, so the first band tooltips get ids 201
        // and 101.
        m_state.m_nPrevPPTipNum = 200;
        m_state.m_nPrevPSTipNum = 100;
    }
}

DWORD CEVImage::Initialize(QWidget* pWnd) {
    KIVO_ENTER(1);
    if (!pWnd) {
        KIVO_NULL_ARG(0, u"pWnd");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    m_style.fontFace = ToQString(DefaultFontFace());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        m_style.dpiScale = screen->logicalDotsPerInchY() / 96.0;
    KIVO_TRACE(0, u"m_strFontName:%s", m_style.fontFace.toStdU16String().c_str());
    const RECT rc{0, 0, pWnd->width(), pWnd->height()};
    KIVO_RETURN(1, SetMemDC(rc, FromQColor(pWnd->palette().color(pWnd->backgroundRole()))));
}

// A zero or negative size is refused. The new image replaces the old one only after allocation
// succeeds, so on failure the old image and m_rcClient remain.
DWORD CEVImage::SetMemDC(const RECT& rect, COLORREF bg) {
    if (rect.Width() <= 0 || rect.Height() <= 0) return ERROR_INVALID_PARAMETER;
    if (m_style.fontFace.isEmpty()) m_style.fontFace = ToQString(DefaultFontFace());
    QImage image(rect.Width(), rect.Height(), QImage::Format_RGB32);
    if (image.isNull()) return ERROR_NOT_ENOUGH_MEMORY;
    m_image = std::move(image);
    m_rcClient = rect;
    m_image.fill(ToQColor(bg));
    return ERROR_SUCCESS;
}

DWORD CEVImage::FillBgColor(const RECT& rect, const COLORREF* pColor, const COLORREF* pDCBg) {
    if (m_image.isNull()) {
        KIVO_NULL_ARG(0, u"m_pMemDC");
        return ERROR_INVALID_PARAMETER;
    }
    QPainter p(&m_image);
    // Colour priority: pColor, then pDCBg, then a fixed button-face grey.
    FillRect(p, rect, pColor ? *pColor : pDCBg ? *pDCBg : kBtnFace);
    return ERROR_SUCCESS;
}

// Returns from the enclosing method when the image or config is null; otherwise it declares
// painter p on the image, which lives until that method returns.
#define KIVO_IMAGE_CHECK(cfg)                                 \
    if (m_image.isNull()) {                                  \
        KIVO_NULL_ARG(0, u"m_pMemDC");                       \
        return ERROR_INVALID_PARAMETER;                      \
    }                                                        \
    if (!(cfg)) {                                            \
        KIVO_NULL_ARG(0, u"pGraphConfig");                   \
        return ERROR_INVALID_PARAMETER;                      \
    }                                                        \
    QPainter p(&m_image)

DWORD CEVImage::DrawHistogram(const RECT& rect, const GRAPH_CONFIG* cfg, std::span<const LOGBAR> bars, int kind,
                              int tipFormat, IToolTipCtrl* tips) {
    KIVO_IMAGE_CHECK(cfg);
    return graph::DrawHistogram(p, rect, *cfg, bars, kind, tipFormat, m_state, tips);
}

DWORD CEVImage::DrawVLabel(const RECT& rect, const GRAPH_CONFIG* cfg, std::span<const LOGBAR> bars, int kind) {
    KIVO_IMAGE_CHECK(cfg);
    return graph::DrawVLabel(p, rect, *cfg, bars, kind, m_style);
}

DWORD CEVImage::DrawHLabel(const RECT& rect, const GRAPH_CONFIG* cfg, std::span<const LOGBAR> bars, int kind) {
    KIVO_IMAGE_CHECK(cfg);
    return graph::DrawHLabel(p, rect, *cfg, bars, kind, m_style);
}

DWORD CEVImage::DrawCombineLabel(const RECT& rect, const GRAPH_CONFIG* cfg, std::span<const LOGBAR> bars, int type,
                                 IToolTipCtrl* tips) {
    KIVO_IMAGE_CHECK(cfg);
    return graph::DrawCombineLabel(p, rect, *cfg, bars, type, m_style, m_state, tips);
}

void CEVImage::DelToolTipDaily(int type, IToolTipCtrl* tips) { graph::DelToolTipDaily(type, m_state, tips); }

DWORD CEVImage::Update(QPainter& p, const QRect& clip) const {
    if (m_image.isNull()) {
        KIVO_NULL_ARG(0, u"m_pMemDC");
        return ERROR_INVALID_PARAMETER;
    }
    // Copies only the part of clip inside the image, to the same position in p; an empty overlap
    // draws nothing but still succeeds.
    const QRect box = clip.intersected(m_image.rect());
    if (!box.isEmpty()) p.drawImage(box.topLeft(), m_image, box);
    return ERROR_SUCCESS;
}

}  // namespace kivo::graph
