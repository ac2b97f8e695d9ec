// The log analysis view: date arithmetic and period texts with the clock set, the folding of half
// hours, bars, bands and summary texts, and the view itself over a reader that fails and one that
// answers a fixed period.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <QTest>

#include "Controls.h"
#include "EVChildDlgLog.h"
#include "Resource.h"
#include "RootConfig.h"
#include "kivo/platform/clock.h"
#include "kivo/testing/testing.h"
#include "viewer_test_util.h"

using kivo::testing::TempRoot;

namespace {

SYSTEMTIME At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(h);
    st.wMinute = WORD(mi);
    st.wSecond = WORD(s);
    return st;
}

// Installs a test clock for one test.
struct ClockAt {
    explicit ClockAt(const SYSTEMTIME& now) { kivo::platform::SetTestClock(now); }
    ~ClockAt() { kivo::platform::ClearTestClock(); }
};

std::string Ymd(const SYSTEMTIME& st) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
    return buf;
}

const SYSTEMTIME kLimit2009 = At(2009, 1, 1);

void SetPlan(WCHAR* dst, const std::u16string& name) { std::memcpy(dst, name.data(), name.size() * 2); }

}  // namespace

TEST(LogViewDates, PeriodTextsAndButtonStates) {
    ClockAt clock(At(2011, 7, 6, 10, 0));   // a Wednesday
    struct Case {
        DWORD kind;
        SYSTEMTIME shown;
        const char16_t* text;
        bool prevEnabled, nextEnabled;
    } cases[] = {
        {LOGKIND_DAILY, At(2011, 7, 6, 10, 0), u"2011 年 7 月 6 日", true, false},
        // yesterday at any time: the following day is today
        {LOGKIND_DAILY, At(2011, 7, 5, 10, 0), u"2011 年 7 月 5 日", true, true},
        {LOGKIND_WEEKLY, At(2011, 6, 29, 23, 0), u"2011年6月26日～2011年7月2日", true, true},
        {LOGKIND_DAILY, At(2011, 7, 4, 10, 0), u"2011 年 7 月 4 日", true, true},
        {LOGKIND_WEEKLY, At(2011, 7, 6, 10, 0), u"2011年7月3日～2011年7月9日", true, false},
        {LOGKIND_WEEKLY, At(2011, 6, 29, 10, 0), u"2011年6月26日～2011年7月2日", true, true},
        {LOGKIND_MONTHLY, At(2011, 7, 6, 10, 0), u"2011年7月", true, false},
        {LOGKIND_YEARLY, At(2011, 7, 6, 10, 0), u"2011年", true, false},
        {LOGKIND_YEARLY, At(2010, 3, 1, 10, 0), u"2010年", true, true},
        // the first day shown: nothing before the limit
        {LOGKIND_DAILY, At(2009, 1, 1, 10, 0), u"2009 年 1 月 1 日", false, true},
    };
    for (const Case& c : cases) {
        const PeriodHeader h = MakePeriodHeader(c.kind, c.shown, kLimit2009);
        SCOPED_TRACE(Ymd(c.shown) + " kind " + std::to_string(c.kind));
        EXPECT_EQ(h.periodText, QString::fromUtf16(c.text));
        EXPECT_EQ(h.previousEnabled, c.prevEnabled);
        EXPECT_EQ(h.followingEnabled, c.nextEnabled);
    }
    const PeriodHeader day = MakePeriodHeader(LOGKIND_DAILY, At(2011, 7, 6), kLimit2009);
    EXPECT_EQ(day.previousCaption, QString::fromUtf16(u"前日"));
    EXPECT_EQ(day.followingCaption, QString::fromUtf16(u"翌日"));
    EXPECT_EQ(MakePeriodHeader(LOGKIND_YEARLY, At(2011, 7, 6), kLimit2009).categoryUnit, QString::fromUtf16(u"(月)"));
}

TEST(LogViewDates, FollowingMonthAndYearOpenOnTheirFirstDay) {
    {
        ClockAt clock(At(2011, 8, 1, 0, 30));
        EXPECT_TRUE(MakePeriodHeader(LOGKIND_MONTHLY, At(2011, 7, 15, 9), kLimit2009).followingEnabled);
    }
    {
        ClockAt clock(At(2011, 7, 31, 23, 59));
        EXPECT_FALSE(MakePeriodHeader(LOGKIND_MONTHLY, At(2011, 7, 15, 9), kLimit2009).followingEnabled);
    }
    {
        ClockAt clock(At(2012, 1, 1, 0, 1));
        EXPECT_TRUE(MakePeriodHeader(LOGKIND_YEARLY, At(2011, 5, 5, 9), kLimit2009).followingEnabled);
    }
}

TEST(LogViewDates, ChangeLogDate) {
    ClockAt clock(At(2014, 6, 10, 12, 0));
    struct Case {
        DWORD kind;
        int dir;
        SYSTEMTIME src;
        SYSTEMTIME limit;
        const char* expected;
    } cases[] = {
        {LOGKIND_YEARLY, +1, At(2012, 2, 29, 9), kLimit2009, "2013-02-28 09:00"},
        {LOGKIND_YEARLY, -1, At(2012, 2, 29, 9), kLimit2009, "2011-02-28 09:00"},
        {LOGKIND_YEARLY, +1, At(2011, 3, 1, 9), kLimit2009, "2012-03-01 09:00"},
        {LOGKIND_YEARLY, -1, At(2013, 1, 15, 9), kLimit2009, "2012-01-15 09:00"},
        {LOGKIND_MONTHLY, -1, At(2012, 3, 31, 9), kLimit2009, "2012-02-29 09:00"},
        {LOGKIND_MONTHLY, +1, At(2012, 12, 31, 9), kLimit2009, "2013-01-31 09:00"},
        {LOGKIND_MONTHLY, -1, At(2012, 1, 31, 9), kLimit2009, "2011-12-31 09:00"},
        {LOGKIND_WEEKLY, -1, At(2012, 3, 3, 9), kLimit2009, "2012-02-25 09:00"},
        {LOGKIND_DAILY, -1, At(2012, 3, 1, 9), kLimit2009, "2012-02-29 09:00"},
        // past the limit: lands on the limit itself
        {LOGKIND_WEEKLY, -1, At(2011, 1, 3, 9), At(2011, 1, 1), "2011-01-01 00:00"},
        // past today: lands on now
        {LOGKIND_MONTHLY, +1, At(2014, 6, 1, 9), kLimit2009, "2014-06-10 12:00"},
        {LOGKIND_DAILY, +1, At(2014, 6, 9, 13), kLimit2009, "2014-06-10 12:00"},
    };
    for (const Case& c : cases) {
        SYSTEMTIME out{};
        EXPECT_EQ(ChangeLogDate(c.kind, c.dir, &c.src, c.limit, &out), 0u);
        EXPECT_EQ(Ymd(out), c.expected) << Ymd(c.src) << " kind " << c.kind << " dir " << c.dir;
    }
    SYSTEMTIME out{};
    EXPECT_EQ(ChangeLogDate(LOGKIND_DAILY, -1, nullptr, kLimit2009, &out), ERROR_INVALID_PARAMETER);
}

TEST(LogViewDates, CalendarHelpers) {
    EXPECT_EQ(GetLastDayOfMonth(2000, 2), 29);
    EXPECT_EQ(GetLastDayOfMonth(1900, 2), 28);
    EXPECT_EQ(GetLastDayOfMonth(2012, 2), 29);
    EXPECT_EQ(GetLastDayOfMonth(2011, 4), 30);
    EXPECT_EQ(GetLastDayOfMonth(2011, 13), -1);
    ClockAt clock(At(2011, 7, 6, 10, 0));
    const SYSTEMTIME bad = At(2011, 2, 30);
    EXPECT_FALSE(IsValidDate(&bad, &kLimit2009));
    const SYSTEMTIME todayMidnight = At(2011, 7, 6);
    EXPECT_TRUE(IsValidDate(&todayMidnight, &kLimit2009));
    // an invalid limit becomes 1 January of this year
    const SYSTEMTIME badLimit = At(2011, 0, 0);
    const SYSTEMTIME lastYear = At(2010, 12, 31);
    const SYSTEMTIME newYear = At(2011, 1, 1);
    EXPECT_FALSE(IsValidDate(&lastYear, &badLimit));
    EXPECT_TRUE(IsValidDate(&newYear, &badLimit));
}

TEST(LogViewData, MergeKeepsTheTwoLongestPlansOfTheHour) {
    KivoLogReadData half[2]{};
    half[0].stTime = At(2011, 7, 6, 5, 0);
    half[1].stTime = At(2011, 7, 6, 5, 30);
    SetPlan(half[0].stMaxPowerPlan.szPowerPlan1, u"B");
    half[0].stMaxPowerPlan.dwPowerPlanTime1 = 900;
    SetPlan(half[0].stMaxPowerPlan.szPowerPlan2, u"A");
    half[0].stMaxPowerPlan.dwPowerPlanTime2 = 600;
    SetPlan(half[1].stMaxPowerPlan.szPowerPlan1, u"C");
    half[1].stMaxPowerPlan.dwPowerPlanTime1 = 1200;
    SetPlan(half[1].stMaxPowerPlan.szPowerPlan2, u"B");
    half[1].stMaxPowerPlan.dwPowerPlanTime2 = 300;
    half[0].ullPCEnergy = 1000;
    half[1].ullPCEnergy = 2500;
    half[1].dwS0Time = 1800;
    std::vector<KivoLogReadData> out;
    ASSERT_EQ(MergeLogDataArray(half, 2, &out), 0u);
    ASSERT_EQ(out.size(), 1u);
    // B 1200 ties with C 1200: B comes first in key order; A held the maximum before it
    EXPECT_EQ(std::u16string(out[0].stMaxPowerPlan.szPowerPlan1), u"B");
    EXPECT_EQ(out[0].stMaxPowerPlan.dwPowerPlanTime1, 1200u);
    EXPECT_EQ(std::u16string(out[0].stMaxPowerPlan.szPowerPlan2), u"A");
    EXPECT_EQ(out[0].stMaxPowerPlan.dwPowerPlanTime2, 600u);
    EXPECT_EQ(out[0].ullPCEnergy, 3500u);
    EXPECT_EQ(out[0].dwS0Time, 1800u);
    EXPECT_EQ(out[0].stTime.wMinute, 0);

    // different hours are not merged
    half[1].stTime.wHour = 6;
    ASSERT_EQ(MergeLogDataArray(half, 2, &out), 0u);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(MergeLogDataArray(nullptr, 48, &out), ERROR_INVALID_PARAMETER);
}

TEST(LogViewData, FailedDayReadGivesTwentyFourEmptyBarsLabelledZero) {
    TempRoot root;
    CLogViewConfig cfg;
    cfg.Initialize();
    LogPeriodData data;
    auto failing = [](DWORD, const SYSTEMTIME*, KivoLogReadData*, DWORD, KivoLogReadData*) -> DWORD {
        return ERROR_BUSY;
    };
    EXPECT_EQ(UpdateLogData(LOGKIND_DAILY, At(2011, 7, 6), cfg, &data, failing), ERROR_BUSY);
    ASSERT_EQ(data.bars.value.size(), 24u);
    for (const LOGBAR& b : data.bars.value) {
        EXPECT_EQ(b.dValue, 0.0);
        EXPECT_EQ(std::u16string(b.szText), u"0");
    }
    EXPECT_EQ(data.bars.plan.size(), 24u);
    EXPECT_EQ(data.bars.plan[3].dwFgColor, 0xF0F0F0u);
    // the month of February: days the store did not fill have empty labels
    auto february = [](DWORD, const SYSTEMTIME*, KivoLogReadData* a, DWORD n, KivoLogReadData*) -> DWORD {
        for (DWORD i = 0; i < n && i < 29; ++i) a[i].stTime = At(2012, 2, int(i) + 1);
        return 0;
    };
    EXPECT_EQ(UpdateLogData(LOGKIND_MONTHLY, At(2012, 2, 6), cfg, &data, february), 0u);
    ASSERT_EQ(data.bars.value.size(), 31u);
    EXPECT_EQ(std::u16string(data.bars.value[28].szText), u"29");
    EXPECT_EQ(std::u16string(data.bars.value[29].szText), u"");
}

TEST(LogViewData, DayBandsTakeThePlanAndStateColours) {
    TempRoot root;
    CLogViewConfig cfg;
    cfg.Initialize();
    std::vector<KivoLogReadData> hours(2);
    hours[0].dwS0Time = 3000;
    hours[0].dwS3S4Time = 600;
    hours[0].dwACTime = 2500;
    hours[0].dwDCTime = 500;
    SetPlan(hours[0].stMaxPowerPlan.szPowerPlan1, u"高性能");
    hours[0].ullPCEnergy = 50000;
    hours[0].ullReductionEnergy = 7000;
    hours[1].dwS0Time = 600;
    hours[1].dwS3S4Time = 3000;
    hours[1].dwACTime = 600;
    SetPlan(hours[1].stMaxPowerPlan.szPowerPlan1, u"高性能");
    LogBars bars;
    EXPECT_EQ(BuildLogBars(LOGKIND_DAILY, hours, cfg.m_mapPowerPlanColor, cfg.m_mapPowerStateColor, &bars), 0u);
    ASSERT_EQ(bars.plan.size(), 2u);
    EXPECT_EQ(bars.value[0].dValue, 50.0);
    EXPECT_EQ(bars.value[0].dKivoValue, 7.0);
    EXPECT_EQ(bars.plan[0].dwFgColor, RGB(71, 102, 255));
    EXPECT_EQ(bars.plan[0].dwLabelColor, RGB(255, 255, 255));
    EXPECT_EQ(std::u16string(bars.plan[0].szText), u"高性能");
    EXPECT_EQ(bars.state[0].dwFgColor, RGB(255, 223, 197));
    EXPECT_EQ(std::u16string(bars.state[0].szText), u"AC動作中");
    EXPECT_EQ(std::u16string(bars.sleep[0].szText), u"S0");
    // mostly asleep: both cells grey and empty
    EXPECT_EQ(bars.plan[1].dwFgColor, 0xF0F0F0u);
    EXPECT_EQ(bars.state[1].dwFgColor, 0xF0F0F0u);
    EXPECT_EQ(std::u16string(bars.plan[1].szText), u"");
    EXPECT_EQ(std::u16string(bars.state[1].szText), u"");
    EXPECT_EQ(std::u16string(bars.sleep[1].szText), u"S3/S4");
}

TEST(LogViewData, SummaryTexts) {
    KivoLogReadData total{};
    total.ullPCEnergy = 49000;   // 49 Wh over 4 h
    total.dwS0Time = 4 * 3600;
    total.ullKivoPlanTime = 5400;   // 1.5 h rounds to 2
    const LogSummary s = MakeSummary(total);
    EXPECT_EQ(s.dwOperatingHours, 4u);
    EXPECT_EQ(s.dwKivoHours, 2u);
    EXPECT_DOUBLE_EQ(s.dAveragePowerW, 12.25);
    struct Case {
        double avg, kivoWh, factor;
        DWORD kind, cnr;
        const char *avgInt, *avgTenth;
        bool co2Shown;
        const char *co2Int, *co2Tenth;
    } cases[] = {
        {12.25, 0, 0.41, LOGKIND_DAILY, CNR_CONSUMER, "12", "3", false, "", ""},
        {0, 1000, 0.449, LOGKIND_MONTHLY, CNR_CONSUMER, "0", "0", true, "0", "4"},
        {0, 15000, double(0.41f), LOGKIND_MONTHLY, CNR_CONSUMER, "0", "0", true, "6", "1"},
        {0, 15000, 0.41, LOGKIND_YEARLY, CNR_CONSUMER, "0", "0", true, "6", "2"},
        {0, 15000, 0.41, LOGKIND_WEEKLY, CNR_CONSUMER, "0", "0", false, "", ""},
        {0, 15000, 0.41, LOGKIND_MONTHLY, CNR_COMMERCIAL, "0", "0", false, "", ""},
    };
    for (const Case& c : cases) {
        LogSummary in;
        in.dAveragePowerW = c.avg;
        in.dKivoReductionWh = c.kivoWh;
        const SummaryTexts t = MakeSummaryTexts(in, c.kind, c.cnr, c.factor);
        SCOPED_TRACE(c.kivoWh);
        EXPECT_EQ(t.averageInt.toStdString(), c.avgInt);
        EXPECT_EQ(t.averageTenth.toStdString(), c.avgTenth);
        EXPECT_EQ(t.co2Shown, c.co2Shown);
        EXPECT_EQ(t.co2Int.toStdString(), c.co2Int);
        EXPECT_EQ(t.co2Tenth.toStdString(), c.co2Tenth);
        EXPECT_EQ(t.kivoReduction.isEmpty(), c.cnr == CNR_COMMERCIAL);
    }
}

namespace {

// A day in which every hour drew 10 Wh more than the one before, hour 5 with 7 Wh saved.
DWORD FixedDay(DWORD period, const SYSTEMTIME* t, KivoLogReadData* a, DWORD n, KivoLogReadData* total) {
    if (period != READ_DAY || n != 48) return ERROR_INVALID_PARAMETER;
    for (DWORD i = 0; i < n; ++i) {
        a[i].stTime = At(t->wYear, t->wMonth, t->wDay, int(i / 2), int(i % 2) * 30);
        a[i].dwS0Time = 1800;
        a[i].dwACTime = 1800;
        a[i].ullPCEnergy = (i / 2) * 5000;
        if (i / 2 == 5) a[i].ullReductionEnergy = 3500;
        SetPlan(a[i].stMaxPowerPlan.szPowerPlan1, u"バランス");
        a[i].stMaxPowerPlan.dwPowerPlanTime1 = 1800;
        total->ullPCEnergy += a[i].ullPCEnergy;
        total->dwS0Time += a[i].dwS0Time;
        total->ullReductionEnergy += a[i].ullReductionEnergy;
    }
    return 0;
}

}  // namespace

TEST(LogView, ShowsTheDayAndStepsThroughDates) {
    TempRoot root;
    viewer_test::App();
    ClockAt clock(At(2011, 7, 6, 10, 0));
    CEVChildDlgLog view;
    ROOT_CONFIG config;
    config.cnrType = CNR_CONSUMER;
    view.SetRootConfig(&config);
    view.SetReader(&FixedDay);
    ASSERT_TRUE(view.Create(nullptr));
    const DWORD day = LOGKIND_DAILY;
    view.Apply(&day);
    EXPECT_EQ(view.GetDlgItemText(IDC_LOG_BTN_DATE), QString::fromUtf16(u"2011 年 7 月 6 日"));
    EXPECT_EQ(view.GetDlgItemText(1027), QString("2760"));   // sum of 0..230 Wh
    EXPECT_EQ(view.GetDlgItemText(1040), QString("24"));
    EXPECT_EQ(view.GetDlgItemText(1031), QString("115"));
    EXPECT_EQ(view.GetDlgItemText(1025), QString("7"));
    EXPECT_FALSE(view.GetDlgItem(1023)->isVisibleTo(&view));
    ASSERT_EQ(view.PeriodData().bars.value.size(), 24u);
    EXPECT_EQ(view.PeriodData().bars.value[23].dValue, 230.0);
    EXPECT_FALSE(view.GetDlgItem(IDC_LOG_BTN_FOLLOWING)->isEnabled());
    EXPECT_TRUE(view.GetDlgItem(IDC_LOG_BTN_PREVIOUS)->isEnabled());

    // the graph image holds bars: something other than the background in the plot area
    ASSERT_NE(view.Image(), nullptr);
    const QImage& img = view.Image()->Image();
    int coloured = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (viewer_test::ColorDistance(img.pixel(x, y), qRgb(250, 150, 0)) < 60) ++coloured;
    EXPECT_GT(coloured, 100);

    view.OnBnClickedBtnPreviousDate();
    EXPECT_EQ(view.GetDlgItemText(IDC_LOG_BTN_DATE), QString::fromUtf16(u"2011 年 7 月 5 日"));
    EXPECT_TRUE(view.GetDlgItem(IDC_LOG_BTN_FOLLOWING)->isEnabled());   // today follows
    view.OnBnClickedLogDate();
    EXPECT_EQ(view.GetDlgItemText(IDC_LOG_BTN_DATE), QString::fromUtf16(u"2011 年 7 月 6 日"));

    // refresh at the configured minute and 30 later
    EXPECT_TRUE(view.RefreshDue(1));
    EXPECT_TRUE(view.RefreshDue(31));
    EXPECT_FALSE(view.RefreshDue(0));
    view.Config().m_dwGraphRefreshDelay = 45;
    EXPECT_TRUE(view.RefreshDue(45));
    EXPECT_FALSE(view.RefreshDue(15));
    EXPECT_FALSE(view.RefreshDue(1));

    // hover: entering the previous button lights it, leaving puts it back
    auto* prev = dynamic_cast<CTransBmpButton*>(view.GetDlgItem(IDC_LOG_BTN_PREVIOUS));
    ASSERT_NE(prev, nullptr);
    EXPECT_EQ(prev->width(), prev->height());   // made round
    EXPECT_EQ(prev->accessibleName(), QString::fromUtf16(u"前日"));
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    QCoreApplication::sendEvent(prev, &enter);
    EXPECT_EQ(view.HoverButton(), 0);
    EXPECT_EQ(prev->HoverState(), 0);
    QCoreApplication::sendEvent(prev, &leave);
    EXPECT_EQ(view.HoverButton(), -1);
    EXPECT_EQ(prev->HoverState(), 1);
}

// The date row by mouse and keyboard on the shown view: the round buttons step a period back and forth,
// the date button comes back to today; Enter and Space push the focused button; no step leaves the range
// from the past limit to today (the buttons are disabled at its ends).
TEST(LogView, DateRowWorksByMouseAndKeyboardWithinTheRange) {
    TempRoot root;
    viewer_test::App();
    ClockAt clock(At(2011, 7, 6, 10, 0));
    CEVChildDlgLog view;
    ROOT_CONFIG config;
    config.cnrType = CNR_CONSUMER;
    view.SetRootConfig(&config);
    view.SetReader(&FixedDay);
    ASSERT_TRUE(view.Create(nullptr));
    view.Config().stPastLimitSysTime = At(2011, 6, 20);
    const DWORD day = LOGKIND_DAILY;
    view.Apply(&day);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    QWidget* prev = view.GetDlgItem(IDC_LOG_BTN_PREVIOUS);
    QWidget* next = view.GetDlgItem(IDC_LOG_BTN_FOLLOWING);
    QWidget* date = view.GetDlgItem(IDC_LOG_BTN_DATE);
    ASSERT_TRUE(prev && next && date);
    auto shown = [&] { return view.GetDlgItemText(IDC_LOG_BTN_DATE); };
    auto click = [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center()); };
    auto key = [](QWidget* w, Qt::Key k) {
        w->setFocus(Qt::TabFocusReason);
        QTest::keyClick(w, k);
    };

    click(prev);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011 年 7 月 5 日"));
    key(prev, Qt::Key_Space);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011 年 7 月 4 日"));
    key(prev, Qt::Key_Return);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011 年 7 月 3 日"));
    click(next);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011 年 7 月 4 日"));
    key(next, Qt::Key_Enter);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011 年 7 月 5 日"));
    key(date, Qt::Key_Return);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011 年 7 月 6 日"));
    // today: the following button is disabled and a click does nothing
    EXPECT_FALSE(next->isEnabled());
    click(next);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011 年 7 月 6 日"));

    // weeks back to the limit: 2011-06-20 lies in the week from 19 June, and nothing before it
    const DWORD week = LOGKIND_WEEKLY;
    view.Apply(&week);
    click(prev);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011年6月26日～2011年7月2日"));
    click(prev);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011年6月19日～2011年6月25日"));
    EXPECT_FALSE(prev->isEnabled());
    click(prev);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011年6月19日～2011年6月25日"));
    click(date);
    EXPECT_EQ(shown(), QString::fromUtf16(u"2011年7月3日～2011年7月9日"));
}

namespace {

// Pixels farther apart than a font's rasterising changes; how many of them a golden image may differ in.
constexpr int kPixelTolerance = 64;
constexpr double kMaxDifferentShare = 0.01;

// The view as shown, against golden/<name>.png; with KIVO_UPDATE_GOLDEN=1 the image is written anew
// instead (the README's screenshots are among them).
void ExpectGolden(QWidget& view, const QString& name) {
    const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString path = QStringLiteral(QT_TESTCASE_SOURCEDIR "/golden/%1.png").arg(name);
    if (qEnvironmentVariableIntValue("KIVO_UPDATE_GOLDEN") == 1) {
        ASSERT_TRUE(shot.save(path));
        return;
    }
    const QImage golden = QImage(path).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(golden.isNull()) << path.toStdString();
    ASSERT_EQ(golden.size(), shot.size()) << name.toStdString();
    long different = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (viewer_test::ColorDistance(shot.pixel(x, y), golden.pixel(x, y)) > kPixelTolerance) ++different;
    EXPECT_LE(double(different), kMaxDifferentShare * shot.width() * shot.height()) << name.toStdString();
}

// The fixture log folder in the test's root.
void CopyFixture(const TempRoot& root) {
    const std::string logDir = root.path() + "/var/lib/QEV/KIVOViewer";
    std::filesystem::create_directories(logDir);
    std::filesystem::copy(QT_TESTCASE_SOURCEDIR "/fixture/KIVOViewer", logDir, std::filesystem::copy_options::recursive);
}

const char* const kPeriodNames[] = {"day", "week", "month", "year"};

}  // namespace

// The four periods drawn as the view draws them from the fixture log folder (fixture/KIVOViewer, made by
// fixture/make_fixture.py: half a year of days and the half hours of 2011-07-04 and 2011-07-06), read
// through the store on 2011-07-06 at 21:10, so that today's half hours join the week, month and year.
TEST(LogView, FourPeriodsMatchTheirGoldenImages) {
    TempRoot root;
    viewer_test::App();
    CopyFixture(root);
    ClockAt clock(At(2011, 7, 6, 21, 10));
    KIVOLogFinalize();   // a store left open by an earlier view of this process (another root)
    CEVChildDlgLog view;
    ROOT_CONFIG config;
    config.cnrType = CNR_CONSUMER;
    view.SetRootConfig(&config);
    ASSERT_TRUE(view.Create(nullptr));
    for (DWORD kind = LOGKIND_DAILY; kind <= LOGKIND_YEARLY; ++kind) {
        view.Apply(&kind);
        ASSERT_EQ(0u, view.PeriodData().dwReadResult) << kPeriodNames[kind - 1];
        ExpectGolden(view, QStringLiteral("log_%1").arg(QLatin1String(kPeriodNames[kind - 1])));
    }
    // today (the 6th) is in the week, month and year: its 13 operating hours of half hours
    const DWORD month = LOGKIND_MONTHLY;
    view.Apply(&month);
    ASSERT_EQ(31u, view.PeriodData().bars.value.size());
    EXPECT_GT(view.PeriodData().bars.value[5].dValue, 200.0);
    KIVOLogFinalize();
}

// The README's day view: the view shown on 2011-07-06, two clicks on the previous-day button reach the
// Monday whose half hours the fixture holds.
TEST(LogView, DayReachedByPreviousClicksMatchesItsGoldenImage) {
    TempRoot root;
    viewer_test::App();
    CopyFixture(root);
    ClockAt clock(At(2011, 7, 6, 21, 10));
    KIVOLogFinalize();
    CEVChildDlgLog view;
    ROOT_CONFIG config;
    config.cnrType = CNR_CONSUMER;
    view.SetRootConfig(&config);
    ASSERT_TRUE(view.Create(nullptr));
    const DWORD day = LOGKIND_DAILY;
    view.Apply(&day);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QWidget* prev = view.GetDlgItem(IDC_LOG_BTN_PREVIOUS);
    for (int i = 0; i < 2; ++i) QTest::mouseClick(prev, Qt::LeftButton, Qt::NoModifier, prev->rect().center());
    EXPECT_EQ(view.GetDlgItemText(IDC_LOG_BTN_DATE), QString::fromUtf16(u"2011 年 7 月 4 日"));
    ASSERT_EQ(0u, view.PeriodData().dwReadResult);
    ExpectGolden(view, QStringLiteral("log_day_previous"));
    KIVOLogFinalize();
}

namespace {

// Every element of a period filled up to `top` Wh (0: nothing, the configured smallest scale).
template <int kTop>
DWORD ScaleRead(DWORD period, const SYSTEMTIME* t, KivoLogReadData* a, DWORD n, KivoLogReadData* total) {
    for (DWORD i = 0; i < n; ++i) {
        SYSTEMTIME st = At(t->wYear, t->wMonth, 1);
        if (period == READ_DAY) st = At(t->wYear, t->wMonth, t->wDay, int(i / 2), int(i % 2) * 30);
        if (period == READ_WEEK || period == READ_MONTH) st.wDay = WORD(i + 1);
        if (period == READ_YEAR) st.wMonth = WORD(i + 1);
        a[i].stTime = st;
        a[i].dwS0Time = 1800;
        a[i].dwACTime = 1800;
        a[i].ullPCEnergy = ULONGLONG(kTop) * 1000 * (i + 1) / n / (period == READ_DAY ? 2 : 1);
        total->ullPCEnergy += a[i].ullPCEnergy;
        total->dwS0Time += 1800;
    }
    return kTop ? 0 : ERROR_FILE_NOT_FOUND;
}

}  // namespace

// Labels never overlap, at the smallest scale (nothing recorded: the configured smallest scale top) and at
// the largest the value column holds (five digits), for each period.
TEST(LogView, LabelsAtTheSmallestAndLargestScaleMatchTheirGoldenImages) {
    TempRoot root;
    viewer_test::App();
    ClockAt clock(At(2011, 7, 6, 21, 10));
    CEVChildDlgLog view;
    ROOT_CONFIG config;
    config.cnrType = CNR_CONSUMER;
    view.SetRootConfig(&config);
    ASSERT_TRUE(view.Create(nullptr));
    view.SetShownDate(At(2010, 5, 12));   // a period without today
    for (auto [reader, scale] : {std::pair{&ScaleRead<0>, "smallest"}, std::pair{&ScaleRead<24000>, "largest"}}) {
        view.SetReader(reader);
        for (DWORD kind = LOGKIND_DAILY; kind <= LOGKIND_YEARLY; ++kind) {
            view.Apply(&kind);
            ExpectGolden(view, QStringLiteral("labels_%1_%2").arg(QLatin1String(kPeriodNames[kind - 1]), QLatin1String(scale)));
        }
    }
}

// The view reads through the real store (reader mode) while another process writes to it: every read
// ends with data or "no data", never with an error.
TEST(LogView, ReadsWhileAnotherProcessWrites) {
    TempRoot root;
    viewer_test::App();
    kivo::testing::Child writer;
    ASSERT_TRUE(writer.Start({kivo::testing::Program("log_writer_child"), "3000"}));
    ASSERT_TRUE(writer.WaitForOutput("ready", 20000)) << writer.Output();
    KIVOLogFinalize();     // a store left open by an earlier view of this process (another root)
    CEVChildDlgLog view;   // KIVOLogRead
    ASSERT_TRUE(view.Create(nullptr));
    int reads = 0;
    do {
        for (DWORD kind = LOGKIND_DAILY; kind <= LOGKIND_YEARLY; ++kind) {
            view.Apply(&kind);
            const DWORD r = view.PeriodData().dwReadResult;
            EXPECT_TRUE(r == 0 || r == ERROR_FILE_NOT_FOUND) << "read " << reads << " kind " << kind << ": " << r;
            ++reads;
        }
    } while (writer.Running() && reads < 400);
    EXPECT_EQ(writer.Wait(60000), 0) << writer.Output();
    EXPECT_GE(reads, 4);
    KIVOLogFinalize();
}

// The view reads while the real service writes its records (two processes): the service samples the
// simulated meter five times a second and appends to today's raw file; every read ends with data or
// "no data", never with an error.
TEST(LogView, ReadsWhileTheServiceWrites) {
    TempRoot root;
    viewer_test::App();
    const char16_t* devInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";
    kivo::testing::SetRegDword(devInfo, u"Interval", 200);
    kivo::testing::SetRegSz(devInfo, u"PowerSource", u"simulator");
    kivo::testing::SetRegSz(u"Software\\QEV\\KIVOViewer\\DevInfo\\Simulator\\QEVPSRD", u"Values", u"0xF878 0xF8C8");
    struct Services {
        std::string root;
        ~Services() { kivo::testing::KillServices(root); }
    } services{root.path()};
    const std::string service = kivo::testing::Program("kivomonsv");
    ASSERT_EQ(0, kivo::testing::Run({service, "/INSTALL", service}).status);
    ASSERT_EQ(0, kivo::testing::Run({service, "/START"}).status);
    const std::string logDir = root.path() + "/var/lib/QEV/KIVOViewer";
    auto records = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logDir, ec))
            if (e.path().filename().string().rfind("KIVOLogRaw", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(kivo::testing::WaitUntil(records, 30000));

    KIVOLogFinalize();     // a store left open by an earlier view of this process (another root)
    CEVChildDlgLog view;   // KIVOLogRead
    ASSERT_TRUE(view.Create(nullptr));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int reads = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (DWORD kind = LOGKIND_DAILY; kind <= LOGKIND_YEARLY; ++kind) {
            view.Apply(&kind);
            const DWORD r = view.PeriodData().dwReadResult;
            EXPECT_TRUE(r == 0 || r == ERROR_FILE_NOT_FOUND) << "read " << reads << " kind " << kind << ": " << r;
            ++reads;
        }
    }
    EXPECT_GE(reads, 4);
    EXPECT_EQ(0, kivo::testing::Run({service, "/STOP"}).status);
    KIVOLogFinalize();
}
