// Log view configuration: built-in defaults, registry overrides and the colour-table merge rules.
#include <gtest/gtest.h>

#include "LogConfig.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/testing/testing.h"

using kivo::testing::SetRegDword;
using kivo::testing::SetRegSz;

namespace {

// Registry keys the configuration reads. LogAnalyze holds the histogram colours, CO2 factor,
// past-limit year and the PowerPlan/PowerState colour subkeys. The root holds GraphRefreshDelay,
// and DevInfo holds the per-period energy maxima.
constexpr const char16_t* kLogAnalyze = u"Software\\QEV\\KIVOViewer\\LogAnalyze";
constexpr const char16_t* kRoot = u"Software\\QEV\\KIVOViewer";
constexpr const char16_t* kDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";

// Every test runs against a fixed test clock, so the past-limit year clamp compares against a
// known current year.
class LogConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        SYSTEMTIME now{};
        now.wYear = 2026;
        now.wMonth = 12;
        now.wDay = 15;
        now.wHour = 10;
        kivo::platform::SetTestClock(now);
    }
    // Clearing the clock keeps the fixed time from reaching tests outside this fixture.
    void TearDown() override { kivo::platform::ClearTestClock(); }
    kivo::testing::TempRoot root_;
};

TEST_F(LogConfigTest, DefaultsWithoutRegistry) {
    CLogViewConfig cfg;
    // DevInfo is absent: its open error is the result and the maxima stay.
    EXPECT_EQ(cfg.Initialize(), ERROR_FILE_NOT_FOUND);

    // The built-in tables hold 20 plans and 4 states. A registry entry can add plans (21 in the
    // colour test below) but never states.
    EXPECT_EQ(cfg.m_mapPowerPlanColor.size(), 20u);
    EXPECT_EQ(cfg.m_mapPowerStateColor.size(), 4u);
    const COLOR_ENTRY& high = cfg.m_mapPowerPlanColor.at(u"高性能");
    EXPECT_EQ(high.dwFgColor, RGB(71, 102, 255));
    EXPECT_EQ(high.dwLabelColor, 0xFFFFFFu);
    // Built-in plan entries leave the background black; only foreground and label colours are set.
    EXPECT_EQ(high.dwBgColor, 0u);
    EXPECT_EQ(cfg.m_mapPowerPlanColor.at(u"Morvi").dwFgColor, RGB(184, 179, 255));
    EXPECT_EQ(cfg.m_mapPowerPlanColor.at(u"ユーザ設定").dwFgColor, RGB(255, 255, 171));
    EXPECT_EQ(cfg.m_mapPowerStateColor.at(POWERSTATE_AC).dwFgColor, RGB(255, 223, 197));
    EXPECT_EQ(cfg.m_mapPowerStateColor.at(POWERSTATE_BATTERY).dwFgColor, RGB(211, 193, 255));
    EXPECT_EQ(cfg.m_mapPowerStateColor.at(POWERSTATE_CHARGE).dwFgColor, RGB(254, 225, 144));
    EXPECT_EQ(cfg.m_mapPowerStateColor.at(POWERSTATE_UNKNOWN).dwFgColor, 0xF0F0F0u);

    // These are the shaded bar style and colours that the histogram image tests set by hand.
    EXPECT_EQ(cfg.m_cfgHistogram.dwBarStyle, 2u);
    EXPECT_EQ(cfg.m_cfgHistogram.dwGridColor, RGB(0, 80, 0));
    EXPECT_EQ(cfg.m_cfgHistogram.dwFgColor, RGB(250, 150, 0));
    EXPECT_EQ(cfg.m_cfgHistogram.dwKivoFgColor, RGB(158, 239, 59));
    EXPECT_EQ(cfg.m_cfgHistogram.dwBgColor, 0u);
    EXPECT_EQ(cfg.m_cfgHistogram.dMaxWhDaily, 100.0);
    EXPECT_EQ(cfg.m_cfgHistogram.dMaxWhYearly, 24000.0);
    // Both band configurations use the flat style with a button-face grey for foreground and
    // background.
    for (const GRAPH_CONFIG* band : {&cfg.m_cfgPowerPlan, &cfg.m_cfgPowerState}) {
        EXPECT_EQ(band->dwFgColor, 0xF0F0F0u);
        EXPECT_EQ(band->dwBgColor, 0xF0F0F0u);
        EXPECT_EQ(band->dwBarStyle, 0u);
    }
    // The expected value is 0.41 rounded to float precision, which is why the comparison is exact
    // rather than near.
    EXPECT_EQ(cfg.m_dCO2Factor, 0.4099999964237213);
    EXPECT_EQ(cfg.m_dwGraphRefreshDelay, 1u);
    // With no registry year, the past limit keeps its built-in year on the first of January.
    EXPECT_EQ(cfg.stPastLimitSysTime.wYear, 2009);
    EXPECT_EQ(cfg.stPastLimitSysTime.wMonth, 1);
    EXPECT_EQ(cfg.stPastLimitSysTime.wDay, 1);
}

TEST_F(LogConfigTest, RegistryValuesReplaceDefaults) {
    // CO2Factor is stored as thousandths: 450 reads back as 0.45.
    SetRegDword(kLogAnalyze, u"CO2Factor", 450);
    SetRegDword(kLogAnalyze, u"FgColor", RGB(1, 2, 3));
    SetRegDword(kLogAnalyze, u"KivoFgColor", RGB(4, 5, 6));
    SetRegDword(kLogAnalyze, u"BgColor", RGB(7, 8, 9));
    SetRegDword(kLogAnalyze, u"PastLimitDateYear", 0x10000 + 2015);   // the low 16 bits count
    SetRegDword(kRoot, u"GraphRefreshDelay", 45);
    // All four DevInfo maxima exist here, so Initialize succeeds instead of returning the open or
    // query error.
    SetRegDword(kDevInfo, u"MaxWhDaily", 300);
    SetRegDword(kDevInfo, u"MaxWhWeekly", 2000);
    SetRegDword(kDevInfo, u"MaxWhMonthly", 3000);
    SetRegDword(kDevInfo, u"MaxWhYearly", 40000);

    CLogViewConfig cfg;
    EXPECT_EQ(cfg.Initialize(), ERROR_SUCCESS);
    EXPECT_DOUBLE_EQ(cfg.m_dCO2Factor, 0.45);
    EXPECT_EQ(cfg.m_cfgHistogram.dwFgColor, RGB(1, 2, 3));
    EXPECT_EQ(cfg.m_cfgHistogram.dwKivoFgColor, RGB(4, 5, 6));
    EXPECT_EQ(cfg.m_cfgHistogram.dwBgColor, RGB(7, 8, 9));
    EXPECT_EQ(cfg.stPastLimitSysTime.wYear, 2015);
    EXPECT_EQ(cfg.m_dwGraphRefreshDelay, 45u);
    EXPECT_EQ(cfg.m_cfgHistogram.dMaxWhDaily, 300.0);
    EXPECT_EQ(cfg.m_cfgHistogram.dMaxWhWeekly, 2000.0);
    EXPECT_EQ(cfg.m_cfgHistogram.dMaxWhMonthly, 3000.0);
    EXPECT_EQ(cfg.m_cfgHistogram.dMaxWhYearly, 40000.0);
    // The bands keep their own colours.
    EXPECT_EQ(cfg.m_cfgPowerPlan.dwFgColor, 0xF0F0F0u);
}

// Each case writes the value again and builds a fresh configuration, so no case depends on an
// earlier one.
TEST_F(LogConfigTest, PastLimitYear) {
    struct Case {
        DWORD value;
        WORD year;
    };
    // A year in the future is lowered to this year; 0 stays invalid for the view's date check to renew.
    for (const Case& c : {Case{2030, 2026}, Case{2026, 2026}, Case{2010, 2010}, Case{0, 0}}) {
        SetRegDword(kLogAnalyze, u"PastLimitDateYear", c.value);
        CLogViewConfig cfg;
        // Only the resulting date is checked, so the return code is ignored.
        cfg.Initialize();
        EXPECT_EQ(cfg.stPastLimitSysTime.wYear, c.year) << c.value;
        // Month and day are forced to 1 whatever the year, including the 0 case.
        EXPECT_EQ(cfg.stPastLimitSysTime.wMonth, 1);
        EXPECT_EQ(cfg.stPastLimitSysTime.wDay, 1);
    }
}

// Each colour field has its own subkey under PowerPlan and PowerState. The value name is the plan
// or state text and the DWORD data is the colour.
TEST_F(LogConfigTest, PlanAndStateColoursFromRegistry) {
    const std::u16string plan = std::u16string(kLogAnalyze) + u"\\PowerPlan\\";
    const std::u16string state = std::u16string(kLogAnalyze) + u"\\PowerState\\";
    SetRegDword((plan + u"FgColor").c_str(), u"高性能", RGB(10, 20, 30));        // recolour a built-in plan
    SetRegDword((plan + u"LabelColor").c_str(), u"Office", RGB(40, 50, 60));     // a new plan, text only
    SetRegSz((plan + u"FgColor").c_str(), u"Text", u"not a colour");            // wrong type: ignored
    SetRegDword((state + u"FgColor").c_str(), u"AC動作中", RGB(1, 1, 1));
    SetRegDword((state + u"LabelColor").c_str(), u"充電中", RGB(2, 2, 2));
    SetRegDword((state + u"BgColor").c_str(), u"スリープ", RGB(3, 3, 3));        // no such state

    CLogViewConfig cfg;
    cfg.Initialize();
    // Overriding one field leaves the others of a built-in entry as they were: the label stays
    // white.
    const COLOR_ENTRY& high = cfg.m_mapPowerPlanColor.at(u"高性能");
    EXPECT_EQ(high.dwFgColor, RGB(10, 20, 30));
    EXPECT_EQ(high.dwLabelColor, 0xFFFFFFu);
    // A plan unknown to the built-in table starts from grey foreground and black background, then
    // takes the one field given.
    const COLOR_ENTRY& office = cfg.m_mapPowerPlanColor.at(u"Office");
    EXPECT_EQ(office.dwFgColor, 0xF0F0F0u);
    EXPECT_EQ(office.dwBgColor, 0u);
    EXPECT_EQ(office.dwLabelColor, RGB(40, 50, 60));
    EXPECT_EQ(cfg.m_mapPowerPlanColor.count(u"Text"), 0u);
    // Built-ins plus Office make 21. The string value under FgColor added nothing.
    EXPECT_EQ(cfg.m_mapPowerPlanColor.size(), 21u);

    // State texts map to the POWERSTATE keys: AC動作中 to POWERSTATE_AC and 充電中 to POWERSTATE_CHARGE.
    EXPECT_EQ(cfg.m_mapPowerStateColor.at(POWERSTATE_AC).dwFgColor, RGB(1, 1, 1));
    EXPECT_EQ(cfg.m_mapPowerStateColor.at(POWERSTATE_CHARGE).dwLabelColor, RGB(2, 2, 2));
    EXPECT_EQ(cfg.m_mapPowerStateColor.size(), 4u);
    // An unrecognised state text neither adds an entry nor recolours an existing one.
    for (const auto& [s, e] : cfg.m_mapPowerStateColor) EXPECT_NE(e.dwBgColor, RGB(3, 3, 3)) << s;
}

// GetRegDwEntry collects the name and value of every DWORD under one key, skipping values of other
// types.
TEST_F(LogConfigTest, GetRegDwEntryReadsOnlyDwords) {
    const std::u16string key = std::u16string(kLogAnalyze) + u"\\PowerPlan\\BgColor";
    SetRegDword(key.c_str(), u"A", 1);
    SetRegSz(key.c_str(), u"B", u"x");
    SetRegDword(key.c_str(), u"C", 3);
    RegNameValueMap map;
    EXPECT_EQ(CLogViewConfig::GetRegDwEntry(key.c_str(), &map), ERROR_SUCCESS);
    EXPECT_EQ(map, (RegNameValueMap{{u"A", 1}, {u"C", 3}}));

    // A null output map is refused before the key is read.
    EXPECT_EQ(CLogViewConfig::GetRegDwEntry(key.c_str(), nullptr), ERROR_INVALID_PARAMETER);
    RegNameValueMap none;
    // A missing key returns its open error and leaves the map untouched.
    EXPECT_EQ(CLogViewConfig::GetRegDwEntry(u"Software\\QEV\\Missing", &none), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(none.empty());
}

// The second argument selects which colour field to write. Per the checks below, 1 writes
// dwBgColor, 3 is refused, and a null or empty map is refused whatever the index.
TEST_F(LogConfigTest, SetColorRefusesBadArguments) {
    CLogViewConfig cfg;
    cfg.InitColorPowerPlan();
    cfg.InitColorPowerState();
    const RegNameValueMap one{{u"KIVO", 5}};
    const RegNameValueMap empty;
    EXPECT_EQ(cfg.SetColorPowerPlan(nullptr, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cfg.SetColorPowerPlan(&empty, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cfg.SetColorPowerPlan(&one, 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cfg.SetColorPowerState(nullptr, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cfg.SetColorPowerState(&empty, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cfg.SetColorPowerState(&one, 3), ERROR_INVALID_PARAMETER);
    // Refused calls leave the table as initialised.
    EXPECT_EQ(cfg.m_mapPowerPlanColor.at(u"KIVO").dwFgColor, RGB(193, 255, 203));

    // Only the selected field changes: the foreground keeps its built-in value.
    EXPECT_EQ(cfg.SetColorPowerPlan(&one, 1), ERROR_SUCCESS);
    EXPECT_EQ(cfg.m_mapPowerPlanColor.at(u"KIVO").dwBgColor, 5u);
    EXPECT_EQ(cfg.m_mapPowerPlanColor.at(u"KIVO").dwFgColor, RGB(193, 255, 203));
}

TEST_F(LogConfigTest, TracesWhatItRead) {
    kivo::testing::EnableTrace();
    SetRegDword(kLogAnalyze, u"CO2Factor", 450);
    SetRegDword(kLogAnalyze, u"FgColor", RGB(1, 2, 3));
    SetRegDword(kRoot, u"GraphRefreshDelay", 45);
    SetRegDword(kDevInfo, u"MaxWhWeekly", 2000);   // the key exists, the daily maximum does not
    // The trace log is opened after the registry is prepared and before Initialize, so every read
    // is recorded.
    ASSERT_EQ(g_TraceLog.Initialize(u"Software\\QEV\\KIVOViewer\\DbgLog"), 0u);
    CLogViewConfig cfg;
    EXPECT_EQ(cfg.Initialize(), ERROR_FILE_NOT_FOUND);   // the last query: MaxWhYearly, absent
    // The log is closed before the trace is read back.
    g_TraceLog.Close();
    const std::string trace = kivo::testing::ReadTrace();
    // Expected forms: the CO2 factor with four decimals, colours as (r,g,b), and a failed DevInfo
    // query with dwRet=2, the value of ERROR_FILE_NOT_FOUND. The daily maximum then keeps 100.0
    // while the weekly one takes the registry value.
    for (const char* line : {"m_dCO2Factor: 0.4500", "dwFgColor:(1,2,3)", "m_dwGraphRefreshDelay: 45",
                             "QueryDWORDValue(REG_VALUE_DW_MAX_WH_DAILY) is failed. dwRet=2", "dMaxWhDaily: 100.0",
                             "dMaxWhWeekly: 2000.0"})
        EXPECT_NE(trace.find(line), std::string::npos) << line;
}

}  // namespace
