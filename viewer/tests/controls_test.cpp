// Owner-drawn controls: the tab control's region and look, transparent bitmaps, the bitmap button, and
// Japanese text in the dialog font.
#include <QFontInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QRawFont>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "Controls.h"
#include "Resource.h"
#include "StringTable.h"
#include "viewer_test_util.h"

using viewer_test::App;
using viewer_test::ColorDistance;

namespace {

// Five 80-pixel tabs of height 20 starting at (2, 2), in a 420 x 300 client.
std::array<WinRect, 5> FiveTabs() {
    std::array<WinRect, 5> r;
    for (int i = 0; i < 5; ++i) r[i] = WinRect{2 + i * 80, 2, 2 + (i + 1) * 80, 22};
    return r;
}
const WinRect kClient{0, 0, 420, 300};

std::vector<QPoint> Pts(std::initializer_list<std::pair<int, int>> list) {
    std::vector<QPoint> out;
    for (auto [x, y] : list) out.emplace_back(x, y);
    return out;
}

}  // namespace

TEST(TabRegion, VerticesForFirstMiddleAndLastSelection) {
    struct Case {
        int selected;
        std::vector<QPoint> expected;
    };
    const Case cases[] = {
        // First tab selected: the body's left edge starts at x 0, the second tab has no left corner.
        {0, Pts({{402, 22}, {420, 22}, {420, 300}, {0, 300}, {0, 22}, {0, 22},
                 {0, 2}, {2, 0}, {82, 0}, {83, 1},
                 {86, 2}, {86, 2}, {161, 2}, {162, 3},
                 {162, 4}, {164, 2}, {241, 2}, {242, 3},
                 {242, 4}, {244, 2}, {321, 2}, {322, 3},
                 {322, 4}, {324, 2}, {401, 2}, {402, 3}})},
        // Middle tab selected: it is widened and raised, its left neighbour's corner stays flat.
        {2, Pts({{402, 22}, {420, 22}, {420, 300}, {0, 300}, {0, 22}, {2, 22},
                 {2, 4}, {4, 2}, {81, 2}, {82, 3},
                 {82, 4}, {84, 2}, {161, 2}, {161, 2},
                 {160, 2}, {162, 0}, {242, 0}, {243, 1},
                 {246, 2}, {246, 2}, {321, 2}, {322, 3},
                 {322, 4}, {324, 2}, {401, 2}, {402, 3}})},
        // Last tab selected: the region reaches 2 pixels further right.
        {4, Pts({{404, 22}, {420, 22}, {420, 300}, {0, 300}, {0, 22}, {2, 22},
                 {2, 4}, {4, 2}, {81, 2}, {82, 3},
                 {82, 4}, {84, 2}, {161, 2}, {162, 3},
                 {162, 4}, {164, 2}, {241, 2}, {242, 3},
                 {242, 4}, {244, 2}, {321, 2}, {321, 2},
                 {320, 2}, {322, 0}, {402, 0}, {403, 1}})},
    };
    for (const Case& c : cases) {
        const std::vector<QPoint> got = TabRegion(FiveTabs(), c.selected, kClient);
        ASSERT_EQ(size_t(kTabRegionVertices), got.size()) << "selected " << c.selected;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.expected[i], got[i]) << "selected " << c.selected << " vertex " << i;
        }
    }
}

TEST(TabPainting, OutlineShadingAndWhiteActiveTab) {
    App();
    QImage img(420, 300, QImage::Format_RGB32);
    img.fill(Qt::red);
    {
        QPainter p(&img);
        PaintTabBackground(p, kClient, FiveTabs(), 2);
        PaintTabs(p, kClient, FiveTabs(), 2, QStringList{"", "", "", "", ""}, QFont());
    }
    const QRgb outline = kTabOutline;
    EXPECT_EQ(qRgb(50, 130, 0), outline);
    // Tab 0 (inactive): outline on its top edge, then 237 -> 233 down to the middle (y 12), 223 -> 221 below.
    EXPECT_EQ(outline, img.pixel(40, 2));
    EXPECT_LE(ColorDistance(qRgb(237, 237, 237), img.pixel(40, 3)), 1);
    EXPECT_LE(ColorDistance(qRgb(233, 233, 233), img.pixel(40, 11)), 1);
    EXPECT_LE(ColorDistance(qRgb(223, 223, 223), img.pixel(40, 12)), 1);
    EXPECT_LE(ColorDistance(qRgb(221, 221, 221), img.pixel(40, 21)), 1);
    // The shading runs downwards: lighter above than below within each half.
    EXPECT_GT(qRed(img.pixel(40, 3)), qRed(img.pixel(40, 11)));
    EXPECT_GT(qRed(img.pixel(40, 12)), qRed(img.pixel(40, 21)));
    // The selected tab is raised by 2 and white inside; the body is white inside a green outline.
    EXPECT_EQ(outline, img.pixel(200, 0));
    EXPECT_EQ(qRgb(255, 255, 255), img.pixel(200, 10));
    EXPECT_EQ(qRgb(255, 255, 255), img.pixel(200, 150));
    EXPECT_EQ(outline, img.pixel(0, 150));
    EXPECT_EQ(outline, img.pixel(419, 150));
    EXPECT_EQ(outline, img.pixel(200, 299));
    // The body stays open under the selected tab and closed under the others.
    EXPECT_EQ(qRgb(255, 255, 255), img.pixel(200, 22));
    EXPECT_EQ(outline, img.pixel(40, 22));
}

TEST(TransparentBitmap, LeavesOutTheTopLeftColour) {
    App();
    QImage bitmap(8, 8, QImage::Format_RGB32);
    bitmap.fill(QColor(255, 0, 255));
    for (int y = 2; y < 6; ++y)
        for (int x = 2; x < 6; ++x) bitmap.setPixel(x, y, qRgb(0, 160, 0));
    CEVStatic ctl;
    EXPECT_EQ(nullptr, ctl.SetImage(&bitmap));
    QImage target(16, 16, QImage::Format_RGB32);
    target.fill(Qt::blue);
    {
        QPainter p(&target);
        ASSERT_TRUE(ctl.DrawItem(p, QRect(0, 0, 16, 16)));
    }
    EXPECT_EQ(qRgb(0, 0, 255), target.pixel(1, 1));     // magenta left out
    EXPECT_EQ(qRgb(0, 0, 255), target.pixel(14, 14));
    EXPECT_EQ(qRgb(0, 160, 0), target.pixel(8, 8));     // stretched x2
    EXPECT_EQ(qRgb(0, 160, 0), target.pixel(5, 5));
}

TEST(TransparentBitmap, StaticKeepsItsImageAgainstNullAndRepaintsOnlyOnChange) {
    App();
    QImage a(4, 4, QImage::Format_RGB32), b(4, 4, QImage::Format_RGB32);
    CEVStatic ctl;
    QImage target(4, 4, QImage::Format_RGB32);
    QPainter p(&target);
    EXPECT_FALSE(ctl.DrawItem(p, target.rect()));   // no image: undrawn
    ctl.SetImage(&a);
    EXPECT_EQ(1, ctl.RepaintRequests());
    EXPECT_EQ(&a, ctl.SetImage(&a));                 // same image: no repaint
    EXPECT_EQ(1, ctl.RepaintRequests());
    EXPECT_EQ(nullptr, ctl.SetImage(nullptr));       // null: ignored
    EXPECT_EQ(&a, ctl.GetImage());
    EXPECT_EQ(&a, ctl.SetImage(&b));
    EXPECT_EQ(2, ctl.RepaintRequests());
    EXPECT_EQ(&b, ctl.GetImage());
}

TEST(BitmapButton, ChoosesTheBitmapByStateFirstMatchWins) {
    struct Case {
        ButtonDrawState state;
        int hover;
        std::array<bool, 4> has;   // normal, selected, focus, disabled
        ButtonBitmap expected;
    };
    const std::array<bool, 4> all = {true, true, true, true};
    const Case cases[] = {
        {{true, true, true}, 1, all, kBmpSelected},
        {{true, true, false}, 1, {true, false, true, true}, kBmpFocus},        // no selected bitmap
        {{false, true, false}, 1, {true, true, false, true}, kBmpNormal},      // focused without focus bitmap
        {{false, false, true}, 1, all, kBmpDisabled},
        {{false, false, true}, 1, {true, true, true, false}, kBmpNormal},
        {{false, false, false}, 0, all, kBmpFocus},                            // hovered: the focus image
        {{false, false, false}, 0, {true, true, false, true}, kBmpFocus},      // ... even when it is empty
        {{false, false, false}, 1, all, kBmpNormal},
        {{true, false, false}, 0, all, kBmpSelected},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].expected, ChooseButtonBitmap(cases[i].state, cases[i].hover, cases[i].has)) << "case " << i;
    }
}

TEST(BitmapButton, HoverWithoutFocusBitmapLeavesItUndrawnAndDoubleClickIsTwoClicks) {
    App();
    QImage normal(10, 10, QImage::Format_RGB32);
    normal.fill(Qt::black);
    normal.setPixel(5, 5, qRgb(0, 200, 0));
    CTransBmpButton button;
    button.SetBitmaps(normal, QImage(), QImage(), QImage());
    button.resize(10, 10);
    QImage target(10, 10, QImage::Format_RGB32);
    target.fill(Qt::white);
    {
        QPainter p(&target);
        EXPECT_TRUE(button.DrawItem(p, target.rect(), ButtonDrawState{false, true, false}));
        button.SetHoverState(0);
        EXPECT_FALSE(button.DrawItem(p, target.rect(), ButtonDrawState{}));
    }
    EXPECT_EQ(qRgb(255, 255, 255), target.pixel(0, 0));   // black (transparent colour) left out
    EXPECT_EQ(qRgb(0, 200, 0), target.pixel(5, 5));

    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    const QPointF at(5, 5);
    auto send = [&](QEvent::Type type) {
        QMouseEvent ev(type, at, button.mapToGlobal(at), Qt::LeftButton,
                       type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&button, &ev);
    };
    send(QEvent::MouseButtonPress);
    send(QEvent::MouseButtonRelease);
    send(QEvent::MouseButtonDblClick);
    send(QEvent::MouseButtonRelease);
    EXPECT_EQ(2, clicks.count());
}

TEST(DialogFont, JapaneseRendersWithRealGlyphs) {
    App();
    const QFont font(ResString(IDS_FONT_FACE), 9);
    const QString family = QFontInfo(font).family();
    const QRawFont raw = QRawFont::fromFont(font);
    const QString text = ResString(IDS_LOG_TITLE);
    ASSERT_EQ(QString::fromUtf16(u"消費電力量"), text);
    std::vector<QImage> glyphs;
    for (QChar ch : text) {
        EXPECT_TRUE(raw.supportsCharacter(ch)) << family.toStdString() << " lacks U+" << std::hex << int(ch.unicode());
        QImage img(32, 32, QImage::Format_RGB32);
        img.fill(Qt::white);
        QPainter p(&img);
        p.setFont(QFont(ResString(IDS_FONT_FACE), 18));
        p.setPen(Qt::black);
        p.drawText(img.rect(), Qt::AlignCenter, QString(ch));
        p.end();
        int ink = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) ink += qRed(img.pixel(x, y)) < 128;
        EXPECT_GT(ink, 10) << "no ink for U+" << std::hex << int(ch.unicode());
        glyphs.push_back(img);
    }
    // A missing glyph renders as the same box for every character; real glyphs all differ.
    for (size_t i = 0; i < glyphs.size(); ++i)
        for (size_t j = i + 1; j < glyphs.size(); ++j) {
            if (text[int(i)] == text[int(j)]) continue;
            EXPECT_NE(glyphs[i], glyphs[j]) << "glyphs " << i << " and " << j << " look alike";
        }
}
