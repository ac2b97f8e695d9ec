// The application-energy day and live files: names of any text survive a round trip, damage is found
// and named, and a write that fails half-way leaves the previous file whole.
#include <gtest/gtest.h>

#include "kivo/AppEnergyFile.h"
#include "kivo/platform/file.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

using kivo::apps::AppRow;
using kivo::apps::RowKind;

namespace {

TEST(AppEnergyFile, NamesOfAnyTextRoundTrip) {
    const std::vector<std::string> names = {
        "cron", "Web Browser", "a,b", "say \"hi\"", "写真 ビューア", " leading and trailing ", "two\nlines", "",
        "\"", ",",
    };
    std::vector<AppRow> rows;
    uint64_t n = 1;
    // Each app row gets energy n × 1,000,003 and CPU time n × 7, and n goes up after the row is
    // built. So "cron" gets 1,000,003 and 7, "Web Browser" gets 2,000,006 and 14, and so on
    // through the ten names.
    for (const auto& name : names) rows.push_back({name, RowKind::kApp, n * 1'000'003, n++ * 7});
    // The idle row carries the largest 64-bit value, so the text form must hold the full unsigned
    // range without losing digits.
    rows.push_back({"idle", RowKind::kIdle, 18'446'744'073'709'551'615ull, 0});
    rows.push_back({"unattributed", RowKind::kUnattributed, 0, 0});
    const std::string text = kivo::apps::FormatDayFile(rows);
    std::vector<AppRow> back;
    std::string error;
    // On failure the parser's message and the whole formatted text are printed, so a broken field
    // can be seen.
    ASSERT_TRUE(kivo::apps::ParseDayFile(text, &back, &error)) << error << "\n" << text;
    ASSERT_EQ(rows.size(), back.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, back[i].name);
        EXPECT_EQ(rows[i].kind, back[i].kind);
        EXPECT_EQ(rows[i].energy, back[i].energy);
        EXPECT_EQ(rows[i].cpuUs, back[i].cpuUs);
    }
    // What a spreadsheet expects: plain names bare, the others quoted with doubled quotes.
    EXPECT_NE(std::string::npos, text.find("\nWeb Browser,app,"));
    // A name holding quotes is quoted as a whole, and each quote inside it is doubled.
    EXPECT_NE(std::string::npos, text.find("\n\"say \"\"hi\"\"\",app,"));
    // A name with a blank and non-ASCII characters stays bare, since it holds no comma, quote or
    // line break.
    EXPECT_NE(std::string::npos, text.find("\n写真 ビューア,app,"));
}

TEST(AppEnergyFile, DamageIsFoundAndNamed) {
    const std::string head = "application,kind,energy_uj,cpu_us\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no header\n", "line 1"},
        {head + "a,app,10,1\nb,app,-5,1\n", "line 3"},
        {head + "a,app,10,1\nb,gadget,5,1\n", "line 3"},
        {head + "\"open,app,10,1\n", "line 2"},
        {head + "a,app,10\n", "line 2"},
        {head + "a,app,99999999999999999999,1\n", "line 2"},
        {head + "a,app,10,1,extra\n", "line 2"},
    };
    for (const auto& [text, where] : cases) {
        std::vector<AppRow> rows;
        std::string error;
        EXPECT_FALSE(kivo::apps::ParseDayFile(text, &rows, &error)) << text;
        EXPECT_NE(std::string::npos, error.find(where)) << text << " -> " << error;
    }
    // The rows before the damage are kept.
    std::vector<AppRow> rows;
    std::string error;
    kivo::apps::ParseDayFile(head + "a,app,10,1\nb,app,x,1\n", &rows, &error);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("a", rows[0].name);
}

// A file system whose renames fail: the temporary file never replaces the day file.
struct FailingRename : kivo::platform::FileSystemWrapper {
    using FileSystemWrapper::FileSystemWrapper;
    uint32_t Rename(std::u16string_view, std::u16string_view) override { return 112; }   // disk full
};

TEST(AppEnergyFile, FailedWriteKeepsThePreviousFile) {
    kivo::testing::TempRoot root;
    // The first write goes through the normal file system and must succeed, so there is a previous
    // file to protect.
    ASSERT_EQ(0u, kivo::apps::WriteDayFile(2026, 12, 18, {{"first", RowKind::kApp, 5, 1}}));
    const std::string path = kivo::apps::DayFilePath(2026, 12, 18);
    // Day files live under the machine root at var/lib/kivo/apps, named by year, month and day.
    EXPECT_EQ(root / "var/lib/kivo/apps/apps-2026-12-18.csv", path);
    const std::string before = kivo::testing::ReadFile(path);
    {
        FailingRename failing(kivo::platform::DefaultFileSystem());
        kivo::platform::ScopedFiles scoped(&failing);
        // While the scoped wrapper is installed, the rename's error comes back unchanged as the
        // write's result.
        EXPECT_EQ(112u, kivo::apps::WriteDayFile(2026, 12, 18, {{"second", RowKind::kApp, 6, 1}}));
    }
    EXPECT_EQ(before, kivo::testing::ReadFile(path));
    // After the failed rename the temporary file beside the day file must be gone too.
    EXPECT_FALSE(kivo::platform::Files()->Exists(kivo::platform::ToUtf16(path + ".tmp")));
    std::vector<AppRow> rows;
    ASSERT_EQ(0u, kivo::apps::ReadDayFile(2026, 12, 18, &rows));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("first", rows[0].name);
    // A day with no file gives 2.
    EXPECT_EQ(2u, kivo::apps::ReadDayFile(2026, 12, 19, &rows));
}

TEST(AppEnergyFile, LiveFileRoundTrip) {
    kivo::testing::TempRoot root;
    kivo::apps::LiveApps live;
    live.source = "estimate";
    live.estimated = true;
    live.intervalMs = 5000;
    // The live file also carries the source, the estimate flag and the interval, and names with
    // commas and quotes survive.
    live.rows = {{"burn, \"hot\"", RowKind::kApp, 21000, 4'900'000}, {"idle", RowKind::kIdle, 20000, 0}};
    ASSERT_EQ(0u, kivo::apps::WriteLiveFile(live));
    kivo::apps::LiveApps back;
    ASSERT_EQ(0u, kivo::apps::ReadLiveFile(&back));
    EXPECT_EQ("estimate", back.source);
    EXPECT_TRUE(back.estimated);
    EXPECT_EQ(5000u, back.intervalMs);
    ASSERT_EQ(2u, back.rows.size());
    EXPECT_EQ("burn, \"hot\"", back.rows[0].name);
    EXPECT_EQ(21000u, back.rows[0].energy);
    EXPECT_EQ(RowKind::kIdle, back.rows[1].kind);
}

}  // namespace
