// Reading the totals of a day, week, month and year in reader mode over fixture daily and yearly files:
// presets, sums, plan ranking, which days count (completed ones only) and every result code.
#include <filesystem>
#include <map>
#include <thread>

#include "KIVOLogPeriod.h"

#include "store_test_util.h"
#include "kivo/testing/records.h"

namespace {

using namespace storetest;

// One totals line: "date,time" then columns 3 to 17.
std::string Line(const char* stamp, unsigned s0, unsigned s3, unsigned s5, unsigned long long pc,
                 unsigned long long mon, unsigned ac, unsigned dc, unsigned chg, const char* p1, unsigned t1,
                 const char* p2, unsigned t2, unsigned long long idle, unsigned long long kivo,
                 unsigned long long red) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s,%u,%u,%u,%llu,%llu,%u,%u,%u,\"%s\",%u,\"%s\",%u,%llu,%llu,%llu", stamp, s0, s3,
                  s5, pc, mon, ac, dc, chg, p1, t1, p2, t2, idle, kivo, red);
    return buf;
}

// A day line with S0 time, PC energy and one plan; the other columns derive from them.
std::string Day(const char* date, unsigned s0, unsigned long long pc, const char* p1 = "Balanced",
                const char* p2 = "", unsigned t2 = 0) {
    return Line((std::string(date) + ",00:00:00.000").c_str(), s0, 0, 0, pc, pc / 10, s0, 0, 0, p1, s0 - t2, p2, t2,
                0, 0, pc / 4);
}

// A record in one line, for comparing.
std::string Fmt(const KivoLogReadData& r) { return kivo::testing::RecordText(r); }

// Only the preset time, no data.
std::string Preset(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0) {
    KivoLogReadData r{};
    r.stTime = T(y, mo, d, h, mi);
    return Fmt(r);
}

class StoreRead : public ::testing::Test {
protected:
    void SetUp() override {
        kivo::platform::SetTestClock(T(2011, 7, 6, 14, 10, 0));
        ASSERT_EQ(0u, KIVOLogInitialize(KIVOLOG_MODE_READER, 1000, 0, 0));
    }
    void TearDown() override {
        KIVOLogFinalize();
        kivo::platform::ClearTestClock();
    }
    void Today(const SYSTEMTIME& t) { kivo::platform::SetTestClock(t); }
    void DailyFile(const char* yyyymmdd, const std::vector<std::string>& lines) {
        WriteStoreFile(root_.LogDir() + "/" + std::string(yyyymmdd, 4) + "/KivoLogDaily" + yyyymmdd + ".csv", lines);
    }
    void YearlyFile(int year, const std::vector<std::string>& lines) {
        WriteStoreFile(root_.LogDir() + "/KivoLogYearly" + std::to_string(year) + ".csv", lines);
    }
    DWORD Read(DWORD period, const SYSTEMTIME& when, DWORD count) {
        elems_.assign(count, KivoLogReadData{});
        std::memset(&total_, 0xAB, sizeof total_);
        return KIVOLogRead(period, &when, elems_.data(), count, &total_);
    }

    TempRoot root_;
    std::vector<KivoLogReadData> elems_;
    KivoLogReadData total_;
};

TEST_F(StoreRead, DayPutsEachSlotInItsElementAndSumsThem) {
    DailyFile("20110705", {Line("2011/07/05,10:00:00.000", 1800, 0, 0, 6000, 3000, 1800, 0, 0, "Balanced", 1800, "", 0,
                                0, 0, 0),
                           Line("2011/07/05,10:30:00.000", 900, 900, 0, 3000, 0, 0, 900, 0, "KIVO", 900, "", 900, 7,
                                900, 750),
                           Line("2011/07/05,11:00:00.000", 600, 900, 0, 2750, 0, 0, 0, 600, "", 900, "Balanced", 600,
                                0, 0, 0),
                           Line("2011/07/05,23:30:00.000", 600, 0, 0, 1000, 0, 600, 0, 0, "Balanced", 600, "", 0, 0, 0,
                                0)});
    const SYSTEMTIME when = T(2011, 7, 5, 16, 45, 7);
    ASSERT_EQ(0u, Read(READ_DAY, when, 50));
    EXPECT_EQ(Preset(2011, 7, 5, 0, 0), Fmt(elems_[0]));
    EXPECT_EQ(Preset(2011, 7, 5, 0, 30), Fmt(elems_[1]));
    EXPECT_EQ(Preset(2011, 7, 5, 9, 30), Fmt(elems_[19]));
    EXPECT_EQ("2011/07/05 10:00 s0=1800 s3=0 s5=0 pc=6000 mon=3000 ac=1800 dc=0 chg=0 [Balanced]1800 []0 idle=0 "
              "kivo=0 red=0",
              Fmt(elems_[20]));
    EXPECT_EQ("2011/07/05 10:30 s0=900 s3=900 s5=0 pc=3000 mon=0 ac=0 dc=900 chg=0 [KIVO]900 []900 idle=7 kivo=900 "
              "red=750",
              Fmt(elems_[21]));
    EXPECT_EQ("2011/07/05 11:00 s0=600 s3=900 s5=0 pc=2750 mon=0 ac=0 dc=0 chg=600 []900 [Balanced]600 idle=0 kivo=0 "
              "red=0",
              Fmt(elems_[22]));
    EXPECT_EQ(Preset(2011, 7, 5, 11, 30), Fmt(elems_[23]));
    EXPECT_EQ("2011/07/05 23:30 s0=600 s3=0 s5=0 pc=1000 mon=0 ac=600 dc=0 chg=0 [Balanced]600 []0 idle=0 kivo=0 red=0",
              Fmt(elems_[47]));
    // Elements past the 48 slots get hours past 23.
    EXPECT_EQ(Preset(2011, 7, 5, 24, 0), Fmt(elems_[48]));
    EXPECT_EQ(Preset(2011, 7, 5, 24, 30), Fmt(elems_[49]));
    // The total keeps the asked time; the plans are ranked over every element's two entries: Balanced
    // 1800 + 600 + 600, the empty name (asleep) 900 + 900, KIVO 900.
    EXPECT_EQ("2011/07/05 16:45 s0=3900 s3=1800 s5=0 pc=12750 mon=3000 ac=2400 dc=900 chg=600 [Balanced]3000 []1800 "
              "idle=7 kivo=900 red=750",
              Fmt(total_));
    EXPECT_EQ(7, total_.stTime.wSecond);
}

TEST_F(StoreRead, DayWithoutDataOrAfterToday) {
    DailyFile("20110707", {Line("2011/07/07,10:00:00.000", 1800, 0, 0, 6000, 0, 1800, 0, 0, "B", 1800, "", 0, 0, 0, 0)});
    const KivoLogReadData zero{};
    // Tomorrow (even with a file for it): 2, presets, a zero total.
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, Read(READ_DAY, T(2011, 7, 7), 48));
    EXPECT_EQ(Preset(2011, 7, 7, 2, 30), Fmt(elems_[5]));
    EXPECT_EQ(Fmt(zero), Fmt(total_));
    // A past day without a daily file.
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, Read(READ_DAY, T(2011, 7, 1), 48));
    EXPECT_EQ(Preset(2011, 7, 1, 23, 30), Fmt(elems_[47]));
    EXPECT_EQ(Fmt(zero), Fmt(total_));
}

TEST_F(StoreRead, WeekTakesCompletedDaysFromSundayAndRanksPlansInDayOrder) {
    // Today is Wednesday 2011/07/06: only Sunday to Tuesday of this week are complete.
    YearlyFile(2011, {Day("2011/07/02", 100, 1000),   // Saturday of the week before
                      Line("2011/07/03,00:00:00.000", 900, 0, 0, 9000, 0, 900, 0, 0, "KIVO", 600, "Balanced", 300, 1,
                           600, 10),
                      Line("2011/07/04,00:00:00.000", 900, 0, 0, 9000, 0, 900, 0, 0, "Balanced", 600, "Power saver",
                           300, 2, 0, 20),
                      Line("2011/07/05,00:00:00.000", 900, 0, 0, 9000, 0, 900, 0, 0, "Power saver", 600, "KIVO", 300,
                           3, 300, 30),
                      Day("2011/07/06", 500, 5000),   // today: not complete
                      Day("2011/07/09", 500, 5000)});
    const SYSTEMTIME when = T(2011, 7, 6, 8, 0, 0);
    ASSERT_EQ(0u, Read(READ_WEEK, when, 8));
    EXPECT_EQ("2011/07/03 00:00 s0=900 s3=0 s5=0 pc=9000 mon=0 ac=900 dc=0 chg=0 [KIVO]600 [Balanced]300 idle=1 "
              "kivo=600 red=10",
              Fmt(elems_[0]));
    EXPECT_EQ(Preset(2011, 7, 6), Fmt(elems_[3]));
    EXPECT_EQ(Preset(2011, 7, 9), Fmt(elems_[6]));
    EXPECT_EQ(Preset(2011, 7, 10), Fmt(elems_[7])) << "presets for every element";
    // All three plans sum to 900 s: the one seen first (KIVO, Sunday's plan 1) ranks first, then Balanced.
    EXPECT_EQ("2011/07/06 08:00 s0=2700 s3=0 s5=0 pc=27000 mon=0 ac=2700 dc=0 chg=0 [KIVO]900 [Balanced]900 idle=6 "
              "kivo=900 red=60",
              Fmt(total_));
}

TEST_F(StoreRead, WeekEdges) {
    YearlyFile(2010, {Day("2010/12/30", 100, 1000)});
    YearlyFile(2011, {Day("2011/01/01", 200, 2000), Day("2011/07/03", 300, 3000)});
    // A week across the turn of the year reads both yearly files.
    ASSERT_EQ(0u, Read(READ_WEEK, T(2011, 1, 1), 7));
    EXPECT_EQ(Preset(2010, 12, 26), Fmt(elems_[0]));
    EXPECT_EQ(100u, elems_[4].dwS0Time);
    EXPECT_EQ(200u, elems_[6].dwS0Time);
    EXPECT_EQ(300u, total_.dwS0Time);

    // Today a Sunday: the week has no completed day; the total is left as it was.
    Today(T(2011, 7, 3, 12, 0, 0));
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, Read(READ_WEEK, T(2011, 7, 3), 7));
    EXPECT_EQ(0xABABABABu, total_.dwS0Time);
    EXPECT_EQ(Preset(2011, 7, 3), Fmt(elems_[0]));
    EXPECT_EQ(Preset(2011, 7, 9), Fmt(elems_[6]));
    // A past week without data.
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, Read(READ_WEEK, T(2011, 6, 15), 7));
    EXPECT_EQ(0u, total_.dwS0Time) << "cleared once the week has completed days";
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Read(READ_WEEK, T(2011, 6, 15), 6));
}

TEST_F(StoreRead, MonthNeedsOneElementPerDay) {
    Today(T(2012, 3, 10, 9, 0, 0));
    YearlyFile(2012, {Day("2012/01/31", 50, 500), Day("2012/02/01", 100, 1000), Day("2012/02/29", 200, 2000),
                      Day("2012/03/01", 400, 4000)});
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Read(READ_MONTH, T(2012, 2, 10), 28));
    ASSERT_EQ(0u, Read(READ_MONTH, T(2012, 2, 10), 29));
    EXPECT_EQ(100u, elems_[0].dwS0Time);
    EXPECT_EQ(200u, elems_[28].dwS0Time);
    EXPECT_EQ(300u, total_.dwS0Time);
    ASSERT_EQ(0u, Read(READ_MONTH, T(2012, 2, 10), 31));
    EXPECT_EQ(Preset(2012, 2, 30), Fmt(elems_[29]));
    EXPECT_EQ(Preset(2012, 2, 31), Fmt(elems_[30]));
    EXPECT_EQ(300u, total_.dwS0Time);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Read(READ_MONTH, T(2011, 7, 1), 30));
    // This month: only the days before today.
    ASSERT_EQ(0u, Read(READ_MONTH, T(2012, 3, 10), 31));
    EXPECT_EQ(400u, total_.dwS0Time);
    // A month without data clears the total.
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, Read(READ_MONTH, T(2012, 4, 1), 30));
    EXPECT_EQ(0u, total_.dwS0Time);
}

TEST_F(StoreRead, LineWithoutSecondPlanLeavesItsElementPartlyFilled) {
    Today(T(2012, 3, 10, 9, 0, 0));
    YearlyFile(2012, {"2012/02/01,00:00:00.000,100,0,0,1000,0,100,0,0,\"Balanced\",100", Day("2012/02/02", 200, 2000)});
    ASSERT_EQ(0u, Read(READ_MONTH, T(2012, 2, 10), 29));
    EXPECT_EQ("2012/02/01 00:00 s0=100 s3=0 s5=0 pc=1000 mon=0 ac=100 dc=0 chg=0 [Balanced]100 []0 idle=0 kivo=0 red=0",
              Fmt(elems_[0]));
    EXPECT_EQ(300u, total_.dwS0Time);
}

TEST_F(StoreRead, YearSumsMonthsOfCompletedDays) {
    Today(T(2012, 3, 15, 9, 0, 0));
    YearlyFile(2012, {Day("2012/01/10", 10, 100), Day("2012/01/31", 20, 200, "KIVO"), Day("2012/02/29", 40, 400),
                      Day("2012/03/01", 80, 800, "KIVO"), Day("2012/03/14", 160, 1600, "KIVO", "Balanced", 60),
                      Day("2012/03/15", 320, 3200), Day("2012/03/20", 640, 6400)});
    const SYSTEMTIME when = T(2012, 6, 1, 12, 0, 0);
    ASSERT_EQ(0u, Read(READ_YEAR, when, 12));
    EXPECT_EQ("2012/01/01 00:00 s0=30 s3=0 s5=0 pc=300 mon=30 ac=30 dc=0 chg=0 [KIVO]20 [Balanced]10 idle=0 kivo=0 "
              "red=75",
              Fmt(elems_[0]));
    EXPECT_EQ("2012/02/01 00:00 s0=40 s3=0 s5=0 pc=400 mon=40 ac=40 dc=0 chg=0 [Balanced]40 []0 idle=0 kivo=0 red=100",
              Fmt(elems_[1]));
    EXPECT_EQ("2012/03/01 00:00 s0=240 s3=0 s5=0 pc=2400 mon=240 ac=240 dc=0 chg=0 [KIVO]180 [Balanced]60 idle=0 "
              "kivo=0 red=600",
              Fmt(elems_[2]));
    for (WORD m = 4; m <= 12; ++m) EXPECT_EQ(Preset(2012, m, 1), Fmt(elems_[m - 1]));
    EXPECT_EQ("2012/06/01 12:00 s0=310 s3=0 s5=0 pc=3100 mon=310 ac=310 dc=0 chg=0 [KIVO]200 [Balanced]110 idle=0 "
              "kivo=0 red=775",
              Fmt(total_));

    // January 1: not one completed day this year.
    Today(T(2012, 1, 1, 9, 0, 0));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Read(READ_YEAR, when, 12));
    EXPECT_EQ(Preset(2012, 1, 1), Fmt(elems_[0]));
    // A year after today, a year without a file, a short array.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Read(READ_YEAR, T(2013, 1, 1), 12));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Read(READ_YEAR, T(2010, 1, 1), 12));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Read(READ_YEAR, when, 11));
}

// Counts the opens of files whose path contains a text.
class CountingFiles : public kivo::platform::FileSystemWrapper {
public:
    explicit CountingFiles(std::u16string match)
        : FileSystemWrapper(kivo::platform::DefaultFileSystem()), match_(std::move(match)) {}
    uint32_t OpenFile(std::u16string_view path, kivo::platform::OpenMode mode,
                      std::unique_ptr<kivo::platform::File>* file) override {
        if (path.find(match_) != std::u16string_view::npos) ++opens;
        return FileSystemWrapper::OpenFile(path, mode, file);
    }
    int opens = 0;

private:
    std::u16string match_;
};

TEST_F(StoreRead, PeriodsReadEachYearlyFileOnce) {
    Today(T(2013, 3, 15, 9, 0, 0));
    YearlyFile(2012, {Day("2012/12/30", 5, 50), Day("2012/12/31", 6, 60)});
    YearlyFile(2013, {Day("2013/01/01", 10, 100), Day("2013/02/28", 40, 400), Day("2013/03/01", 80, 800)});
    struct Case {
        DWORD period;
        SYSTEMTIME when;
        DWORD count;
        int opens;           // of yearly files
        unsigned s0Total;
    };
    for (const Case& c : {Case{READ_MONTH, T(2013, 2, 10), 28, 1, 40}, Case{READ_YEAR, T(2013, 5, 1), 12, 1, 130},
                          Case{READ_WEEK, T(2013, 1, 1), 7, 2, 21}}) {
        CountingFiles counting(u"KivoLogYearly");
        kivo::platform::ScopedFiles scoped(&counting);
        ASSERT_EQ(0u, Read(c.period, c.when, c.count)) << c.period;
        EXPECT_EQ(c.opens, counting.opens) << c.period;
        EXPECT_EQ(c.s0Total, total_.dwS0Time) << c.period;
    }
}

// A file out of date order (edited by hand, or written across a clock set back) reads as a scan from its start
// finds it: a day or month is taken only from lines before any line of a later date.
TEST_F(StoreRead, FileOutOfOrderReadsAsScannedFromItsStart) {
    Today(T(2012, 6, 15, 9, 0, 0));
    YearlyFile(2012, {Day("2012/02/03", 3, 30), Day("2012/02/01", 1, 10), Day("2012/02/03", 7, 70),
                      Day("2012/02/05", 5, 50), Day("2012/01/20", 20, 200), Day("2012/02/04", 4, 40),
                      Day("2012/03/02", 32, 320), Day("2012/04/01", 41, 410), Day("2012/03/03", 33, 330)});
    ASSERT_EQ(0u, Read(READ_MONTH, T(2012, 2, 1), 29));
    std::vector<unsigned> s0;
    for (const KivoLogReadData& e : elems_) s0.push_back(e.dwS0Time);
    std::vector<unsigned> want(29, 0);
    want[2] = 3;   // the first line of the 3rd; the 1st and the 4th come after a later date
    want[4] = 5;
    EXPECT_EQ(want, s0);
    ASSERT_EQ(0u, Read(READ_YEAR, T(2012, 1, 1), 12));
    EXPECT_EQ(0u, elems_[0].dwS0Time);           // January's line follows February's
    EXPECT_EQ(3u + 1 + 7 + 5 + 4, elems_[1].dwS0Time);
    EXPECT_EQ(32u, elems_[2].dwS0Time);          // the 3rd of March follows April
    EXPECT_EQ(41u, elems_[3].dwS0Time);
}

TEST_F(StoreRead, InvalidRequests) {
    struct Case {
        DWORD period;
        SYSTEMTIME when;
        DWORD count;
    };
    for (const Case& c : {Case{1, T(2011, 7, 5), 48}, Case{6, T(2011, 7, 5), 48}, Case{0, T(2011, 7, 5), 48},
                          Case{READ_DAY, T(2011, 13, 5), 48}, Case{READ_DAY, T(2011, 7, 0), 48},
                          Case{READ_DAY, T(2011, 7, 5, 24), 48}, Case{READ_DAY, T(2011, 7, 5), 47},
                          Case{READ_WEEK, T(1600, 7, 5), 7}, Case{READ_MONTH, T(2011, 7, 5), 30},
                          Case{READ_MONTH, T(2011, 6, 5), 29}, Case{READ_YEAR, T(2011, 7, 5), 11}})
        EXPECT_EQ(ERROR_INVALID_PARAMETER, Read(c.period, c.when, c.count))
            << c.period << " " << c.when.wYear << "/" << c.when.wMonth << "/" << c.when.wDay << " " << c.count;
}

TEST_F(StoreRead, FileHeldByAnotherProcessGivesBusy) {
    DailyFile("20110705", {Line("2011/07/05,10:00:00.000", 1800, 0, 0, 6000, 0, 1800, 0, 0, "B", 1800, "", 0, 0, 0, 0)});
    YearlyFile(2011, {Day("2011/01/05", 100, 1000)});
    CMutexLock other;
    ASSERT_EQ(0u, other.Initialize(KIVOLOG_FILE_MUTEX, 0));
    std::thread holder([&] {   // another thread: the mutex is recursive only for its owner
        other.Lock();
        std::this_thread::sleep_for(std::chrono::milliseconds(3600));
        other.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ERROR_BUSY, Read(READ_DAY, T(2011, 7, 5), 48));
    holder.join();
    // The same for a year whose only completed month could not be read.
    Today(T(2011, 2, 1, 9, 0, 0));
    std::thread holder2([&] {
        other.Lock();
        std::this_thread::sleep_for(std::chrono::milliseconds(3600));
        other.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ERROR_BUSY, Read(READ_YEAR, T(2011, 1, 5), 12));
    holder2.join();
    EXPECT_EQ(0u, Read(READ_YEAR, T(2011, 1, 5), 12));
    EXPECT_EQ(100u, elems_[0].dwS0Time);
}

}  // namespace

// Today's completed half hours join the week, month and year that hold today (after the read, in memory:
// every file keeps its bytes); other periods, a day read, and a today without half hours stay as read.
TEST_F(StoreRead, TodayJoinsTheWeekMonthAndYearThatHoldIt) {
    // Today is Wednesday 2011/07/06 14:10.
    YearlyFile(2011, {Day("2011/06/30", 3600, 10000, "Balanced"), Day("2011/07/04", 3600, 20000, "Power saver")});
    DailyFile("20110706", {Line("2011/07/06,09:00:00.000", 1800, 0, 0, 5000, 500, 1800, 0, 0, "High performance", 1800,
                                "", 0, 0, 0, 100),
                           Line("2011/07/06,09:30:00.000", 1200, 600, 0, 3000, 0, 1200, 0, 0, "High performance", 1200,
                                "", 600, 0, 0, 0)});
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.LogDir()))
        if (e.is_regular_file()) before[e.path().string()] = ReadBytes(e.path().string());
    auto withToday = [&](DWORD period, const SYSTEMTIME& when, DWORD count) {
        const DWORD r = Read(period, when, count);
        const SYSTEMTIME today = T(2011, 7, 6, 14, 10);
        return kivolog::AddTodayToPeriod(&KIVOLogRead, period, &when, &today, elems_.data(), count, &total_, r);
    };
    const std::string todayElem = "2011/07/06 00:00 s0=3000 s3=600 s5=0 pc=8000 mon=500 ac=3000 dc=0 chg=0 "
                                  "[High performance]3000 []600 idle=0 kivo=0 red=100";

    ASSERT_EQ(0u, withToday(READ_WEEK, T(2011, 7, 8), 7));
    EXPECT_EQ(todayElem, Fmt(elems_[3]));
    EXPECT_EQ(Preset(2011, 7, 7), Fmt(elems_[4]));
    EXPECT_EQ("2011/07/08 00:00 s0=6600 s3=600 s5=0 pc=28000 mon=2500 ac=6600 dc=0 chg=0 [Power saver]3600 "
              "[High performance]3000 idle=0 kivo=0 red=5100",
              Fmt(total_));

    ASSERT_EQ(0u, withToday(READ_MONTH, T(2011, 7, 1), 31));
    EXPECT_EQ(todayElem, Fmt(elems_[5]));
    EXPECT_EQ(28000u, total_.ullPCEnergy);

    ASSERT_EQ(0u, withToday(READ_YEAR, T(2011, 3, 3), 12));
    EXPECT_EQ("2011/07/01 00:00 s0=6600 s3=600 s5=0 pc=28000 mon=2500 ac=6600 dc=0 chg=0 [Power saver]3600 "
              "[High performance]3000 idle=0 kivo=0 red=5100",
              Fmt(elems_[6]));
    EXPECT_EQ(38000u, total_.ullPCEnergy);   // June's day too

    // Periods without today, and a day read, are left as the store read them.
    ASSERT_EQ(0u, withToday(READ_WEEK, T(2011, 6, 30), 7));
    EXPECT_EQ(10000u, total_.ullPCEnergy);
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, withToday(READ_YEAR, T(2010, 7, 6), 12));
    ASSERT_EQ(0u, withToday(READ_DAY, T(2011, 7, 6), 48));
    EXPECT_EQ(8000u, total_.ullPCEnergy);

    std::map<std::string, std::string> after;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.LogDir()))
        if (e.is_regular_file()) after[e.path().string()] = ReadBytes(e.path().string());
    EXPECT_EQ(before, after);
}

TEST_F(StoreRead, TodayAloneMakesThePeriodsData) {
    // No yearly file yet (the first day of logging): the week has only today's half hours.
    DailyFile("20110706", {Line("2011/07/06,00:00:00.000", 1800, 0, 0, 4000, 0, 1800, 0, 0, "Balanced", 1800, "", 0,
                                0, 0, 0)});
    const SYSTEMTIME today = T(2011, 7, 6, 14, 10);
    const SYSTEMTIME when = T(2011, 7, 6);
    DWORD r = Read(READ_WEEK, when, 7);
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, r);
    EXPECT_EQ(0u, kivolog::AddTodayToPeriod(&KIVOLogRead, READ_WEEK, &when, &today, elems_.data(), 7, &total_, r));
    EXPECT_EQ(4000u, elems_[3].ullPCEnergy);
    EXPECT_EQ(4000u, total_.ullPCEnergy);
    // Without a completed half hour today there is still nothing; an error of the period read is kept.
    std::filesystem::remove(root_.LogDir() + "/2011/KivoLogDaily20110706.csv");
    r = Read(READ_MONTH, when, 31);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              kivolog::AddTodayToPeriod(&KIVOLogRead, READ_MONTH, &when, &today, elems_.data(), 31, &total_, r));
    EXPECT_EQ(ERROR_BUSY,
              kivolog::AddTodayToPeriod(&KIVOLogRead, READ_MONTH, &when, &today, elems_.data(), 31, &total_, ERROR_BUSY));
}
