// The realtime plot: the PC's power draw as a line over the last minutes, a fixed number of sample slots
// across, watts upwards, the newest sample at the right edge. The watt range is taller than the window;
// a vertical scroll bar moves the visible band over it. Each sample carries the colour of its line.
//
// The arithmetic (window cut, virtual area, scale, first-point centring, scrolling, grid rows, the line's
// runs) is pure; DrawRtPlot paints (painter, client rectangle, data, style); the widget's paintEvent only
// makes a painter and calls it.
#pragma once

#include <QFont>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <deque>
#include <vector>

#include "GraphTypes.h"

class QPainter;
class QScrollBar;

namespace kivo::graph {

// ---- pure arithmetic --------------------------------------------------------------------------------

// Pixels to take off the client height so each grid row is a whole number of pixels in the virtual
// area: height mod (visibleMaxWatt·yNum / gcd(⌊maxRange⌋, visibleMaxWatt·yNum)).
int CalcCutHeightY(int height, double maxRange, int visibleMaxWatt, int yNum);
// Pixels to take off the client width so the plot divides into xNum slots: (width − labelWidth) mod xNum.
int CalcCutWidthX(int width, int labelWidth, int xNum);

// The plot's geometry once its window has its final size.
struct RtPlotLayout {
    RECT visible;          // client rectangle
    RECT virtualRect;      // the whole watt range, the visible width
    RECT plot;             // virtual area less margins of 10 above and below and the label column
    int labelWidth = 0;
    double dScale = 0;     // pixels per watt
    bool scrollEnabled = false;
    int scrollMax = 0;     // largest scroll position: virtual height − visible height (0 when disabled)
    int scrollPage = 0;
};
RtPlotLayout ComputeLayout(const RECT& visible, double maxRange, int visibleMaxWatt, int labelWidth);

// Scroll offset (pixels from the virtual bottom to the top of the visible band) of a scroll position.
inline int OffsetFromPosition(const RtPlotLayout& l, int pos) { return l.virtualRect.Height() - pos; }
inline int PositionFromOffset(const RtPlotLayout& l, int offset) { return l.virtualRect.Height() - offset; }
// The scroll offset that centres a first value, kept within the virtual area.
int CenteringOffset(const RtPlotLayout& l, double value);

// Scroll bar requests, as the window receives them.
enum class ScrollCode { LineUp, LineDown, PageUp, PageDown, ThumbPosition, ThumbTrack, Other };
// The new scroll position of a request, within 0 … scrollMax.
int ScrollPosition(const RtPlotLayout& l, ScrollCode code, int pos, int trackPos);

// One horizontal grid row: its y, whether it is labelled and with what, and which pen draws it.
struct GridRow {
    int y = 0;
    bool labelled = false;
    int label = 0;
    bool line = false;         // k ≥ 1
    bool frameLine = false;    // the top edge of the plot: drawn with the black frame pen
};
std::vector<GridRow> GridRows(const RECT& plot, double maxRange, int yNum, int numFreq);

// A polyline of one colour; painting leaves out its last point.
struct SeriesRun {
    COLORREF color = 0;
    std::vector<QPoint> points;
};
// The line of the kept points (oldest first): runs split where the colour changes (the joining segment
// keeps the older colour), broken by values below the range, and cut at the top edge for values above.
std::vector<SeriesRun> SeriesRuns(const std::deque<RTPOINT>& points, const AXIS& xAxis, const AXIS& yAxis,
                                  const RECT& plot);

// ---- settings and painting --------------------------------------------------------------------------

// Registry values of the plot (HKLM), with their defaults.
struct RtPlotSettings {
    int nXAxisIntervals = 60;     // DevInfo\PlotXAxisIntervals
    bool bXAxisFromRegistry = false;
    double dMaxWatt = 200;        // DevInfo\MaxWatt
    int nVisibleMaxWatt = 65;     // DevInfo\VisibleMaxWatt
    COLORREF plotBg = 0xFFFFFF;   // MonitorAnalyze\PlotBgColor
    int nPenWidth = 1;            // MonitorAnalyze\PenWidth
    COLORREF gridBg = 0x000000;   // MonitorAnalyze\GridBgColor
    COLORREF vertGrid = 0x003200; // MonitorAnalyze\VertizGridColor
    COLORREF horizGrid = 0x005000;// MonitorAnalyze\HorizGridColor
    int nNumFreq = 2;             // MonitorAnalyze\GridYAxisNumFreq
};
// CRtPlot::Initialize's part: DevInfo values and PlotBgColor. 0 for PlotXAxisIntervals and MaxWatt
// below 10 count as absent.
void ReadPlotSettings(RtPlotSettings& s);
// CSeries::Initialize's part: PenWidth.
void ReadSeriesSettings(RtPlotSettings& s);
// CGrid::Initialize's part: the grid colours and the label frequency.
void ReadGridSettings(RtPlotSettings& s);

struct RtPlotStyle {
    COLORREF plotBg = 0xFFFFFF;
    COLORREF gridBg = 0x000000;
    COLORREF vertGrid = 0x003200;
    COLORREF horizGrid = 0x005000;
    int nNumFreq = 2;
    int nPenWidth = 1;
    QFont font;
};

struct RtPlotData {
    AXIS xAxis;
    AXIS yAxis;
    RtPlotLayout layout;
    int scrollOffset = 0;
    std::deque<RTPOINT> points;
};

// The plot font: the CJK face, a cell of 17 pixels at 96 dpi.
QFont PlotFont(double dpiScale = 1.0);
// Label column width: the text of the range top + 2.
int LabelWidth(const QFont& font, double maxRange);

// CGrid::Draw: plot background and frame, vertical lines, rows and labels.
void DrawGrid(QPainter& p, const AXIS& xAxis, const AXIS& yAxis, int labelLeft, const RECT& plot,
              const RtPlotStyle& style);
// CSeries::DrawSeries.
void DrawSeries(QPainter& p, const std::deque<RTPOINT>& points, const AXIS& xAxis, const AXIS& yAxis,
                const RECT& plot, const RtPlotStyle& style);
// The whole virtual area painted off-screen, the visible band copied to the client rectangle.
void DrawRtPlot(QPainter& p, const RECT& client, const RtPlotData& data, const RtPlotStyle& style);

// ---- the widget -------------------------------------------------------------------------------------

class CRtPlot : public QWidget {
    Q_OBJECT
public:
    // Reads the series' pen width (the rest is read by Create).
    explicit CRtPlot(QWidget* parent = nullptr);

    // Reads the settings, places the window at rect in the parent, shrinks it so the grid divides
    // evenly and lays out the virtual area and the scroll bar. FALSE when it cannot be placed.
    BOOL Create(const QRect& rect, QWidget* parent, int id);
    // Appends a sample (keeping xAxis.nNum + 1); the plot's first sample centres the view on its value.
    // Null does nothing. The caller repaints.
    void AddPoint(const RTPOINT* pt);

    const RtPlotData& Data() const { return m_data; }
    const RtPlotStyle& Style() const { return m_style; }
    QScrollBar* ScrollBar() const { return m_pScroll; }
    int ControlId() const { return m_nId; }
    // Applies a scroll request as the scroll bar sends it.
    void OnVScroll(ScrollCode code, int trackPos);

protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void SyncScrollBar();

    RtPlotSettings m_settings;
    RtPlotStyle m_style;
    RtPlotData m_data;
    QScrollBar* m_pScroll = nullptr;
    int m_nId = 0;
    bool m_bFirstPoint = true;
    bool m_bSyncing = false;
};

}  // namespace kivo::graph
