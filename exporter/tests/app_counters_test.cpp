// kivo_app_energy_joules_total: the day files summed since the first, the largest applications with the
// idle and unattributed rows, values that never go backwards, and names of any text in the metrics text.
#include <gtest/gtest.h>

#include "app_counters.h"
#include "exporter.h"
#include "kivo/AppEnergyFile.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::apps::RowKind;
using kivo_exporter::AppCounters;

SYSTEMTIME Day(int d, int hour = 12) {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = WORD(d);
    t.wHour = WORD(hour);
    return t;
}

DWORD NoStore(DWORD, const SYSTEMTIME*, KivoLogReadData*, DWORD, KivoLogReadData*) { return 2; }

TEST(AppCounters, SumsTheDaysKeepsTheLargestAndNeverGoesBack) {
    kivo::testing::TempRoot root;
    const uint64_t J = 1'000'000;   // µJ
    ASSERT_EQ(0u, kivo::apps::WriteDayFile(2026, 11, 30, {{"editor", RowKind::kApp, 100 * J, 1}, {"idle", RowKind::kIdle, 50 * J, 0}}));
    ASSERT_EQ(0u, kivo::apps::WriteDayFile(2026, 12, 17, {{"editor", RowKind::kApp, 10 * J, 1}, {"写真, \"pro\"", RowKind::kApp, 300 * J, 1},
                                                          {"cron", RowKind::kApp, 1 * J, 1}, {"unattributed", RowKind::kUnattributed, 7 * J, 0}}));
    ASSERT_EQ(0u, kivo::apps::WriteDayFile(2026, 12, 18, {{"editor", RowKind::kApp, 5 * J, 1}, {"idle", RowKind::kIdle, 20 * J, 0}}));
    AppCounters counters;
    counters.Refresh(Day(18));
    using Rows = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ((Rows{{"写真, \"pro\"", 300}, {"editor", 115}, {"(idle)", 70}, {"(unattributed)", 7}}), counters.Top(2));
    // Today grows; a day before yesterday is not read again; a shrunk today does not take a value back.
    ASSERT_EQ(0u, kivo::apps::WriteDayFile(2026, 12, 18, {{"editor", RowKind::kApp, 400 * J, 1}, {"idle", RowKind::kIdle, 20 * J, 0}}));
    ASSERT_EQ(0u, kivo::apps::WriteDayFile(2026, 11, 30, {}));
    counters.Refresh(Day(18, 13));
    EXPECT_EQ((Rows{{"editor", 510}, {"写真, \"pro\"", 300}, {"(idle)", 70}, {"(unattributed)", 7}}), counters.Top(2));
    ASSERT_EQ(0u, kivo::apps::WriteDayFile(2026, 12, 18, {}));
    counters.Refresh(Day(18, 14));
    EXPECT_EQ((Rows{{"editor", 510}, {"写真, \"pro\"", 300}, {"(idle)", 70}, {"(unattributed)", 7}}), counters.Top(2));

    // A fresh exporter (its own counters) over the files as they are now.
    kivo_exporter::Exporter ex(&NoStore, nullptr, "9.9", 15000);
    ex.Refresh(Day(18));
    const std::string text = ex.Render(kivo_exporter::Format::kText004);
    EXPECT_NE(std::string::npos, text.find("# TYPE kivo_app_energy_joules_total counter")) << text;
    EXPECT_NE(std::string::npos, text.find("kivo_app_energy_joules_total{app=\"editor\"} 10\n")) << text;
    EXPECT_NE(std::string::npos, text.find("kivo_app_energy_joules_total{app=\"写真, \\\"pro\\\"\"} 300")) << text;
    EXPECT_NE(std::string::npos, text.find("kivo_app_energy_joules_total{app=\"(unattributed)\"} 7\n")) << text;
}

}  // namespace
