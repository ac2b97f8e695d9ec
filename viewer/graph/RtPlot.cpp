/*
 * Sizes, lays out, scrolls and paints the realtime watt plot. Pure helpers shrink the window so
 * grid rows and sample slots fall on whole pixels, lay out a virtual area covering the whole watt
 * range, and clamp scroll requests. Three registry readers fill one RtPlotSettings: the
 * constructor reads the pen width, and Create reads the rest, copies it into style and axes, cuts
 * the window, computes the layout and syncs the scroll bar. Painting renders the whole virtual
 * area off-screen and copies the band that scrollOffset selects. The scroll bar, wheel and
 * OnVScroll all move that one offset, with m_bSyncing keeping the bar's own signal from echoing
 * back.
 */
#include "RtPlot.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "GdiPaint.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"

namespace kivo::graph {
namespace {

constexpr LPCWSTR kKeyDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";
constexpr LPCWSTR kKeyMonitorAnalyze = u"Software\\QEV\\KIVOViewer\\MonitorAnalyze";
constexpr COLORREF kBlack = 0x000000;
constexpr int kDefaultXAxisIntervals = 60;
constexpr double kDefaultMaxWatt = 200;

void TraceRgb(const char16_t* fmt, COLORREF c) {
    KIVO_TRACE(0, fmt, unsigned(GetRValue(c)), unsigned(GetGValue(c)), unsigned(GetBValue(c)));
}

}  // namespace

// ---- arithmetic -------------------------------------------------------------------------------------

int CalcCutHeightY(int height, double maxRange, int visibleMaxWatt, int yNum) {
    // With height 400, maxRange 200, visibleMaxWatt 65 and yNum 20: rows 1300, gcd 100, rows/g 13,
    // so 400 mod 13 = 10 pixels are cut. The guard avoids a modulo by zero when rows is 0.
    const long long range = (long long)std::floor(maxRange);
    const long long rows = (long long)visibleMaxWatt * yNum;
    const long long g = std::gcd(range, rows);
    if (g == 0 || rows / g == 0) return 0;
    return int(height % (rows / g));
}

// With width 705, labelWidth 40 and xNum 60: rest 665, and 665 mod 60 = 5 pixels are cut.
int CalcCutWidthX(int width, int labelWidth, int xNum) {
    if (xNum <= 0) return 0;
    const int rest = width - labelWidth;
    return rest > 0 ? rest % xNum : 0;
}

RtPlotLayout ComputeLayout(const RECT& visible, double maxRange, int visibleMaxWatt, int labelWidth) {
    RtPlotLayout l;
    l.visible = visible;
    l.labelWidth = labelWidth;
    l.virtualRect = visible;
    const long long range = (long long)std::floor(maxRange);
    // The virtual height is the visible height scaled by range/visibleMaxWatt, plus 20 for the two
    // margins of 10. With visible height 390, range 200 and 65: 390·200/65 = 1200, and bottom
    // 1220. The plot then spans 1200 pixels, so dScale is 6 pixels per watt.
    l.virtualRect.bottom = visible.top + LONG((long long)visible.Height() * range / visibleMaxWatt) + 20;
    l.plot = {l.virtualRect.left + labelWidth, l.virtualRect.top + 10, l.virtualRect.right, l.virtualRect.bottom - 10};
    l.dScale = l.plot.Height() / maxRange;
    l.scrollEnabled = maxRange > visibleMaxWatt;
    // Using the example above, scrollMax is 1220 − 390 = 830.
    l.scrollMax = l.scrollEnabled ? std::max(0, int(l.virtualRect.Height() - visible.Height())) : 0;
    l.scrollPage = visible.Height();
    return l;
}

int CenteringOffset(const RtPlotLayout& l, double value) {
    // This is the virtual y that would put the value mid-band. It is clamped first to the lowest
    // band, then to the top, so the top wins when the virtual area is shorter than the client.
    // With value 100, plot.bottom 1210 and scale 6: 1210 − 600 − 195 = 415, which stays 415,
    // giving offset 1220 − 415 = 805 (scroll position 415).
    LONG y = l.plot.bottom - LONG(std::floor(value * l.dScale)) - l.visible.Height() / 2;
    y = std::min(y, l.virtualRect.bottom - l.visible.Height());
    y = std::max(y, l.virtualRect.top);
    return l.virtualRect.bottom - y;
}

int ScrollPosition(const RtPlotLayout& l, ScrollCode code, int pos, int trackPos) {
    const int maxPos = l.scrollMax;
    int p = pos;
    switch (code) {
    case ScrollCode::LineUp: p = pos - 10; break;
    case ScrollCode::LineDown: p = pos + 10; break;
    case ScrollCode::PageUp: p = pos - l.visible.Height(); break;
    case ScrollCode::PageDown: p = pos + l.visible.Height(); break;
    case ScrollCode::ThumbPosition:
    case ScrollCode::ThumbTrack: p = trackPos; break;
    case ScrollCode::Other: break;
    }
    // Other keeps pos but is still clamped, so a stale position past scrollMax is pulled back.
    return std::clamp(p, 0, maxPos);
}

std::vector<GridRow> GridRows(const RECT& plot, double maxRange, int yNum, int numFreq) {
    std::vector<GridRow> rows;
    if (yNum <= 0) return rows;
    const int height = plot.Height();
    // Integer division leaves any leftover height above the last row. In that case no row reaches
    // the top edge and frameLine stays false.
    const int row = height / yNum;
    if (row <= 0) return rows;
    const int labelStep = row * (numFreq > 0 ? numFreq : 1);
    const int perRow = int(std::floor(maxRange)) / yNum;
    // With height 1200, yNum 20 and numFreq 2: row 60, labelStep 120 and perRow 10 W. That gives
    // 21 rows, k = 0…20, labelled 0, 20, 40 … 200. Row 0 is the bottom edge and gets a label but
    // no line.
    for (int k = 0; k * row <= height; ++k) {
        GridRow r;
        r.y = plot.bottom - k * row;
        r.labelled = (k * row) % labelStep == 0;
        r.label = perRow * k;
        r.line = k >= 1;
        r.frameLine = k * row == height;
        rows.push_back(r);
    }
    return rows;
}

std::vector<SeriesRun> SeriesRuns(const std::deque<RTPOINT>& points, const AXIS& xAxis, const AXIS& yAxis,
                                  const RECT& plot) {
    std::vector<SeriesRun> runs;
    if (points.empty() || xAxis.nNum <= 0) return runs;
    // Samples are right-aligned. A full deque holds nNum + 1 points, which gives slot0 = 0. With
    // nNum 60 and 10 points, slot0 is 51 and the newest point sits at slot 60, the plot's right
    // edge.
    const int dx = plot.Width() / xAxis.nNum;
    const int count = int(points.size());
    const int slot0 = xAxis.nNum - count + 1;
    auto screen = [&](int k) {
        const double v = points[size_t(k)].dValue;
        return QPoint(plot.left + dx * (slot0 + k), plot.bottom - int(std::floor((v - yAxis.dMinRange) * yAxis.dScale)));
    };
    // Where the segment a→b meets the plot's top edge.
    auto crossing = [&](QPoint a, QPoint b) {
        // A flat segment has no crossing to interpolate. This also avoids dividing by zero.
        if (b.y() == a.y()) return QPoint(b.x(), plot.top);
        return QPoint(a.x() + (b.x() - a.x()) * (plot.top - a.y()) / (b.y() - a.y()), plot.top);
    };
    auto flushRun = [&](const std::vector<QPoint>& pts, COLORREF c) {
        // A run of one point draws nothing and is dropped.
        if (pts.size() >= 2) runs.push_back(SeriesRun{c, pts});
    };

    std::vector<QPoint> run;
    bool skipping = false;
    QPoint lastSkipped;
    for (int k = 0; k < count; ++k) {
        const RTPOINT& pt = points[size_t(k)];
        // The first sample has no predecessor, so it counts as its own colour and never splits a
        // run.
        const COLORREF prev = k > 0 ? points[size_t(k - 1)].crColor : pt.crColor;
        const bool above = pt.dValue > yAxis.dMaxRange;
        const bool below = pt.dValue < yAxis.dMinRange;
        // While values stay above the range, only the latest above point is remembered. A below
        // value ends skipping with an empty run. An in-range value starts from the top-edge
        // crossing and then falls through to the in-range branch, which adds the point itself.
        if (skipping) {
            if (above) {
                lastSkipped = screen(k);
                continue;
            }
            skipping = false;
            run.clear();
            if (below) continue;
            run.push_back(crossing(lastSkipped, screen(k)));   // back in range: start from the crossing
        }
        // Values below the range break the line without a crossing at the bottom edge.
        if (below) {
            flushRun(run, prev);
            run.clear();
        } else if (above) {
            if (!run.empty()) {
                // The run is closed where it leaves through the top edge and is drawn in the
                // previous sample's colour.
                run.push_back(crossing(run.back(), screen(k)));
                flushRun(run, prev);
            }
            run.clear();
            skipping = true;
            lastSkipped = screen(k);
        } else {
            run.push_back(screen(k));
            // The point ends the old run and also starts the new one, so the line stays joined
            // across the colour change.
            if (pt.crColor != prev) {
                flushRun(run, prev);   // the joining segment keeps the older colour
                run = {run.back()};
            } else if (slot0 + k == xAxis.nNum) {
                flushRun(run, pt.crColor);
            }
        }
    }
    return runs;
}

// ---- settings ---------------------------------------------------------------------------------------

void ReadPlotSettings(RtPlotSettings& s) {
    KIVO_ENTER(1);
    CReg dev;
    if (DWORD ret = dev.OpenKey(kKeyDevInfo, KEY_READ); ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_DEVINFO). code:%u", ret);
    } else {
        DWORD v = 0;
        // 0 intervals and a range below one grid row of 10 W would divide by zero: treated as absent.
        if (dev.QueryDWORDValue(u"PlotXAxisIntervals", &v) == ERROR_SUCCESS) {
            // The upper bound keeps the value within int before the cast.
            if (v != 0 && v < 0x7FFFFFFF) {
                s.nXAxisIntervals = int(v);
                s.bXAxisFromRegistry = true;
            } else {
                KIVO_TRACE(0, u"PlotXAxisIntervals %u is ignored.", v);
            }
        }
        KIVO_TRACE(0, u"xAxis.nNum:%u", unsigned(s.nXAxisIntervals));
        if (dev.QueryDWORDValue(u"MaxWatt", &v) == ERROR_SUCCESS) {
            if (v >= 10)
                s.dMaxWatt = double(v);
            else
                KIVO_TRACE(0, u"MaxWatt %u is ignored.", v);
        }
        KIVO_TRACE(0, u"yAxis.dMaxRange:%.1lf", s.dMaxWatt);
        // VisibleMaxWatt is a divisor in ComputeLayout, so 0 is ignored.
        if (dev.QueryDWORDValue(u"VisibleMaxWatt", &v) == ERROR_SUCCESS && v != 0 && v <= 0x7FFFFFFF)
            s.nVisibleMaxWatt = int(v);
        KIVO_TRACE(0, u"m_nVisibleMaxWatt:%d", s.nVisibleMaxWatt);
    }
    // MonitorAnalyze is read even when DevInfo failed to open. plotBg keeps its default when the
    // key or value is missing.
    CReg mon;
    DWORD v = 0;
    if (mon.OpenKey(kKeyMonitorAnalyze, KEY_READ) == ERROR_SUCCESS && mon.QueryDWORDValue(u"PlotBgColor", &v) == ERROR_SUCCESS)
        s.plotBg = v;
    TraceRgb(u"m_plotBgCr:RGB(%u,%u,%u)", s.plotBg);
    KIVO_EXIT_VOID(1);
}

void ReadSeriesSettings(RtPlotSettings& s) {
    CReg mon;
    DWORD v = 0;
    // A zero or non-int width is ignored and the default of 1 stays.
    if (mon.OpenKey(kKeyMonitorAnalyze, KEY_READ) == ERROR_SUCCESS && mon.QueryDWORDValue(u"PenWidth", &v) == ERROR_SUCCESS &&
        v != 0 && v <= 0x7FFFFFFF)
        s.nPenWidth = int(v);
    KIVO_TRACE(0, u"nPenWidth:%d", s.nPenWidth);
}

void ReadGridSettings(RtPlotSettings& s) {
    CReg mon;
    if (mon.OpenKey(kKeyMonitorAnalyze, KEY_READ) == ERROR_SUCCESS) {
        DWORD v = 0;
        // Each value is optional on its own. A missing one leaves its default, and a zero label
        // frequency is ignored.
        if (mon.QueryDWORDValue(u"GridBgColor", &v) == ERROR_SUCCESS) s.gridBg = v;
        if (mon.QueryDWORDValue(u"VertizGridColor", &v) == ERROR_SUCCESS) s.vertGrid = v;
        if (mon.QueryDWORDValue(u"HorizGridColor", &v) == ERROR_SUCCESS) s.horizGrid = v;
        if (mon.QueryDWORDValue(u"GridYAxisNumFreq", &v) == ERROR_SUCCESS && v != 0 && v <= 0x7FFFFFFF)
            s.nNumFreq = int(v);
    }
    TraceRgb(u"m_bgColor:RGB(%u,%u,%u)", s.gridBg);
    TraceRgb(u"logVertiPen.lopnColor:RGB(%u,%u,%u)", s.vertGrid);
    TraceRgb(u"logHorizPen.lopnColor:RGB(%u,%u,%u)", s.horizGrid);
    KIVO_TRACE(0, u"m_nNumFreq:%d", s.nNumFreq);
}

// ---- painting ---------------------------------------------------------------------------------------

QFont PlotFont(double dpiScale) { return MakeCellFont(ToQString(DefaultFontFace()), int(std::floor(17 * dpiScale + 0.5))); }

int LabelWidth(const QFont& font, double maxRange) {
    // The widest label is taken to be the rounded range top, e.g. "200", plus 2 pixels of gap.
    return MeasureText(font, QString::asprintf("%.0f", std::floor(maxRange + 0.5))).width() + 2;
}

void DrawGrid(QPainter& p, const AXIS& xAxis, const AXIS& yAxis, int labelLeft, const RECT& plot,
              const RtPlotStyle& style) {
    FillRect(p, plot, style.gridBg);
    DrawLine(p, plot.left, plot.top, plot.right, plot.top, kBlack);
    DrawLine(p, plot.left, plot.top, plot.left, plot.bottom, kBlack);
    DrawLine(p, plot.right, plot.top, plot.right, plot.bottom, kBlack);
    DrawLine(p, plot.left, plot.bottom, plot.right + 1, plot.bottom, kBlack);

    if (xAxis.nNum > 0) {
        const int dx = plot.Width() / xAxis.nNum;
        // The dx > 0 test stops an endless loop when the plot is narrower than nNum. Lines are
        // drawn only strictly inside the plot, since the frame covers the edges.
        for (int x = dx; dx > 0 && x < plot.Width(); x += dx)
            DrawLine(p, plot.left + x, plot.bottom - 1, plot.left + x, plot.top, style.vertGrid);
    }

    // Labels are centred on their row: a box of twice this height, from y − half to y + half.
    const int half = MeasureText(style.font, QStringLiteral("a")).height() / 2;
    for (const GridRow& r : GridRows(plot, yAxis.dMaxRange, yAxis.nNum, style.nNumFreq)) {
        if (r.labelled)
            DrawText(p, style.font, kBlack, QString::number(r.label), {labelLeft, r.y - half, plot.left - 1, r.y + half},
                     DT_RIGHT | DT_BOTTOM);
        // Row 0 draws no line because the bottom frame line already covers it.
        if (r.line) DrawLine(p, plot.left + 1, r.y, plot.right, r.y, r.frameLine ? kBlack : style.horizGrid);
    }
}

void DrawSeries(QPainter& p, const std::deque<RTPOINT>& points, const AXIS& xAxis, const AXIS& yAxis,
                const RECT& plot, const RtPlotStyle& style) {
    for (const SeriesRun& run : SeriesRuns(points, xAxis, yAxis, plot))
        DrawPolyline(p, run.points, run.color, style.nPenWidth);
}

void DrawRtPlot(QPainter& p, const RECT& client, const RtPlotData& data, const RtPlotStyle& style) {
    const RtPlotLayout& l = data.layout;
    const RECT& v = l.virtualRect;
    // Before Create the layout is all zero, so painting does nothing.
    if (v.Width() <= 0 || v.Height() <= 0) return;
    QImage area(v.Width(), v.Height(), QImage::Format_RGB32);
    if (area.isNull()) return;
    {
        QPainter mp(&area);
        // This maps virtual coordinates onto image pixels, so the helpers can draw in virtual
        // coordinates.
        mp.translate(-v.left, -v.top);
        FillRect(mp, v, style.plotBg);
        DrawGrid(mp, data.xAxis, data.yAxis, v.left, l.plot, style);
        DrawSeries(mp, data.points, data.xAxis, data.yAxis, l.plot, style);
    }
    // The band from (virtual height − scroll offset) down goes to the top of the client area.
    const int srcY = v.Height() - data.scrollOffset;
    p.save();
    p.setClipRect(QRect(client.left, client.top, client.Width(), client.Height()));
    FillRect(p, client, style.plotBg);
    p.drawImage(QPoint(v.left, v.top - srcY), area);
    // The value labels again in client coordinates, each kept whole inside the client: a label on a row
    // near the top or bottom edge would be cut in half there (and the top one hidden under the unit
    // label above the plot).
    const int half = MeasureText(style.font, QStringLiteral("a")).height() / 2;
    // This blanks the label column over the copied image, so only the clamped labels below remain.
    FillRect(p, {v.left, client.top, l.plot.left, client.bottom}, style.plotBg);
    for (const GridRow& r : GridRows(l.plot, data.yAxis.dMaxRange, data.yAxis.nNum, style.nNumFreq)) {
        if (!r.labelled) continue;
        int top = r.y - half - srcY;
        if (top + 2 * half <= client.top || top >= client.bottom) continue;   // not in view
        // With half 8, client 0…390, row y 420 and srcY 415: top = −3, which is clamped to 0 so
        // the whole label shows.
        top = std::clamp(top, int(client.top), int(client.bottom) - 2 * half);
        DrawText(p, style.font, kBlack, QString::number(r.label), {v.left, top, l.plot.left - 1, top + 2 * half},
                 DT_RIGHT | DT_BOTTOM);
    }
    p.restore();
}

// ---- widget -----------------------------------------------------------------------------------------

CRtPlot::CRtPlot(QWidget* parent) : QWidget(parent) {
    ReadSeriesSettings(m_settings);
    setFocusPolicy(Qt::StrongFocus);
    // Painting fills the whole client itself, so Qt need not clear the widget first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

BOOL CRtPlot::Create(const QRect& rect, QWidget* parent, int id) {
    KIVO_ENTER(1);
    // The settings are read before the rect check, so a failed Create still updates m_settings and
    // m_style.
    ReadPlotSettings(m_settings);
    ReadGridSettings(m_settings);
    const double dpi = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 96.0 : 1.0;
    m_style.font = PlotFont(dpi);
    KIVO_TRACE(0, u"m_strFontName:%s", m_style.font.family().toStdU16String().c_str());
    m_style.plotBg = m_settings.plotBg;
    m_style.gridBg = m_settings.gridBg;
    m_style.vertGrid = m_settings.vertGrid;
    m_style.horizGrid = m_settings.horizGrid;
    m_style.nNumFreq = m_settings.nNumFreq;
    m_style.nPenWidth = m_settings.nPenWidth;

    m_data.xAxis = AXIS{};
    m_data.xAxis.nNum = m_settings.nXAxisIntervals;
    // The x axis gets a range only when the interval count came from the registry.
    m_data.xAxis.dMaxRange = m_settings.bXAxisFromRegistry ? m_settings.nXAxisIntervals : 0;
    // There is one row per 10 W, e.g. 200 W gives 20. ReadPlotSettings keeps MaxWatt at 10 or
    // above, so this is at least 1. The scale stays 0 until the layout sets it.
    m_data.yAxis = AXIS{0.0, m_settings.dMaxWatt, 0.0, int(std::floor(m_settings.dMaxWatt)) / 10};

    if (!rect.isValid() || rect.isEmpty()) KIVO_RETURN(1, FALSE);
    m_nId = id;
    setParent(parent);
    // The scroll bar is made once and reused when Create runs again. Its handler skips changes
    // that SyncScrollBar itself makes.
    if (!m_pScroll) {
        m_pScroll = new QScrollBar(Qt::Vertical, this);
        m_pScroll->setSingleStep(10);
        connect(m_pScroll, &QScrollBar::valueChanged, this, [this](int value) {
            if (m_bSyncing) return;
            m_data.scrollOffset = OffsetFromPosition(m_data.layout, value);
            update();
        });
    }
    const int sbw = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const int labelWidth = LabelWidth(m_style.font, m_data.yAxis.dMaxRange);
    const int cutH = CalcCutHeightY(rect.height(), m_data.yAxis.dMaxRange, m_settings.nVisibleMaxWatt, m_data.yAxis.nNum);
    const int cutW = CalcCutWidthX(rect.width() - sbw, labelWidth, m_data.xAxis.nNum);
    // The cut is split between the two sides, with the odd pixel going to the right or bottom. A
    // cut of 10 moves the top down by 5 and shortens the height by 10.
    QRect placed(QPoint(rect.left() + cutW / 2, rect.top() + cutH / 2),
                 QSize(rect.width() - cutW, rect.height() - cutH));
    if (placed.width() <= sbw || placed.height() <= 0) KIVO_RETURN(1, FALSE);
    setGeometry(placed);
    m_pScroll->setGeometry(placed.width() - sbw, 0, sbw, placed.height());

    const RECT visible{0, 0, placed.width() - sbw, placed.height()};
    m_data.layout = ComputeLayout(visible, m_data.yAxis.dMaxRange, m_settings.nVisibleMaxWatt, labelWidth);
    m_data.yAxis.dScale = m_data.layout.dScale;
    // The offset equals the visible height, so the position is virtual height − visible height,
    // which is scrollMax: the bottom band.
    m_data.scrollOffset = visible.Height();   // the lowest watts first
    SyncScrollBar();
    show();
    KIVO_RETURN(1, TRUE);
}

void CRtPlot::SyncScrollBar() {
    if (!m_pScroll) return;
    // setRange and setValue can emit valueChanged. The flag makes the handler ignore it, so the
    // offset computed here is not recomputed from a clamped bar value.
    m_bSyncing = true;
    const RtPlotLayout& l = m_data.layout;
    m_pScroll->setRange(0, l.scrollMax);
    m_pScroll->setPageStep(l.scrollPage);
    m_pScroll->setValue(PositionFromOffset(l, m_data.scrollOffset));
    m_pScroll->setEnabled(l.scrollEnabled);
    m_bSyncing = false;
}

void CRtPlot::AddPoint(const RTPOINT* pt) {
    if (!pt) return;
    m_data.points.push_back(*pt);
    while (m_data.points.size() > size_t(m_data.xAxis.nNum) + 1) m_data.points.pop_front();
    // This happens once per widget. A later Create does not reset the flag.
    if (m_bFirstPoint) {
        m_bFirstPoint = false;
        m_data.scrollOffset = CenteringOffset(m_data.layout, pt->dValue);
        SyncScrollBar();
    }
}

void CRtPlot::OnVScroll(ScrollCode code, int trackPos) {
    if (!m_data.layout.scrollEnabled) return;   // nothing to scroll
    // The offset is turned into a position, the request is applied and clamped, and the result is
    // turned back.
    const int pos = ScrollPosition(m_data.layout, code, PositionFromOffset(m_data.layout, m_data.scrollOffset), trackPos);
    m_data.scrollOffset = OffsetFromPosition(m_data.layout, pos);
    SyncScrollBar();
    update();
}

void CRtPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // layout.visible excludes the scroll bar strip, so painting never covers the bar.
    DrawRtPlot(p, m_data.layout.visible, m_data, m_style);
}

void CRtPlot::wheelEvent(QWheelEvent* e) {
    const int delta = e->angleDelta().y();
    if (delta != 0)
        for (int i = 0; i < 3; ++i) OnVScroll(delta > 0 ? ScrollCode::LineUp : ScrollCode::LineDown, 0);
    e->accept();
}

void CRtPlot::mousePressEvent(QMouseEvent* e) {
    setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(e);
}

// The key is accepted so it is not passed on to the parent.
void CRtPlot::keyPressEvent(QKeyEvent* e) { e->accept(); }   // keys do not scroll the plot

}  // namespace kivo::graph
