// The monitor view's point colours and legend from the plan settings.
#include <gtest/gtest.h>

#include <QWidget>

#include <cstring>

#include "ChildViews.h"
#include "LogConfig.h"
#include "MonitorPlans.h"
#include "Resource.h"
#include "RtPlot.h"
#include "RootConfig.h"
#include "kivo/testing/testing.h"
#include "viewer_test_util.h"

using kivo::testing::TempRoot;

namespace {
QString Q(const char16_t* s) { return QString::fromUtf16(s); }
}  // namespace

TEST(MonitorPlans, PointColourByPlanNameAndEdition) {
    viewer_test::App();
    TempRoot root;
    struct Case {
        DWORD cnr;
        const char16_t* plan;
        QRgb color;
    };
    // Some cases show how names match. In the consumer edition "Morvi" matches but "morvi" gets
    // the colour for other plans, so matching is case-sensitive. An empty name gets the "KIVO"
    // colour in the consumer edition but the fourth colour, (163, 73, 164), in the commercial one.
    const Case defaults[] = {
        {CNR_CONSUMER, u"KIVO", qRgb(166, 255, 59)},   {CNR_CONSUMER, u"", qRgb(166, 255, 59)},
        {CNR_CONSUMER, u"Morvi", qRgb(63, 209, 255)},  {CNR_CONSUMER, u"morvi", qRgb(255, 174, 201)},
        {CNR_CONSUMER, u"Other", qRgb(255, 174, 201)}, {CNR_COMMERCIAL, u"高性能", qRgb(43, 52, 237)},
        {CNR_COMMERCIAL, u"標準", qRgb(63, 209, 255)},  {CNR_COMMERCIAL, u"KIVO", qRgb(166, 255, 59)},
        {CNR_COMMERCIAL, u"", qRgb(163, 73, 164)},
    };
    const MonitorPlans d = MonitorPlans::FromRegistry();   // nothing stored: the defaults
    for (const Case& c : defaults) EXPECT_EQ(c.color, PlanColor(d, c.cnr, Q(c.plan))) << Q(c.plan).toStdString();

    // "Cml1" lists commercial names for the first commercial colour, so "Office" takes the colour
    // that 高性能 has by default. "Cnr1" lists consumer names for the first consumer colour, which
    // "Morvi" has by default.
    kivo::testing::SetRegMultiSz(REGKEY_PATH_ROOT, u"PlanNameCml1", {u"Office"});
    kivo::testing::SetRegMultiSz(REGKEY_PATH_ROOT, u"PlanNameCnr1", {u"A", u"B", u"C"});
    // The DWORD is read as 0x00BBGGRR: 0x00030201 gives red 0x01, green 0x02 and blue 0x03, that
    // is qRgb(1, 2, 3). It replaces the consumer colour for names found in no list.
    kivo::testing::SetRegDword(REGKEY_PATH_ROOT, u"FgColorCnr0", 0x00030201);
    const MonitorPlans r = MonitorPlans::FromRegistry();
    EXPECT_EQ(qRgb(43, 52, 237), PlanColor(r, CNR_COMMERCIAL, Q(u"Office")));
    // The lower-case name misses the list and falls to the commercial colour for other plans.
    EXPECT_EQ(qRgb(163, 73, 164), PlanColor(r, CNR_COMMERCIAL, Q(u"office")));
    EXPECT_EQ(qRgb(63, 209, 255), PlanColor(r, CNR_CONSUMER, Q(u"B")));   // second name counts
    EXPECT_EQ(qRgb(1, 2, 3), PlanColor(r, CNR_CONSUMER, Q(u"C")));        // a third does not
    // The legend row joins the listed names that count with "/" after its prefix, so "C" is left
    // out just as it is for colour.
    EXPECT_EQ(Q(u"電源プラン:A/B"), Legend(r, CNR_CONSUMER).text[0]);
}

// Legend rows and swatches run in the same order, so the consumer defaults pair Morvi, KIVO and
// other plans with the first three colours. Only the commercial edition shows a fourth row, "その他",
// with its colour for other plans.
TEST(MonitorPlans, LegendPerEdition) {
    viewer_test::App();
    TempRoot root;
    const MonitorPlans d = MonitorPlans::FromRegistry();
    const MonitorLegend cnr = Legend(d, CNR_CONSUMER);
    EXPECT_EQ(Q(u"電源プラン:Morvi"), cnr.text[0]);
    EXPECT_EQ(Q(u"電源プラン:KIVO"), cnr.text[1]);
    EXPECT_EQ(Q(u"他の電源プラン"), cnr.text[2]);
    EXPECT_FALSE(cnr.fourthShown);
    EXPECT_EQ(qRgb(63, 209, 255), cnr.swatch[0]);
    EXPECT_EQ(qRgb(166, 255, 59), cnr.swatch[1]);
    EXPECT_EQ(qRgb(255, 174, 201), cnr.swatch[2]);
    const MonitorLegend cml = Legend(d, CNR_COMMERCIAL);
    EXPECT_EQ(Q(u"高性能"), cml.text[0]);
    EXPECT_EQ(Q(u"その他"), cml.text[3]);
    EXPECT_TRUE(cml.fourthShown);
    EXPECT_EQ(qRgb(163, 73, 164), cml.swatch[3]);
}

TEST(MonitorView, LegendIntervalAndOnePointPerTick) {
    viewer_test::App();
    TempRoot root;
    kivo::testing::SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo", u"Interval", 0);   // counts as absent
    QWidget host;
    host.resize(600, 400);
    ROOT_CONFIG cfg;
    cfg.cnrType = CNR_CONSUMER;
    cfg.dwLoggingState = 1;
    auto* view = new CEVChildDlgMonitor(&host);
    view->SetRootConfig(&cfg);
    ASSERT_TRUE(view->Create(&host));
    // With the stored interval treated as absent, the view uses 5000 as its period.
    EXPECT_EQ(5000, view->Interval());
    EXPECT_EQ(Q(u"電源プラン:Morvi"), view->GetDlgItemText(IDC_MON_LEGEND1));
    EXPECT_EQ(Q(u"他の電源プラン"), view->GetDlgItemText(IDC_MON_LEGEND3));
    EXPECT_TRUE(view->GetDlgItem(IDC_MON_LEGEND4)->isHidden());
    ASSERT_NE(nullptr, view->Plot());
    // The plot lies below the unit label, starting one pixel under its bottom edge, and ends above
    // the first legend swatch.
    EXPECT_LT(view->Plot()->geometry().bottom(), view->GetDlgItem(IDC_MON_SWATCH1)->y());
    EXPECT_EQ(view->Plot()->y(), view->GetDlgItem(IDC_MON_UNIT)->geometry().bottom() + 1);

    PIPEDATA_SYSINFO info{};
    info.dwCommand = 1;
    info.dbWatt = 42.0;
    const std::u16string morvi = u"Morvi";
    // Only the UTF-16 units are copied, at 2 bytes each, with no terminator. The zero-initialised
    // struct supplies the end of the string.
    std::memcpy(info.szPowerPlan, morvi.data(), morvi.size() * 2);
    view->Apply(reinterpret_cast<const BYTE*>(&info));
    // Each tick appends one point. The second tick comes with no new notice, so it repeats the
    // last value and colour.
    view->OnTimer(1);
    view->OnTimer(1);   // no new notice: the value repeats
    const auto& pts = view->Plot()->Data().points;
    ASSERT_GE(pts.size(), 2u);
    // COLORREF packs the blue byte highest, so R 0x3F, G 0xD1 and B 0xFF read as 0xFFD13F.
    for (size_t i = pts.size() - 2; i < pts.size(); ++i) {
        EXPECT_EQ(42.0, pts[i].dValue);
        EXPECT_EQ(COLORREF(0xFFD13F), pts[i].crColor);   // RGB(63, 209, 255)
    }
    // Once logging is off, the next tick appends -1.0 rather than repeating 42.
    view->SetLoggingState(0);
    view->OnTimer(1);
    EXPECT_EQ(-1.0, view->Plot()->Data().points.back().dValue);
}

// This system's plans are named "High performance", "Balanced" and "Power saver": the default settings the
// package and the sandbox root install make them twins of the localised names, so the live line, the
// legend and the day bands colour them as their twins.
TEST(MonitorPlans, DefaultSettingsKnowThisSystemsPlanNames) {
    viewer_test::App();
    TempRoot root;
    // The helper program imports the packaged defaults file into the sandbox root. A nonzero
    // status fails the test and prints the program's output.
    const auto imported = kivo::testing::Run(
        {kivo::testing::Program("kivoreg"), "import", QT_TESTCASE_SOURCEDIR "/../../packaging/kivo-defaults.reg"});
    ASSERT_EQ(0, imported.status) << imported.out;
    const MonitorPlans p = MonitorPlans::FromRegistry();
    struct Case {
        DWORD cnr;
        const char16_t *plan, *twin;
    } cases[] = {
        {CNR_COMMERCIAL, u"High performance", u"高性能"}, {CNR_COMMERCIAL, u"Balanced", u"標準"},
        {CNR_COMMERCIAL, u"Power saver", u"KIVO"},        {CNR_CONSUMER, u"Balanced", u"Morvi"},
        {CNR_CONSUMER, u"Power saver", u"KIVO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Q(c.plan).toStdString());
        // Each system name must take its twin's colour, and that colour must differ from the one
        // an unlisted name gets.
        EXPECT_EQ(PlanColor(p, c.cnr, Q(c.twin)), PlanColor(p, c.cnr, Q(c.plan)));
        EXPECT_NE(PlanColor(p, c.cnr, Q(u"someone's own plan")), PlanColor(p, c.cnr, Q(c.plan)));
    }
    // an empty plan name is no twin of any plan
    EXPECT_EQ(p.cmlColor[0], PlanColor(p, CNR_COMMERCIAL, Q(u"")));
    // When the English name is stored beside the localised one, the legend shows both joined by
    // "/".
    EXPECT_EQ(Q(u"高性能/High performance"), Legend(p, CNR_COMMERCIAL).text[0]);
    EXPECT_EQ(Q(u"電源プラン:Morvi/Balanced"), Legend(p, CNR_CONSUMER).text[0]);

    CLogViewConfig cfg;
    cfg.Initialize();
    // The log view keeps its own colour map, where the Balanced twin is バランス, not the monitor's
    // 標準.
    for (auto [plan, twin] : {std::pair{u"High performance", u"高性能"}, std::pair{u"Balanced", u"バランス"},
                              std::pair{u"Power saver", u"省電力"}}) {
        SCOPED_TRACE(Q(plan).toStdString());
        // The English name has to be a key of its own. The count check turns a missing key into a
        // failure before at() could throw.
        ASSERT_EQ(1u, cfg.m_mapPowerPlanColor.count(plan));
        const COLOR_ENTRY& e = cfg.m_mapPowerPlanColor.at(plan);
        const COLOR_ENTRY& t = cfg.m_mapPowerPlanColor.at(twin);
        EXPECT_EQ(t.dwFgColor, e.dwFgColor);
        EXPECT_EQ(t.dwLabelColor, e.dwLabelColor);
    }
}
