// Histogram image: scale arithmetic, and the pixels and tooltips of bars, grid, labels and bands.
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <vector>

#include "EVImage.h"
#include "GdiPaint.h"
#include "WidgetToolTips.h"
#include "kivo/platform/text.h"

using namespace kivo::graph;

namespace {

// A tooltip control that keeps its tools.
class RecordingTips : public IToolTipCtrl {
public:
    struct Tool {
        RECT rect;
        std::u16string text;
    };
    void AddTool(UINT id, const RECT& rect, const std::u16string& text) override { tools[id] = {rect, text}; }
    void DelTool(UINT id) override {
        deleted.push_back(id);
        tools.erase(id);
    }
    std::map<UINT, Tool> tools;
    std::vector<UINT> deleted;
};

LOGBAR Bar(double v1, double v2 = 0, const char16_t* text = u"", COLORREF fg = 0, COLORREF label = 0) {
    LOGBAR b;
    b.dValue = v1;
    b.dKivoValue = v2;
    b.dwFgColor = fg;
    b.dwLabelColor = label;
    kivo::platform::U16Copy(b.szText, 260, text);
    return b;
}

COLORREF Px(const QImage& img, int x, int y) { return FromQColor(img.pixelColor(x, y)); }

QImage Blank(int w, int h, COLORREF c = 0) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(ToQColor(c));
    return img;
}

GRAPH_CONFIG HistogramConfig() {
    GRAPH_CONFIG cfg;
    cfg.dwBarStyle = 2;
    cfg.dwGridColor = RGB(0, 80, 0);
    return cfg;
}

EVImageStyle TestStyle() { return EVImageStyle{ToQString(DefaultFontFace()), 1.0}; }

TEST(EVImageScale, RoundUpAndStep) {
    struct Case {
        double x, scale;
    };
    for (const Case& c : {Case{347, 350}, Case{350, 400}, Case{12, 15}, Case{0.8, 0.85}, Case{1, 1.5}, Case{0, 0}})
        EXPECT_DOUBLE_EQ(RoundUpScale(c.x), c.scale) << c.x;
    struct Step {
        double S, T;
    };
    for (const Step& c : {Step{350, 50}, Step{100, 10}, Step{24000, 5000}, Step{1200, 200}, Step{150, 20}, Step{0, 0}})
        EXPECT_DOUBLE_EQ(GridStep(c.S), c.T) << c.S;

    GRAPH_CONFIG cfg;   // 100, 1200, 1200, 24000
    const std::vector<LOGBAR> bars{Bar(200, 147), Bar(100, 247), Bar(10)};
    EXPECT_DOUBLE_EQ(ScaleMaximum(bars, cfg, PERIOD_DAILY), 350);
    EXPECT_DOUBLE_EQ(ScaleMaximum(bars, cfg, PERIOD_WEEKLY), 1200);
    EXPECT_DOUBLE_EQ(ScaleMaximum(bars, cfg, PERIOD_YEARLY), 24000);
    EXPECT_DOUBLE_EQ(ScaleMaximum(bars, cfg, 9), 350);   // other kinds use the daily minimum
    EXPECT_DOUBLE_EQ(ScaleMaximum({}, cfg, PERIOD_MONTHLY), 1200);
}

// 24 bars of a day in (0, 0, 240, 100), bar 5 of 50 Wh, daily maximum 100, shaded style.
TEST(EVImageHistogram, DayBarPixels) {
    QImage img = Blank(240, 100);
    std::vector<LOGBAR> bars(24);
    bars[5] = Bar(50);
    EVImageState state;
    {
        QPainter p(&img);
        ASSERT_EQ(DrawHistogram(p, {0, 0, 240, 100}, HistogramConfig(), bars, PERIOD_DAILY, 1, state, nullptr), 0u);
    }
    // Scale 100, step 10: ten steps, so only the even ones, at y 80, 60, 40, 20 and 0.
    const COLORREF grid = RGB(0, 80, 0);
    for (int y = 0; y < 100; ++y) {
        const bool line = y % 20 == 0 && y < 100;
        EXPECT_EQ(Px(img, 10, y), line ? grid : 0u) << "y " << y;
        EXPECT_EQ(Px(img, 239, y), line ? grid : 0u) << "y " << y;
    }
    // The bar covers x 51..59, y 50..99.
    for (int y = 50; y < 100; ++y) {
        EXPECT_EQ(Px(img, 53, y), RGB(250, 150, 0)) << y;
        EXPECT_EQ(Px(img, 54, y), RGB(250, 150, 0)) << y;
        EXPECT_EQ(Px(img, 52, y), RGB(210, 110, 0)) << y;
        EXPECT_EQ(Px(img, 55, y), RGB(210, 110, 0)) << y;
        EXPECT_EQ(Px(img, 51, y), RGB(170, 70, 0)) << y;
        EXPECT_EQ(Px(img, 59, y), RGB(50, 30, 0)) << y;
        EXPECT_EQ(Px(img, 50, y), y == 60 || y == 80 ? grid : 0u) << y;
        EXPECT_EQ(Px(img, 60, y), y == 60 || y == 80 ? grid : 0u) << y;
    }
    EXPECT_EQ(Px(img, 55, 49), 0u);
    EXPECT_EQ(Px(img, 55, 40), grid);
}

TEST(EVImageHistogram, GridLinesBySteps) {
    struct Case {
        double value;               // the only bar
        std::vector<int> lines;     // rows of grid lines in a 100-pixel-high histogram
    };
    // 290 → scale 300, step 50: six steps, all drawn. 95 → scale 100, step 10: even steps only.
    const Case cases[] = {{290, {84, 67, 50, 34, 17, 0}}, {95, {80, 60, 40, 20, 0}}};
    for (const Case& c : cases) {
        QImage img = Blank(100, 100);
        GRAPH_CONFIG cfg = HistogramConfig();
        std::vector<LOGBAR> bars{Bar(0), Bar(c.value)};
        EVImageState state;
        {
            QPainter p(&img);
            DrawHistogram(p, {0, 0, 100, 100}, cfg, bars, PERIOD_DAILY, 1, state, nullptr);
        }
        std::vector<int> seen;
        for (int y = 0; y < 100; ++y)
            if (Px(img, 5, y) == cfg.dwGridColor) seen.push_back(y);
        std::vector<int> want = c.lines;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(seen, want) << c.value;
    }
}

TEST(EVImageHistogram, BarHeightsAndTooltips) {
    struct Case {
        double v1, v2;
        LONG top;                  // top of the tooltip rectangle (bar plus stacked part)
        const char16_t* tip;       // consumer format
    };
    // Scale 100 over 100 pixels: a value 1 of 0 or 1 pixel is drawn 2 pixels taller.
    const Case cases[] = {
        {0.5, 0, 98, u"KIVO削減電力量: 0 Wh\r\n消費電力量:       1 Wh"},
        {1.5, 0, 97, u"KIVO削減電力量: 0 Wh\r\n消費電力量:       2 Wh"},
        {2, 0, 98, u"KIVO削減電力量: 0 Wh\r\n消費電力量:       2 Wh"},
        {40, 20.4, 40, u"KIVO削減電力量: 20 Wh\r\n消費電力量:       40 Wh"},
        {0, 30, 68, u"KIVO削減電力量: 30 Wh\r\n消費電力量:       0 Wh"},
    };
    for (const Case& c : cases) {
        QImage img = Blank(100, 100);
        RecordingTips tips;
        EVImageState state;
        std::vector<LOGBAR> bars{Bar(c.v1, c.v2), Bar(0, 0)};
        QPainter p(&img);
        ASSERT_EQ(DrawHistogram(p, {0, 0, 100, 100}, HistogramConfig(), bars, PERIOD_DAILY, 1, state, &tips), 0u);
        ASSERT_EQ(tips.tools.size(), 1u) << c.v1;   // both values 0: no tooltip
        EXPECT_EQ(tips.tools.at(1).rect, (RECT{0, c.top, 50, 100})) << c.v1;
        EXPECT_EQ(tips.tools.at(1).text, c.tip) << c.v1;
    }
    EXPECT_EQ(BarToolTipText(2, 12.5, 3), u"消費電力量:13Wh");
}

TEST(EVImageHistogram, BothValuesZeroDrawNothing) {
    QImage img = Blank(100, 100, RGB(9, 9, 9));
    GRAPH_CONFIG cfg = HistogramConfig();
    cfg.dwBgColor = RGB(9, 9, 9);
    cfg.dwGridColor = RGB(9, 9, 9);
    std::vector<LOGBAR> bars{Bar(0), Bar(0), Bar(0)};
    EVImageState state;
    RecordingTips tips;
    {
        QPainter p(&img);
        DrawHistogram(p, {0, 0, 100, 100}, cfg, bars, PERIOD_DAILY, 1, state, &tips);
    }
    EXPECT_TRUE(tips.tools.empty());
    for (int x = 0; x < 100; ++x) EXPECT_EQ(Px(img, x, 99), RGB(9, 9, 9)) << x;
}

TEST(EVImageHistogram, FlatStyleAndFrameAfterBands) {
    QImage img = Blank(120, 100);
    GRAPH_CONFIG cfg = HistogramConfig();
    cfg.dwBarStyle = 0;
    cfg.dwGridColor = RGB(255, 255, 255);
    cfg.dwBgColor = RGB(255, 255, 255);
    std::vector<LOGBAR> bars{Bar(50), Bar(0), Bar(0)};
    EVImageState state;
    QPainter p(&img);
    DrawHistogram(p, {0, 0, 120, 100}, cfg, bars, PERIOD_WEEKLY, 1, state, nullptr);
    // Before any band: no frame; the flat bar fills its whole slot.
    EXPECT_EQ(Px(img, 0, 99), cfg.dwFgColor);
    EXPECT_EQ(Px(img, 119, 0), RGB(255, 255, 255));
    // Scale 1200 for weeks: 50 Wh is 4 pixels high.
    EXPECT_EQ(Px(img, 20, 96), cfg.dwFgColor);
    EXPECT_EQ(Px(img, 20, 95), RGB(255, 255, 255));

    std::vector<LOGBAR> band{Bar(0, 0, u"A", RGB(1, 2, 3))};
    DrawCombineLabel(p, {0, 100, 10, 110}, cfg, band, BAND_POWERPLAN, TestStyle(), state, nullptr);
    DrawHistogram(p, {0, 0, 120, 100}, cfg, bars, PERIOD_WEEKLY, 1, state, nullptr);
    // Now the picture and the flat bar are framed in black.
    EXPECT_EQ(Px(img, 119, 0), 0u);
    EXPECT_EQ(Px(img, 60, 99), 0u);
    EXPECT_EQ(Px(img, 39, 97), 0u);   // the bar's right frame column
    EXPECT_EQ(Px(img, 20, 97), cfg.dwFgColor);
}

TEST(EVImageHistogram, RedrawReplacesBarTooltips) {
    QImage img = Blank(100, 100);
    RecordingTips tips;
    EVImageState state;
    QPainter p(&img);
    std::vector<LOGBAR> three{Bar(1), Bar(2), Bar(3)};
    DrawHistogram(p, {0, 0, 100, 100}, HistogramConfig(), three, PERIOD_DAILY, 2, state, &tips);
    EXPECT_EQ(state.nBarTipCount, 3u);
    std::vector<LOGBAR> one{Bar(0), Bar(7)};
    DrawHistogram(p, {0, 0, 100, 100}, HistogramConfig(), one, PERIOD_DAILY, 2, state, &tips);
    EXPECT_EQ(tips.deleted, (std::vector<UINT>{3, 2, 1}));
    ASSERT_EQ(tips.tools.size(), 1u);
    EXPECT_EQ(tips.tools.at(1).text, u"消費電力量:7Wh");
    EXPECT_EQ(tips.tools.at(1).rect.left, 50);
}

TEST(EVImageHistogram, MoreThan48BarsRefused) {
    QImage img = Blank(100, 100, RGB(1, 1, 1));
    std::vector<LOGBAR> bars(49, Bar(5, 0, u"x"));
    EVImageState state;
    RecordingTips tips;
    QPainter p(&img);
    const GRAPH_CONFIG cfg = HistogramConfig();
    EXPECT_EQ(DrawHistogram(p, {0, 0, 100, 100}, cfg, bars, PERIOD_DAILY, 1, state, &tips), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DrawHLabel(p, {0, 0, 100, 100}, cfg, bars, PERIOD_DAILY, TestStyle()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DrawCombineLabel(p, {0, 0, 100, 100}, cfg, bars, BAND_POWERPLAN, TestStyle(), state, &tips),
              ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(tips.tools.empty());
    EXPECT_EQ(Px(img, 50, 99), RGB(1, 1, 1));
    // 48 bars are fine; no bars are refused by the label functions.
    bars.pop_back();
    EXPECT_EQ(DrawHistogram(p, {0, 0, 100, 100}, cfg, bars, PERIOD_DAILY, 1, state, &tips), 0u);
    EXPECT_EQ(DrawHLabel(p, {0, 0, 100, 100}, cfg, {}, PERIOD_DAILY, TestStyle()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DrawCombineLabel(p, {0, 0, 100, 100}, cfg, {}, BAND_POWERSTATE, TestStyle(), state, &tips),
              ERROR_INVALID_PARAMETER);
}

TEST(EVImageGradation, NarrowBars) {
    QImage img = Blank(10, 10);
    QPainter p(&img);
    // One pixel wide: w·P/100 is 0, so every column keeps the colour instead of dividing by zero.
    EXPECT_EQ(DrawHorizontalGradation(p, {2, 0, 3, 10}, RGB(200, 100, 50), 35, 80, true), 0u);
    for (int y = 0; y < 10; ++y) {
        EXPECT_EQ(Px(img, 2, y), RGB(200, 100, 50));
        EXPECT_EQ(Px(img, 3, y), RGB(200, 100, 50));   // the right edge column is part of the shading
    }
    EXPECT_EQ(Px(img, 4, 0), 0u);
    EXPECT_EQ(DrawHorizontalGradation(p, {5, 0, 5, 10}, RGB(200, 100, 50), 35, 80, true), ERROR_INVALID_PARAMETER);
    // Lightening stops at a component that would pass 255.
    EXPECT_EQ(DrawHorizontalGradation(p, {0, 0, 8, 1}, RGB(250, 100, 0), 35, 80, false), 0u);
    EXPECT_EQ(Px(img, 2, 0), RGB(250, 100, 0));
    EXPECT_EQ(Px(img, 1, 0), RGB(250, 140, 40));
}

// The ink (pixels differing from the background) of a region: its bounding box.
QRect Ink(const QImage& img, const QRect& region, COLORREF bg) {
    QRect box;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (Px(img, x, y) != bg) box |= QRect(x, y, 1, 1);
    return box;
}

TEST(EVImageLabels, ValueLabelsSitOnTheirGridLines) {
    QImage img = Blank(60, 240);
    GRAPH_CONFIG cfg;
    cfg.dwLabelColor = RGB(255, 255, 255);
    std::vector<LOGBAR> bars{Bar(290)};   // scale 300, step 50: labels 0, 50 … 300
    {
        QPainter p(&img);
        ASSERT_EQ(DrawVLabel(p, {0, 20, 60, 220}, cfg, bars, PERIOD_DAILY, TestStyle()), 0u);
    }
    for (int i = 0; i <= 6; ++i) {
        const int y = 220 - (200 * i * 50) / 300;
        const QRect ink = Ink(img, QRect(0, y - 12, 60, 24), 0);
        ASSERT_FALSE(ink.isNull()) << i;
        EXPECT_NEAR(ink.center().y(), y, 4) << i;
        EXPECT_LE(ink.right(), 60 - 4 - 1) << i;   // right-aligned 4 pixels from the edge
        EXPECT_GE(ink.right(), 60 - 4 - 4) << i;
    }
    // Half-way between the labels 0 and 50 there is no text.
    EXPECT_TRUE(Ink(img, QRect(0, 202, 60, 3), 0).isNull());
}

TEST(EVImageLabels, HourLabelsCentreOnTheBoundary) {
    QImage img = Blank(480, 30);
    GRAPH_CONFIG cfg;
    cfg.dwLabelColor = RGB(255, 255, 255);
    std::vector<LOGBAR> bars(24);
    for (int i = 0; i < 24; ++i) kivo::platform::U16Copy(bars[i].szText, 260, i == 12 ? u"12" : u"");
    {
        QPainter p(&img);
        ASSERT_EQ(DrawHLabel(p, {0, 0, 480, 30}, cfg, bars, PERIOD_DAILY, TestStyle()), 0u);
    }
    const QRect ink = Ink(img, img.rect(), 0);
    ASSERT_FALSE(ink.isNull());
    EXPECT_NEAR(ink.center().x(), 240, 3);

    // Other periods centre the label under the bar.
    QImage week = Blank(480, 30);
    std::vector<LOGBAR> days{Bar(0, 0, u""), Bar(0, 0, u"8")};
    {
        QPainter p(&week);
        ASSERT_EQ(DrawHLabel(p, {0, 0, 480, 30}, cfg, days, PERIOD_WEEKLY, TestStyle()), 0u);
    }
    const QRect inkW = Ink(week, week.rect(), 0);
    ASSERT_FALSE(inkW.isNull());
    EXPECT_NEAR(inkW.center().x(), 360, 3);
}

TEST(EVImageLabels, StrideLeavesAGapBetweenNeighbours) {
    struct Case {
        double pitch;
        int extent;
        int stride;
    } cases[] = {{40, 20, 1}, {23, 20, 1}, {22.9, 20, 2}, {12, 20, 2}, {5, 20, 8}, {0, 20, 64}};
    for (const Case& c : cases) EXPECT_EQ(LabelStride(c.pitch, c.extent), c.stride) << c.pitch << " " << c.extent;
}

// Labels of every period, in the narrowest and the widest plot the view makes and at the smallest and
// largest scale: no two overlap (a gap of at least kLabelGap - 1 pixels), each sits where the view puts it,
// and where all fit all are drawn.
TEST(EVImageLabels, NeverOverlap) {
    const QFont font = TestStyle().WorkFont(18);
    struct Case {
        int kind, count, width, height;
        double top;
        bool allH, allV;   // every label fits
    } cases[] = {
        {PERIOD_DAILY, 24, 520, 100, 1, false, false},   // eleven energy labels in 100 pixels
        {PERIOD_DAILY, 24, 520, 240, 24000, false, true},
        {PERIOD_DAILY, 24, 200, 100, 24000, false, false},
        {PERIOD_WEEKLY, 7, 520, 150, 1, true, false},
        {PERIOD_WEEKLY, 7, 100, 150, 99999, false, false},
        {PERIOD_MONTHLY, 31, 520, 150, 1, false, false},   // "101112" ran together here
        {PERIOD_MONTHLY, 31, 1200, 150, 24000, true, true},
        {PERIOD_YEARLY, 12, 520, 150, 1, true, false},
        {PERIOD_YEARLY, 12, 120, 150, 99999, false, false},
    };
    GRAPH_CONFIG cfg;
    cfg.dMaxWhDaily = cfg.dMaxWhWeekly = cfg.dMaxWhMonthly = cfg.dMaxWhYearly = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " width " << c.width << " height " << c.height
                                        << " top " << c.top);
        std::vector<LOGBAR> bars;
        for (int i = 0; i < c.count; ++i) {
            const int label = c.kind == PERIOD_DAILY ? i : i + 1;
            bars.push_back(Bar(i == 0 ? c.top : 0, 0, reinterpret_cast<const char16_t*>(QString::number(label).utf16())));
        }
        const RECT h{60, 0, 60 + c.width, 20};
        const auto hl = HLabelLayout(h, bars, c.kind, font);
        ASSERT_FALSE(hl.empty());
        EXPECT_EQ(hl.front().text, QString(c.kind == PERIOD_DAILY ? "0" : "1"));
        for (size_t i = 1; i < hl.size(); ++i)
            EXPECT_GE(hl[i].ink.left - hl[i - 1].ink.right, kLabelGap - 1) << hl[i].text.toStdString();
        if (c.allH) {
            EXPECT_EQ(hl.size(), size_t(c.count));
        }
        for (const LabelBox& l : hl) {
            EXPECT_LE(l.cell.left, l.ink.left);   // the cell holds the whole text
            EXPECT_GE(l.cell.right, l.ink.right);
        }

        const RECT v{0, 0, 56, c.height};
        const auto vl = VLabelLayout(v, cfg, bars, c.kind, font);
        ASSERT_FALSE(vl.empty());
        EXPECT_EQ(vl.front().text, QString("0"));
        for (size_t i = 1; i < vl.size(); ++i)
            EXPECT_GE(vl[i - 1].ink.top - vl[i].ink.bottom, kLabelGap - 1) << vl[i].text.toStdString();
        const double S = ScaleMaximum(bars, cfg, c.kind);
        if (c.allV) {
            EXPECT_EQ(vl.size(), size_t(std::floor(S / GridStep(S))) + 1);
        }
    }
}

LOGBAR Cell(const char16_t* text, COLORREF fg, COLORREF label) { return Bar(0, 0, text, fg, label); }

TEST(EVImageBands, DayBandsColoursAndTooltips) {
    QImage img = Blank(480, 80, RGB(255, 0, 255));
    GRAPH_CONFIG band;
    band.dwFgColor = band.dwBgColor = 0xF0F0F0;
    // Hours 0..11 on AC under the high-performance plan, 12..23 in S3/S4 (grey, no text).
    std::vector<LOGBAR> plan, state;
    for (int h = 0; h < 24; ++h) {
        plan.push_back(h < 12 ? Cell(u"高性能", RGB(71, 102, 255), 0xFFFFFF) : Cell(u"", 0xF0F0F0, 0));
        state.push_back(h < 12 ? Cell(u"AC動作中", RGB(255, 223, 197), 0) : Cell(u"", 0xF0F0F0, 0));
    }
    EVImageState st;
    RecordingTips tips;
    {
        QPainter p(&img);
        ASSERT_EQ(DrawCombineLabel(p, {0, 0, 480, 40}, band, plan, BAND_POWERPLAN, TestStyle(), st, &tips), 0u);
        ASSERT_EQ(DrawCombineLabel(p, {0, 40, 480, 80}, band, state, BAND_POWERSTATE, TestStyle(), st, &tips), 0u);
    }
    // One tooltip per merged cell: plan ids from 201, state ids from 101.
    ASSERT_EQ(tips.tools.size(), 4u);
    EXPECT_EQ(tips.tools.at(201).rect, (RECT{0, 0, 240, 40}));
    EXPECT_EQ(tips.tools.at(201).text, u"高性能");
    EXPECT_EQ(tips.tools.at(202).rect, (RECT{240, 0, 480, 40}));
    EXPECT_EQ(tips.tools.at(101).rect, (RECT{0, 40, 240, 80}));
    EXPECT_EQ(tips.tools.at(101).text, u"AC動作中");
    EXPECT_EQ(tips.tools.at(102).rect, (RECT{240, 40, 480, 80}));

    EXPECT_EQ(Px(img, 10, 10), RGB(71, 102, 255));
    EXPECT_EQ(Px(img, 10, 50), RGB(255, 223, 197));
    EXPECT_EQ(Px(img, 300, 10), 0xF0F0F0u);
    EXPECT_EQ(Px(img, 300, 50), 0xF0F0F0u);
    // White text in the plan cell, dark text in the state cell, nothing in the empty cells.
    bool white = false;
    for (int y = 4; y < 36; ++y)
        for (int x = 4; x < 236; ++x) white |= img.pixelColor(x, y).red() > 200;
    EXPECT_TRUE(white);
    EXPECT_FALSE(Ink(img, QRect(4, 44, 232, 32), RGB(255, 223, 197)).isNull());
    EXPECT_TRUE(Ink(img, QRect(244, 4, 232, 32), 0xF0F0F0).isNull());
    EXPECT_TRUE(Ink(img, QRect(244, 44, 232, 32), 0xF0F0F0).isNull());
    // Black cell borders and outline: left edges, top row, the right column at right − 1.
    EXPECT_EQ(Px(img, 240, 20), 0u);
    EXPECT_EQ(Px(img, 0, 20), 0u);
    EXPECT_EQ(Px(img, 100, 0), 0u);
    EXPECT_EQ(Px(img, 479, 20), 0u);
    EXPECT_EQ(Px(img, 100, 40), 0u);   // the state band's top edge

    // A redraw of one plan over the whole day: the two old tooltips go, one comes.
    std::vector<LOGBAR> one(24, Cell(u"KIVO", RGB(193, 255, 203), 0));
    {
        QPainter p(&img);
        DrawCombineLabel(p, {0, 0, 480, 40}, band, one, BAND_POWERPLAN, TestStyle(), st, &tips);
    }
    EXPECT_EQ(tips.deleted, (std::vector<UINT>{202, 201}));
    EXPECT_EQ(tips.tools.count(201), 1u);
    EXPECT_EQ(tips.tools.count(202), 0u);
    EXPECT_EQ(tips.tools.at(201).rect, (RECT{0, 0, 480, 40}));
    EXPECT_EQ(st.m_nPrevPPTipNum, 201u);

    // Leaving the day view removes the band tooltips.
    DelToolTipDaily(BAND_POWERPLAN, st, &tips);
    DelToolTipDaily(BAND_POWERSTATE, st, &tips);
    EXPECT_TRUE(tips.tools.empty());
    EXPECT_EQ(st.m_nPrevPPTipNum, 200u);
    EXPECT_EQ(st.m_nPrevPSTipNum, 100u);
}

TEST(EVImagePicture, CreatesFillsAndCopies) {
    CEVImage image;
    const GRAPH_CONFIG cfg;
    std::vector<LOGBAR> bars{Bar(1)};
    EXPECT_EQ(image.DrawHistogram({0, 0, 10, 10}, &cfg, bars, 1, 1, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(image.FillBgColor({0, 0, 10, 10}, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(image.SetMemDC({0, 0, 40, 30}, RGB(1, 2, 3)), 0u);
    EXPECT_EQ(Px(image.Image(), 39, 29), RGB(1, 2, 3));
    EXPECT_EQ(image.DrawHistogram({0, 0, 10, 10}, nullptr, bars, 1, 1, nullptr), ERROR_INVALID_PARAMETER);
    const COLORREF red = RGB(255, 0, 0);
    ASSERT_EQ(image.FillBgColor({0, 0, 20, 30}, &red, nullptr), 0u);
    ASSERT_EQ(image.FillBgColor({20, 0, 40, 30}, nullptr, nullptr), 0u);   // button face
    EXPECT_EQ(Px(image.Image(), 19, 0), red);
    EXPECT_EQ(Px(image.Image(), 20, 0), 0xF0F0F0u);

    // Update copies only the clip box.
    QImage screen = Blank(40, 30);
    {
        QPainter p(&screen);
        image.Update(p, QRect(15, 0, 10, 30));
    }
    EXPECT_EQ(Px(screen, 14, 5), 0u);
    EXPECT_EQ(Px(screen, 15, 5), red);
    EXPECT_EQ(Px(screen, 24, 5), 0xF0F0F0u);
    EXPECT_EQ(Px(screen, 25, 5), 0u);
}

TEST(EVImagePicture, WidgetSizeAndTooltips) {
    QWidget control;
    control.resize(300, 120);
    CEVImage image(&control);
    EXPECT_EQ(image.Image().size(), QSize(300, 120));
    EXPECT_EQ(image.State().m_nPrevPPTipNum, 200u);
    EXPECT_EQ(image.State().m_nPrevPSTipNum, 100u);

    // The widget's tooltip control answers by rectangle, and the drawing calls keep it current.
    CWidgetToolTips tips(&control);
    const GRAPH_CONFIG cfg;
    std::vector<LOGBAR> bars{Bar(50), Bar(0), Bar(80, 20)};
    ASSERT_EQ(image.DrawHistogram({0, 0, 300, 100}, &cfg, bars, PERIOD_DAILY, 2, &tips), 0u);
    EXPECT_EQ(tips.Count(), 2u);
    ASSERT_NE(tips.TextAt(QPoint(50, 99)), nullptr);
    EXPECT_EQ(*tips.TextAt(QPoint(50, 99)), u"消費電力量:50Wh");
    EXPECT_EQ(tips.TextAt(QPoint(150, 99)), nullptr);   // an empty bar has none
    EXPECT_EQ(tips.TextAt(QPoint(50, 10)), nullptr);    // above the bar
    ASSERT_NE(tips.TextAt(QPoint(250, 40)), nullptr);   // the stacked part (y 34..46 of a scale of 150) counts
    EXPECT_EQ(tips.TextAt(QPoint(250, 33)), nullptr);
    std::vector<LOGBAR> none{Bar(0)};
    image.DrawHistogram({0, 0, 300, 100}, &cfg, none, PERIOD_DAILY, 2, &tips);
    EXPECT_EQ(tips.Count(), 0u);
}

}  // namespace
