// Realtime plot: window cut, virtual area, scrolling, grid rows, the line's runs and painted pixels.
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <gtest/gtest.h>

#include "GdiPaint.h"
#include "RtPlot.h"
#include "kivo/testing/testing.h"

using namespace kivo::graph;
using kivo::testing::SetRegDword;

namespace {

constexpr const char16_t* kDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";

// Each row is one window-cut case: height 250 with 20 rows, a 200 W range and 65 W visible gives a
// cut of 3, which brings the widget to 247 px in the widget test below, while 247 needs no cut.
TEST(RtPlotArithmetic, WindowCut) {
    struct H {
        int height;
        double maxRange;
        int visible, rows, cut;
    };
    for (const H& c : {H{250, 200, 65, 20, 3}, H{247, 200, 65, 20, 0}, H{250, 60, 65, 6, 3}, H{300, 100, 50, 10, 0},
                       H{251, 100, 50, 10, 1}})
        EXPECT_EQ(CalcCutHeightY(c.height, c.maxRange, c.visible, c.rows), c.cut) << c.height << " " << c.maxRange;
    struct W {
        int width, label, xNum, cut;
    };
    // Width cases: the label column and slot count decide the cut, and widths too small for the
    // layout give 0 rather than a negative cut.
    for (const W& c : {W{400, 30, 60, 10}, W{390, 30, 60, 0}, W{20, 30, 60, 0}, W{100, 10, 0, 0}})
        EXPECT_EQ(CalcCutWidthX(c.width, c.label, c.xNum), c.cut) << c.width;
}

TEST(RtPlotArithmetic, LayoutOfTheDefaults) {
    // Default layout: 247 px tall client, 200 W range, 65 W visible band, 30 px label column.
    const RtPlotLayout l = ComputeLayout({0, 0, 300, 247}, 200, 65, 30);
    // The virtual area is 780 px, the 760 px plot plus 10 px above and below, so the plot spans
    // 760 / 200 = 3.8 px per watt.
    EXPECT_EQ(l.virtualRect, (RECT{0, 0, 300, 780}));
    EXPECT_EQ(l.plot, (RECT{30, 10, 300, 770}));
    EXPECT_DOUBLE_EQ(l.dScale, 3.8);
    EXPECT_TRUE(l.scrollEnabled);
    // scrollMax is 780 - 247, and the page is the client height.
    EXPECT_EQ(l.scrollMax, 533);
    EXPECT_EQ(l.scrollPage, 247);
    // A first value centres the view, kept within the virtual area.
    struct Case {
        double value;
        int position;
    };
    // Value 100 lies at 770 - 380 = 390, and half a page up gives 390 - 123.5, rounded to 267;
    // value 0 gives 646.5 and is clamped to 533; 200 and above give negative positions and are
    // clamped to 0.
    for (const Case& c : {Case{100, 267}, Case{0, 533}, Case{200, 0}, Case{500, 0}, Case{-1, 533}})
        EXPECT_EQ(PositionFromOffset(l, CenteringOffset(l, c.value)), c.position) << c.value;

    const RtPlotLayout small = ComputeLayout({0, 0, 300, 247}, 60, 65, 30);
    // A 60 W range is below the 65 W visible band, so the virtual area barely exceeds the client
    // and scrolling is off.
    EXPECT_FALSE(small.scrollEnabled);
    EXPECT_EQ(small.scrollMax, 0);
    EXPECT_EQ(small.virtualRect.Height(), 248);
}

TEST(RtPlotArithmetic, ScrollStaysInRange) {
    const RtPlotLayout l = ComputeLayout({0, 0, 300, 247}, 200, 65, 30);
    struct Case {
        ScrollCode code;
        int pos, track, expected;
    };
    // A line step is 10 px and a page step is 247 px (267 - 247 = 20, 267 + 247 = 514); every
    // result is clamped to 0 to 533, and thumb codes take the track value instead of pos.
    const Case cases[] = {
        {ScrollCode::LineUp, 267, 0, 257},       {ScrollCode::LineUp, 5, 0, 0},
        {ScrollCode::LineDown, 267, 0, 277},     {ScrollCode::LineDown, 530, 0, 533},
        {ScrollCode::PageUp, 267, 0, 20},        {ScrollCode::PageUp, 200, 0, 0},
        {ScrollCode::PageDown, 267, 0, 514},     {ScrollCode::PageDown, 400, 0, 533},
        {ScrollCode::ThumbTrack, 0, 100, 100},   {ScrollCode::ThumbPosition, 0, 534, 533},
        {ScrollCode::Other, 42, 0, 42},
    };
    for (const Case& c : cases) EXPECT_EQ(ScrollPosition(l, c.code, c.pos, c.track), c.expected) << c.pos;
}

TEST(RtPlotArithmetic, GridRowsAndLabels) {
    // 760 px over 20 rows gives 38 px per row; every second row is labelled, with labels of 10 W
    // per row.
    const std::vector<GridRow> rows = GridRows({30, 10, 300, 770}, 200, 20, 2);
    ASSERT_EQ(rows.size(), 21u);
    for (int k = 0; k <= 20; ++k) {
        EXPECT_EQ(rows[k].y, 770 - 38 * k);
        EXPECT_EQ(rows[k].labelled, k % 2 == 0) << k;
        EXPECT_EQ(rows[k].label, 10 * k);
        // Row 0 sits on the bottom edge and gets no grid line; row 20 sits on the top edge and is
        // drawn as a frame line.
        EXPECT_EQ(rows[k].line, k >= 1);
        EXPECT_EQ(rows[k].frameLine, k == 20);
    }
    // A 10 px plot over 20 rows gives half a pixel per row, so no rows are made.
    EXPECT_TRUE(GridRows({0, 0, 10, 10}, 200, 20, 2).empty());   // rows under one pixel
    EXPECT_TRUE(GridRows({0, 0, 10, 100}, 200, 0, 2).empty());
}

RTPOINT Pt(double v, COLORREF c = RGB(255, 0, 0)) { return RTPOINT{v, c}; }

TEST(RtPlotArithmetic, SeriesRuns) {
    // Four slots 10 px apart in (0, 0, 40, 100), one pixel per watt.
    const AXIS x{0, 0, 0, 4};
    // One pixel per watt over 100 px, so value v lands at y = 100 - v.
    const AXIS y{0, 100, 1.0, 10};
    const RECT plot{0, 0, 40, 100};
    const COLORREF red = RGB(255, 0, 0), blue = RGB(0, 0, 255);
    using Pts = std::vector<QPoint>;
    struct Case {
        const char* what;
        std::deque<RTPOINT> points;
        std::vector<SeriesRun> runs;
    };
    // Points are right-aligned: the newest sits at x = 40, so three points start at x = 20. A
    // value of -1 ends a run. A spike from 50 to 150 crosses y = 0 halfway between slots (x = 15
    // going up, x = 25 coming down), and each run stops at that crossing.
    const Case cases[] = {
        {"fewer points start mid-plot", {Pt(50), Pt(60), Pt(70)}, {{red, Pts{{20, 50}, {30, 40}, {40, 30}}}}},
        {"a value below the range leaves a gap",
         {Pt(10), Pt(20), Pt(-1), Pt(30), Pt(40)},
         {{red, Pts{{0, 90}, {10, 80}}}, {red, Pts{{30, 70}, {40, 60}}}}},
        {"a spike is cut at the top edge",
         {Pt(50), Pt(50), Pt(150), Pt(50), Pt(50)},
         {{red, Pts{{0, 50}, {10, 50}, {15, 0}}}, {red, Pts{{25, 0}, {30, 50}, {40, 50}}}}},
        {"a spike followed by a gap", {Pt(50), Pt(150), Pt(-1), Pt(50), Pt(60)},
         {{red, Pts{{0, 50}, {5, 0}}}, {red, Pts{{30, 50}, {40, 40}}}}},
        {"a colour change keeps the older colour for the joining segment",
         {Pt(50), Pt(60), Pt(70, blue), Pt(80, blue)},
         {{red, Pts{{10, 50}, {20, 40}, {30, 30}}}, {blue, Pts{{30, 30}, {40, 20}}}}},
        {"the newest point below the range", {Pt(50), Pt(60), Pt(-1)}, {{red, Pts{{20, 50}, {30, 40}}}}},
        {"a single point draws nothing", {Pt(50)}, {}},
    };
    for (const Case& c : cases) {
        // Each run is compared by colour and by its exact pixel points.
        const std::vector<SeriesRun> runs = SeriesRuns(c.points, x, y, plot);
        ASSERT_EQ(runs.size(), c.runs.size()) << c.what;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].color, c.runs[i].color) << c.what << " run " << i;
            EXPECT_EQ(runs[i].points, c.runs[i].points) << c.what << " run " << i;
        }
    }
}

COLORREF Px(const QImage& img, int x, int y) { return FromQColor(img.pixelColor(x, y)); }

TEST(RtPlotPaint, SpikePixels) {
    // The image is taller and wider than the plot, so any paint outside it would show up.
    QImage img(50, 110, QImage::Format_RGB32);
    img.fill(Qt::black);
    const AXIS x{0, 0, 0, 4};
    const AXIS y{0, 100, 1.0, 10};
    RtPlotStyle style;
    std::deque<RTPOINT> pts{Pt(50), Pt(50), Pt(150), Pt(50), Pt(50)};
    {
        QPainter p(&img);
        DrawSeries(p, pts, x, y, {0, 0, 40, 100}, style);
    }
    const COLORREF red = RGB(255, 0, 0);
    EXPECT_EQ(Px(img, 0, 50), red);
    // The run ends exactly on the top edge, and that end point is not painted.
    EXPECT_EQ(Px(img, 15, 1), red);     // the way up, its top-edge end point left out
    EXPECT_NE(Px(img, 15, 0), red);
    EXPECT_EQ(Px(img, 25, 0), red);     // back down from the crossing
    // Column 20 holds the clipped peak, so no row of it may be red.
    for (int row = 0; row < 110; ++row) EXPECT_NE(Px(img, 20, row), red) << row;
    EXPECT_EQ(Px(img, 39, 50), red);
    // Column 40 is the right end of the plot and the last point of the last run, so it stays
    // unpainted.
    EXPECT_NE(Px(img, 40, 50), red);    // the line's last point is not painted
}

TEST(RtPlotPaint, GridFrameAndRows) {
    QImage img(120, 120, QImage::Format_RGB32);
    img.fill(Qt::white);
    const AXIS x{0, 0, 0, 4};
    const AXIS y{0, 100, 1.0, 10};
    RtPlotStyle style;
    // The label pixel checks depend on the font that resolves; the family is printed on failure.
    style.font = PlotFont();
    EXPECT_TRUE(QFontInfo(style.font).family().startsWith("IPA")) << QFontInfo(style.font).family().toStdString();
    // 100 px over 10 rows and 80 px over 4 slots.
    const RECT plot{30, 10, 110, 110};   // rows of 10 px, slots of 20 px
    {
        QPainter p(&img);
        DrawGrid(p, x, y, 0, plot, style);
    }
    EXPECT_EQ(Px(img, 30, 50), 0u);               // left frame
    // The frame covers x = right itself, one pixel beyond where a half-open rectangle would end.
    EXPECT_EQ(Px(img, 110, 50), 0u);              // right frame at x = right
    EXPECT_EQ(Px(img, 70, 10), 0u);               // top frame
    EXPECT_EQ(Px(img, 111, 10), RGB(255, 255, 255));
    // y = 100 is 10 px above the bottom edge at 110, the first row line.
    EXPECT_EQ(Px(img, 35, 100), style.horizGrid); // first row above the bottom
    EXPECT_EQ(Px(img, 35, 95), style.gridBg);
    EXPECT_EQ(Px(img, 50, 55), style.vertGrid);   // slot line at x = left + 20
    EXPECT_EQ(Px(img, 50, 100), style.horizGrid);
    EXPECT_EQ(Px(img, 50, 11), style.vertGrid);
    // Labels 0, 20 … 100 right-aligned left of the plot, nothing at the odd rows.
    bool ink0 = false, ink10 = false;
    // Row 0 at y = 110 carries the "0" label, so ink is expected around it; the extra bound keeps
    // the scan inside the 120 px image.
    for (int row = 104; row < 116 && row < 120; ++row)
        for (int col = 0; col < 29; ++col) ink0 |= Px(img, col, row) != RGB(255, 255, 255);
    // Row 1 at y = 100 (value 10) is an odd row and must stay unlabelled.
    for (int row = 98; row <= 102; ++row)
        for (int col = 0; col < 29; ++col) ink10 |= Px(img, col, row) != RGB(255, 255, 255);
    EXPECT_TRUE(ink0);
    EXPECT_FALSE(ink10);
}

class RtPlotWidgetTest : public ::testing::Test {
protected:
    // Registry writes go to this test's own root, kept for the whole test.
    kivo::testing::TempRoot root_;
    QWidget parent_;
};

TEST_F(RtPlotWidgetTest, DefaultsCreatedAt250) {
    parent_.resize(600, 400);
    CRtPlot plot;
    // A height of 250 is cut by 3 to 247: the widget moves down one pixel and loses two at the
    // bottom.
    ASSERT_TRUE(plot.Create(QRect(10, 20, 400, 250), &parent_, 1011));
    const RtPlotData& d = plot.Data();
    EXPECT_EQ(plot.height(), 247);
    EXPECT_EQ(plot.y(), 21);   // cut 3: one above, two below
    EXPECT_EQ(d.xAxis.nNum, 60);
    EXPECT_EQ(d.xAxis.dMaxRange, 0.0);
    EXPECT_EQ(d.yAxis.nNum, 20);
    EXPECT_EQ(d.layout.virtualRect.Height(), 780);
    EXPECT_DOUBLE_EQ(d.yAxis.dScale, 3.8);
    EXPECT_EQ(d.layout.plot.Width() % 60, 0);
    EXPECT_EQ(d.layout.visible.Width() + plot.ScrollBar()->width(), plot.width());
    EXPECT_TRUE(plot.ScrollBar()->isEnabled());
    // Before any point the view shows the bottom of the virtual area.
    EXPECT_EQ(plot.ScrollBar()->value(), 533);   // the lowest watts first

    const RTPOINT first{100, RGB(255, 0, 0)};
    plot.AddPoint(&first);
    // The first value, 100 W, centres the view as in the layout test: position 267.
    EXPECT_EQ(plot.ScrollBar()->value(), 267);
    const RTPOINT second{10, RGB(255, 0, 0)};
    plot.AddPoint(&second);   // only the first point centres
    EXPECT_EQ(plot.ScrollBar()->value(), 267);
    // A null point is ignored: the deque still holds two points.
    plot.AddPoint(nullptr);
    EXPECT_EQ(d.points.size(), 2u);
    {
        // Two points fill the last two slots: the line starts in the last slot but one.
        const QImage shot = plot.grab().toImage();
        const int dx = d.layout.plot.Width() / 60;
        // 100 W is 380 px above the plot bottom, and the scroll position moves it up by 267 px in
        // client coordinates.
        const int y100 = d.layout.plot.bottom - 380 - 267;
        EXPECT_EQ(Px(shot, d.layout.plot.left + 59 * dx, y100), RGB(255, 0, 0));
        for (int col = d.layout.plot.left + 1; col < d.layout.plot.left + 59 * dx; ++col)
            EXPECT_NE(Px(shot, col, y100), RGB(255, 0, 0)) << col;
    }
    // 72 points are offered in all and 61 are kept, one for each of the 60 slots plus one.
    for (int i = 0; i < 70; ++i) plot.AddPoint(&first);
    EXPECT_EQ(d.points.size(), 61u);

    // The painted band is the virtual area from the scroll position down: 100 W lies at client y 123.
    const QImage shot = plot.grab().toImage();
    const int lineY = d.layout.plot.bottom - 380 - 267;
    EXPECT_EQ(lineY, 123);
    EXPECT_EQ(Px(shot, d.layout.plot.left + 5, lineY), RGB(255, 0, 0));
    EXPECT_NE(Px(shot, d.layout.plot.left + 5, lineY - 1), RGB(255, 0, 0));

    plot.OnVScroll(ScrollCode::LineUp, 0);
    EXPECT_EQ(plot.ScrollBar()->value(), 257);
    const QImage up = plot.grab().toImage();
    EXPECT_EQ(Px(up, d.layout.plot.left + 5, lineY + 10), RGB(255, 0, 0));
    // 600 is beyond the bar's range, so the bar clamps it to 533; the resulting scrollOffset of
    // 247 matches 780 - 533.
    plot.ScrollBar()->setValue(600);   // the bar keeps its own range
    EXPECT_EQ(plot.ScrollBar()->value(), 533);
    EXPECT_EQ(d.scrollOffset, 247);
}

TEST_F(RtPlotWidgetTest, RegistrySettings) {
    struct Case {
        DWORD intervals, maxWatt, visible;
        int xNum;
        double yMax;
        bool scroll;
    };
    // 0 intervals and a range below 10 W count as absent; a range not above the visible band disables scrolling.
    const Case cases[] = {
        {30, 60, 65, 30, 60, false},
        {0, 5, 0, 60, 200, true},
        {20, 400, 100, 20, 400, true},
    };
    // Each case writes its settings before Create, so every plot reads fresh values.
    for (const Case& c : cases) {
        SetRegDword(kDevInfo, u"PlotXAxisIntervals", c.intervals);
        SetRegDword(kDevInfo, u"MaxWatt", c.maxWatt);
        SetRegDword(kDevInfo, u"VisibleMaxWatt", c.visible);
        CRtPlot plot;
        ASSERT_TRUE(plot.Create(QRect(0, 0, 400, 250), &parent_, 1));
        const RtPlotData& d = plot.Data();
        EXPECT_EQ(d.xAxis.nNum, c.xNum) << c.intervals;
        EXPECT_EQ(d.xAxis.dMaxRange, c.intervals ? double(c.intervals) : 0.0);
        EXPECT_EQ(d.yAxis.dMaxRange, c.yMax) << c.maxWatt;
        EXPECT_EQ(plot.ScrollBar()->isEnabled(), c.scroll) << c.maxWatt;
        EXPECT_EQ(d.layout.plot.Width() % c.xNum, 0);
        // The layout keeps whole pixels per slot and per row for every setting.
        EXPECT_EQ((d.layout.plot.Height() % d.yAxis.nNum), 0);
        plot.grab();   // paints without fault
    }
}

}  // namespace

// Wherever the view is scrolled (the first value centres it anywhere), no value label is cut by the top or
// bottom edge of the client: the label column's first and last pixel rows stay empty, and a label shows.
TEST(RtPlotPaint, ValueLabelsAreNeverCutByTheVisibleEdges) {
    RtPlotData data;
    data.xAxis = AXIS{0, 0, 0, 60};
    data.yAxis = AXIS{0, 200, 0, 20};
    RtPlotStyle style;
    style.font = PlotFont();
    // The label column is as wide as the font needs for the largest value, 200.
    const int labelWidth = LabelWidth(style.font, 200);
    const RECT client{0, 0, 300, 247};
    data.layout = ComputeLayout(client, 200, 65, labelWidth);
    QImage img(300, 247, QImage::Format_RGB32);
    // Every third position from top to bottom, so the centring of a first value at any point is
    // covered.
    for (int pos = 0; pos <= data.layout.scrollMax; pos += 3) {
        data.scrollOffset = OffsetFromPosition(data.layout, pos);
        img.fill(Qt::white);
        {
            QPainter p(&img);
            DrawRtPlot(p, client, data, style);
        }
        bool edgeInk = false, anyInk = false;
        // Only the label column left of the plot is scanned; its last column is left out.
        for (int col = 0; col < labelWidth - 1; ++col) {
            edgeInk |= Px(img, col, 0) != style.plotBg || Px(img, col, 246) != style.plotBg;
            for (int row = 0; row < 247; ++row) anyInk |= Px(img, col, row) != style.plotBg;
        }
        EXPECT_FALSE(edgeInk) << "position " << pos;
        EXPECT_TRUE(anyInk) << "position " << pos;
    }
}
