// The kivolog command over a fixture log folder: text, CSV and JSON against expected files, the
// no-data case, and its errors.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::ReadFile;

using Outcome = kivo::testing::ProcResult;

class KivologCli : public ::testing::Test {
protected:
    // Both store files are UTF-16 with a byte-order mark and CR LF lines of 17 fields. The yearly
    // line of 2011-07-05 holds the sums of fields 3 to 10 of the four daily lines, so a day and a
    // longer period agree. For example, 1800+900+600+600 = 3900 and 6000+3000+2750+1000 = 12750.
    void SetUp() override {
        root_ = tempRoot_.path();
        const std::string log = root_ + "/var/lib/QEV/KIVOViewer";
        // A day with its half hours (a suspend at 10:45, resumed at 11:15), three days of a year; a plan
        // name with quotes and wide characters.
        Write(log + "/2011/KivoLogDaily20110705.csv",
              {"2011/07/05,10:00:00.000,1800,0,0,6000,3000,1800,0,0,\"Balanced\",1800,\"\",0,0,0,0",
               "2011/07/05,10:30:00.000,900,900,0,3000,0,0,900,0,\"KIVO\",900,\"\",900,0,900,750",
               "2011/07/05,11:00:00.000,600,900,0,2750,0,0,0,600,\"\",900,\"Balanced\",600,0,0,0",
               "2011/07/05,23:30:00.000,600,0,0,1000,0,600,0,0,\"\u7701\u96FB\u529B \"eco\"\",600,\"\",0,0,0,0"});
        // One line per day at midnight: the 4th and 6th around the fixture day give the week and
        // the month more than one day.
        Write(log + "/KivoLogYearly2011.csv",
              {"2011/07/04,00:00:00.000,1800,0,0,5000,0,1800,0,0,\"Balanced\",1800,\"\",0,0,0,0",
               "2011/07/05,00:00:00.000,3900,1800,0,12750,3000,2400,900,600,\"Balanced\",2400,\"\",1800,0,900,750",
               "2011/07/06,00:00:00.000,600,0,0,2000,0,600,0,0,\"\u7701\u96FB\u529B \"eco\"\",600,\"\",0,0,0,0"});
    }

    // Store format: the FF FE mark, then each line plus CR LF as raw UTF-16 code units. The checks
    // in kivolog_report_test refuse files without the mark and lines not ending in CR LF.
    static void Write(const std::string& path, const std::vector<std::u16string>& lines) {
        std::u16string text;
        for (const auto& l : lines) text += l + u"\r\n";
        // Creates the folder first, e.g. 2011/ for daily files, so the open does not fail on a
        // missing directory.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        out.write("\xFF\xFE", 2);
        out.write(reinterpret_cast<const char*>(text.data()), std::streamsize(text.size() * 2));
    }
    static void Write(const std::string& path, const std::vector<std::string>& lines) {
        std::vector<std::u16string> u;
        for (const auto& l : lines) u.push_back(kivo::platform::ToUtf16(l));
        Write(path, u);
    }

    // Runs kivolog with the words of `args` (split at spaces), standard output and error apart.
    Outcome Kivolog(const std::string& args) {
        // Splitting at whitespace means an empty args string runs kivolog with no arguments at
        // all, which the missing-period case relies on.
        std::vector<std::string> argv{kivo::testing::Program("kivolog")};
        std::istringstream words(args);
        for (std::string w; words >> w;) argv.push_back(w);
        kivo::testing::RunOptions opt;
        opt.separateStderr = true;
        return kivo::testing::Run(argv, opt);
    }

    // root_ is copied from this in SetUp, and every log path below is built on it.
    kivo::testing::TempRoot tempRoot_{"kivolog-cli"};
    std::string root_;
};

// Each case is compared byte for byte with a golden file and must print nothing on stderr. The
// cases also cover the YYYY/MM/DD form, a bare year, and an option placed before the period.
TEST_F(KivologCli, FixtureInTextCsvAndJson) {
    struct Case {
        std::string args, golden;
    };
    for (const Case& c : {Case{"day 2011-07-05", "day_20110705.txt"}, Case{"week 2011/07/06", "week_20110706.txt"},
                          Case{"month 2011-07 --csv", "month_201107.csv"}, Case{"year 2011 --json", "year_2011.json"},
                          Case{"--json week 2011-07-05", "week_20110705.json"}}) {
        Outcome r = Kivolog(c.args);
        EXPECT_EQ(0, r.status) << c.args << "\n" << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ(ReadFile(std::string(KIVOLOG_GOLDEN_DIR) + "/" + c.golden), r.out) << c.args;
    }
}

TEST_F(KivologCli, JsonIsWellFormed) {
    // python3 serves only as a JSON parser; without it the test is skipped rather than failed.
    if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 to check JSON";
    for (const char* args : {"day 2011-07-05 --json", "week 2011-07-06 --json", "month 2011-07 --json",
                             "year 2011 --json", "day 2011-07-01 --json"}) {
        Outcome r = Kivolog(args);
        ASSERT_EQ(0, r.status) << args;
        // Each output goes through a file read as UTF-8. The script asserts a top-level 'total'
        // key and an 'elements' list, which must hold even for 2011-07-01, a day without data.
        const std::string path = root_ + "/check.json";
        std::ofstream(path, std::ios::binary) << r.out;
        const std::string check = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
                                  "assert \"total\" in d and isinstance(d[\"elements\"], list)' '" + path + "'";
        EXPECT_EQ(0, std::system(check.c_str())) << args << "\n" << r.out;
    }
}

// A period with no file gives exit status 0, with a message in text and "found": false in JSON,
// never an error.
TEST_F(KivologCli, PeriodWithoutDataIsNoError) {
    Outcome r = Kivolog("day 2011-07-01");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("No data was recorded for this period.")) << r.out;
    r = Kivolog("year 2010 --json");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("\"found\": false")) << r.out;
}

// Exit status 2 is for bad arguments: the reason and the --help hint go to stderr, and stdout
// stays empty. --help itself exits 0 with the usage at the very start of stdout.
TEST_F(KivologCli, BadArgumentsAndUnreadableLog) {
    struct Case {
        std::string args, message;
    };
    for (const Case& c : {Case{"", "kivolog: missing the period"}, Case{"fortnight", "unknown period 'fortnight'"},
                          Case{"day 2011-02-29", "invalid date '2011-02-29': no such day"},
                          Case{"day --csv --json", "choose one of --csv and --json"},
                          Case{"day 2011-07-05 --html", "unknown option '--html'"}}) {
        Outcome r = Kivolog(c.args);
        EXPECT_EQ(2, r.status) << c.args;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("Try 'kivolog --help'.")) << r.err;
        EXPECT_EQ("", r.out);
    }
    Outcome help = Kivolog("--help");
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.find("Usage: kivolog day|week|month|year [DATE] [--csv|--json]"));

    // A yearly "file" that cannot be read.
    std::filesystem::create_directories(root_ + "/var/lib/QEV/KIVOViewer/KivoLogYearly2009.csv");
    // A directory where the yearly file should be cannot be read. The result is exit status 1, a
    // message, and no partial report.
    Outcome r = Kivolog("year 2009");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("kivolog: cannot read the power log")) << r.err;
    EXPECT_EQ("", r.out);
}

// Damaged log files: the good lines are still reported, the damaged file is named with what is wrong,
// and "no data" is never claimed for a file that holds data that cannot be read.
TEST_F(KivologCli, DamagedFilesAreNamedAndTheirGoodLinesReported) {
    const std::string log = root_ + "/var/lib/QEV/KIVOViewer";
    const std::string daily = log + "/2011/KivoLogDaily20110705.csv";
    const std::string golden = ReadFile(std::string(KIVOLOG_GOLDEN_DIR) + "/day_20110705.txt");
    const std::string good = ReadFile(daily);
    // Appends raw UTF-16 code units with no mark, as one more line of the same file.
    auto append = [&](const std::u16string& line) {
        std::ofstream out(daily, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(line.data()), std::streamsize(line.size() * 2));
    };
    struct Case {
        std::u16string last;   // appended to the good day
        const char* why;
        bool leftOut;          // the store leaves the line out (an out-of-order line is only reported)
    } cases[] = {
        {u"2011/07/05,23:45:00.000,600,0\r\n", "line 5 has 4 fields instead of 17", true},
        {u"2011/07/05,23:45:00.000,99999999999,0,0,1,0,1,0,0,\"B\",1,\"\",0,0,0,0\r\n", "field 3 is not a number", true},
        {u"2011/07/05,23:45:00.000,6OO,0,0,1,0,1,0,0,\"B\",1,\"\",0,0,0,0\r\n", "field 3 is not a number", true},
        {u"2011/07/05,09:00:00.000,600,0,0,1,0,1,0,0,\"B\",1,\"\",0,0,0,0\r\n", "line 5 is out of order", false},
    };
    // The second and third cases give the same reason for a value too large for field 3 and for
    // one spelled with letters O.
    for (const Case& c : cases) {
        std::ofstream(daily, std::ios::binary | std::ios::trunc) << good;
        append(c.last);
        Outcome r = Kivolog("day 2011-07-05");
        // Status 3: the report is printed from the good lines, and stderr names the file's path,
        // the reason, and the counts of damaged and good lines.
        EXPECT_EQ(3, r.status) << r.err;
        // A left-out line leaves the report equal to the undamaged day's golden file. The
        // out-of-order 09:00 line after 23:30 is kept by the store, so its report differs and is
        // not compared.
        if (c.leftOut) {
            EXPECT_EQ(golden, r.out) << "the good lines, and only they";
        }
        EXPECT_NE(std::string::npos, r.err.find("damaged log file " + daily + ": ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.why)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("1 damaged line, 4 good")) << r.err;
    }

    // Not a store file at all: named, and not reported as a day without data.
    for (const std::string& bytes :
         {std::string("2011/07/05,10:00:00.000,1800,0,0,6000,3000,1800,0,0,\"Balanced\",1800,\"\",0,0,0,0\r\n"),
          std::string("\xFF\xFE\x00\x01\x02\x03\x7f\x00", 8)}) {
        // The whole file is replaced, first by a valid line as narrow text with no mark, then by a
        // mark followed by bytes that are not text. Nothing in either can be read, so the exit
        // status is 1, not 3, and stdout must not say 'No data'.
        std::ofstream(daily, std::ios::binary | std::ios::trunc) << bytes;
        Outcome r = Kivolog("day 2011-07-05");
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("No data")) << r.out;
        EXPECT_NE(std::string::npos, r.err.find("damaged log file " + daily + ": ")) << r.err;
    }
}

}  // namespace

// Today's completed half hours count in the week, month and year of today (the yearly file gets today's
// line only after midnight); the log files stay as they were.
TEST_F(KivologCli, TodayCountsInItsWeekMonthAndYear) {
    // Skipped from 23:58 on, so the date cannot change between writing today's file and the three
    // runs that read it.
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    if (local.tm_hour == 23 && local.tm_min >= 58) GTEST_SKIP() << "too close to midnight";
    char ymd[16], stamp[32];
    std::strftime(ymd, sizeof ymd, "%Y%m%d", &local);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d", &local);
    // The first four characters of ymd are the year, which names the folder of today's daily file.
    // No yearly line is written, so week, month and year must take today from the daily file.
    const std::string daily = root_ + "/var/lib/QEV/KIVOViewer/" + std::string(ymd, 4) + "/KivoLogDaily" + ymd + ".csv";
    // One half hour with 4321 in field 6 and plan 'Power saver'; every report must show 4.321 and
    // the plan name.
    Write(daily, {std::string(stamp) + ",00:00:00.000,1800,0,0,4321,0,1800,0,0,\"Power saver\",1800,\"\",0,0,0,0"});
    const std::string before = ReadFile(daily);
    // No date is given, so each run reports the period that holds today.
    for (const char* period : {"week --csv", "month --csv", "year --csv"}) {
        Outcome r = Kivolog(period);
        EXPECT_EQ(0, r.status) << period << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.out.find("4.321")) << period << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Power saver")) << period << "\n" << r.out;
    }
    // Reading the log must leave today's file byte for byte as it was.
    EXPECT_EQ(before, ReadFile(daily));
}
