// kivolog apps over day files of a week, and kivolog top's screen: the figures, the rows adding up to
// the machine's energy, names of any text, a damaged day, and estimated figures said so.
#include <gtest/gtest.h>

#include <sstream>

#include "apps.h"
#include "kivo/AppEnergyFile.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::apps::AppRow;
using kivo::apps::RowKind;

// One watt-hour in microjoules (3600 J × 1'000'000). The day files hold µJ and the reports print
// energy_wh as µJ divided by this, so 2 * kWh prints as 2.000000.
constexpr uint64_t kWh = 3'600'000'000;   // µJ

class KivologApps : public ::testing::Test {
protected:
    // The fourth value of each row is CPU time in µs: the damaged-file header below names the
    // columns energy_uj and cpu_us. So 600'000'000 prints as 600 s.
    void SetUp() override {
        // Monday and Tuesday of the week of Sunday 2026-12-13.
        ASSERT_EQ(0u, kivo::apps::WriteDayFile(2026, 12, 14,
                                               {{"org.example.Editor", RowKind::kApp, 2 * kWh, 600'000'000},
                                                {"idle", RowKind::kIdle, kWh, 0},
                                                {"unattributed", RowKind::kUnattributed, kWh / 10, 0}}));
        // The second app's name holds a comma, quotes and wide characters, which exercises CSV
        // quoting, JSON escaping and column widths. The unattributed row has zero energy and must
        // still be listed, with a 0.00 share.
        ASSERT_EQ(0u, kivo::apps::WriteDayFile(2026, 12, 15,
                                               {{"org.example.Editor", RowKind::kApp, kWh, 300'000'000},
                                                {"写真, \"pro\"", RowKind::kApp, kWh / 2, 150'000'000},
                                                {"idle", RowKind::kIdle, kWh, 0},
                                                {"unattributed", RowKind::kUnattributed, 0, 0}}));
    }
    // Prepends the built binary to args and keeps stderr apart. That way r.out holds only the
    // report compared below, and damage messages are checked in r.err.
    kivo::testing::ProcResult Kivolog(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kivo::testing::BinDir() + "/kivolog"};
        argv.insert(argv.end(), args.begin(), args.end());
        kivo::testing::RunOptions opt;
        opt.separateStderr = true;
        return kivo::testing::Run(argv, opt);
    }
    kivo::testing::TempRoot root;
};

// Both written days fall in the week of the 16th. Editor: 2+1 = 3 Wh and 600+300 = 900 s. Idle:
// 1+1 = 2 Wh. Total: 3+0.5+2+0.1 = 5.6 Wh, so the shares are 3/5.6 = 53.57 % and 0.1/5.6 = 1.79 %.
// The total row leaves cpu_seconds empty, and the quoted name doubles its inner quotes.
TEST_F(KivologApps, WeekAsCsvAddsUp) {
    const auto r = Kivolog({"apps", "week", "2026-12-16", "--csv"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("application,kind,energy_wh,share_percent,cpu_seconds\n"
              "org.example.Editor,app,3.000000,53.57,900.000\n"
              "\"写真, \"\"pro\"\"\",app,0.500000,8.93,150.000\n"
              "idle,idle,2.000000,35.71,0.000\n"
              "unattributed,unattributed,0.100000,1.79,0.000\n"
              "total,total,5.600000,100.00,\n",
              r.out);
}

// Only the 15th counts here: 1+0.5+1+0 = 2.5 Wh, hence shares of 40, 20, 40 and 0 %. In JSON the
// name's inner quotes are backslash-escaped, while its wide characters pass through unchanged.
TEST_F(KivologApps, DayAsJsonAndTable) {
    auto r = Kivolog({"apps", "2026-12-15", "--json"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("{\"first_day\":\"2026-12-15\",\"last_day\":\"2026-12-15\",\"days_with_data\":1,\"total_wh\":2.500000,"
              "\"applications\":[{\"application\":\"org.example.Editor\",\"kind\":\"app\",\"energy_wh\":1.000000,"
              "\"share_percent\":40.00,\"cpu_seconds\":300.000},{\"application\":\"写真, \\\"pro\\\"\",\"kind\":\"app\","
              "\"energy_wh\":0.500000,\"share_percent\":20.00,\"cpu_seconds\":150.000},{\"application\":\"idle\","
              "\"kind\":\"idle\",\"energy_wh\":1.000000,\"share_percent\":40.00,\"cpu_seconds\":0.000},"
              "{\"application\":\"unattributed\",\"kind\":\"unattributed\",\"energy_wh\":0.000000,"
              "\"share_percent\":0.00,\"cpu_seconds\":0.000}]}\n",
              r.out);
    r = Kivolog({"apps", "2026-12-15"});
    ASSERT_EQ(0, r.status) << r.err;
    std::istringstream in(r.out);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(7u, lines.size()) << r.out;
    EXPECT_EQ("Energy by application, 2026-12-15 (1 day with data)", lines[0]);
    // Wide characters take two columns: every row's figures end in the same column.
    const size_t width = kivolog_cli::DisplayWidth(lines[2]);
    for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(width, kivolog_cli::DisplayWidth(lines[i])) << lines[i];
    EXPECT_EQ(0u, lines[3].find("写真, \"pro\"")) << lines[3];
    EXPECT_NE(std::string::npos, lines[6].find("2.500")) << lines[6];
    // A day without a file is no error.
    r = Kivolog({"apps", "2026-12-20"});
    // The Sunday 20th has no file written, yet it gets status 0 and a title saying 0 days,
    // followed by 'no data'.
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("(0 days with data)\nno data\n")) << r.out;
}

// A third day's file with one good row and one row whose energy is not a number.
TEST_F(KivologApps, DamagedDayAndBadArguments) {
    kivo::testing::WriteFile(kivo::apps::DayFilePath(2026, 12, 16),
                             "application,kind,energy_uj,cpu_us\nlate,app,3600000000,1\nbroken,app,x,1\n");
    const auto r = Kivolog({"apps", "week", "2026-12-16", "--csv"});
    // Exit status 3 means the report was printed but a file was damaged. The good 'late' row
    // (3'600'000'000 µJ = 1 Wh) still counts, so the total grows from 5.6 to 6.6 Wh.
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos, r.err.find("damaged application energy file")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\nlate,app,1.000000,")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\ntotal,total,6.600000,")) << r.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"apps", "year"}, {"apps", "--xml"}, {"apps", "2026-13-01"}, {"apps", "a", "b"}}) {
        // Each of these is refused with exit status 2: a year period, an unknown option, month 13,
        // and two extra words.
        const auto bad = Kivolog(args);
        EXPECT_EQ(2, bad.status) << args.back();
    }
}

TEST(KivologTop, ScreenShowsTheLargestAndSaysEstimated) {
    kivo::apps::LiveApps live;
    live.source = "estimate";
    live.estimated = true;
    live.intervalMs = 5000;
    // Eighteen apps falling by 1000 from 20000 to 3000 sum to 207000. Idle 20000 and unattributed
    // 1000 bring it to 228000, shown as 228.0 W.
    for (int i = 0; i < 18; ++i) live.rows.push_back({"app" + std::to_string(i), RowKind::kApp, uint64_t(20000 - i * 1000), 1000});
    live.rows.push_back({"idle", RowKind::kIdle, 20000, 0});
    live.rows.push_back({"unattributed", RowKind::kUnattributed, 1000, 0});
    // With a limit of 15 rows, app0 to app14 are listed and app15 to app17 fold into one '(3
    // others)' row. Idle keeps a row of its own.
    const std::string screen = kivolog_cli::FormatTop(live, 15);
    EXPECT_EQ(0u, screen.find("power 228.0 W, estimate (estimated from CPU time), interval 5.0 s\n")) << screen;
    EXPECT_NE(std::string::npos, screen.find("W (est.)"));
    EXPECT_NE(std::string::npos, screen.find("\napp0 ")) << screen;
    EXPECT_EQ(std::string::npos, screen.find("\napp15 ")) << screen;
    // 5 + 4 + 3 W of the three that do not fit.
    EXPECT_NE(std::string::npos, screen.find("(3 others)                                    12.0")) << screen;
    EXPECT_NE(std::string::npos, screen.find("\n(idle)                                        20.0")) << screen;
    live.estimated = false;
    live.source = "RAPL";
    // Measured figures carry no 'est' anywhere: neither the header's note nor the column's
    // '(est.)'.
    EXPECT_EQ(std::string::npos, kivolog_cli::FormatTop(live, 15).find("est")) << kivolog_cli::FormatTop(live, 15);
}

}  // namespace
