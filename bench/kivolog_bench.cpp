// libKIVOLog.so through its exports: KIVOLogWrite per record (direct: one append and flush per record;
// delayed: lines collected for 60 s of 5-second samples), and KIVOLogRead per period over a year of data
// (365 daily files of 48 half hours and the yearly file of 365 days), next to one read of the yearly file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KIVOLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/testing/core.h"

namespace {

// Hour and minute default to zero, so Time(y, mo, d) is midnight of that day.
SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0) { return kivo::testing::MakeTime(y, mo, d, h, mi); }

// A private machine root for one benchmark, with the store's clock.
class Root {
public:
    // The scratch root is built before the constructor body sets the test clock, and the
    // destructor clears the clock, so the store sees a fixed, advanceable "now" for exactly as
    // long as this object lives.
    explicit Root(const SYSTEMTIME& now) : scratch_("kivolog-bench") { kivo::platform::SetTestClock(now); }
    ~Root() { kivo::platform::ClearTestClock(); }
    std::string LogDir() const { return scratch_ / "var/lib/QEV/KIVOViewer"; }

private:
    kivo::testing::ScratchRoot scratch_;
};

// Text is built as ASCII and stored as UTF-16LE behind a byte-order mark, the encoding the store's
// files use.
void WriteStoreFile(const std::string& path, const std::string& asciiText) {
    kivo::testing::WriteBytes(path, kivo::testing::Utf16LeWithBom(asciiText));
}

KivoLogData Sample() {
    KivoLogData r{};
    r.dwPowerStatus = KIVOLOG_POWERSTATUS_S0;
    r.dwPCWatt = 23456;
    r.dwMonWatt = 17000;
    r.dwBatteryStatus = KIVOLOG_BATTERY_AC;
    r.dwBatteryLifePercent = 100;
    r.dwBatteryCapacity = 48000;
    r.dwReductionWatt = 1200;
    const char16_t plan[] = u"Balanced";
    std::memcpy(r.szPowerPlan, plan, sizeof plan);
    const char16_t user[] = u"someone";
    std::memcpy(r.szUserName, user, sizeof user);
    return r;
}

// delayWrite 0 writes each record at once with no delay; any other value turns delayed writing on
// with a 60000 ms delay, which at the 5000 ms interval gathers twelve records per flush.
void WriteRecords(benchmark::State& state, DWORD delayWrite) {
    Root root(Time(2011, 7, 6, 9, 0));
    if (KIVOLogInitialize(KIVOLOG_MODE_WRITER, 5000, delayWrite, delayWrite ? 60000 : 0) != 0) {
        state.SkipWithError("KIVOLogInitialize failed");
        return;
    }
    const KivoLogData r = Sample();
    DWORD failures = 0;
    // Each record gets a time 5 s after the previous one, matching the interval passed to
    // KIVOLogInitialize.
    for (auto _ : state) {
        kivo::platform::AdvanceTestClock(5000);   // the sampling interval
        if (KIVOLogWrite(&r) != 0) ++failures;
    }
    // Failures are only counted inside the loop and reported after finalizing, so a store that
    // initialized is always finalized.
    KIVOLogFinalize();
    if (failures) state.SkipWithError("a write failed");
    // One item per KIVOLogWrite call, so the rate reads as records per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_KIVOLogWrite_Direct(benchmark::State& state) { WriteRecords(state, 0); }
void BM_KIVOLogWrite_Delayed(benchmark::State& state) { WriteRecords(state, 1); }
BENCHMARK(BM_KIVOLogWrite_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KIVOLogWrite_Delayed)->Unit(benchmark::kMicrosecond);

// The year 2011 in daily files and the yearly file, read in 2012.
class YearOfData {
public:
    // The clock is set after the end of 2011, so every 2011 file is a finished period when read.
    YearOfData() : root_(Time(2012, 1, 10, 12, 0)) {
        std::string yearly;
        SYSTEMTIME d = Time(2011, 1, 1);
        // February has 28 days because 2011 is not a leap year, giving 365 daily files.
        static const WORD kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        for (WORD m = 1; m <= 12; ++m) {
            for (WORD day = 1; day <= kDays[m - 1]; ++day) {
                d = Time(2011, m, day);
                std::string daily;
                char line[256];
                for (int slot = 0; slot < 48; ++slot) {
                    // Slot s is the half hour starting at hour s/2, minute 0 or 30; slot 5 is
                    // 02:30.
                    std::snprintf(line, sizeof line,
                                  "2011/%02u/%02u,%02d:%02d:00.000,1800,0,0,17592,8500,1800,0,0,\"Balanced\",1500,"
                                  "\"KIVO\",300,12,300,600\r\n",
                                  m, day, slot / 2, slot % 2 ? 30 : 0);
                    daily += line;
                }
                char name[64];
                std::snprintf(name, sizeof name, "/2011/KivoLogDaily2011%02u%02u.csv", m, day);
                WriteStoreFile(root_.LogDir() + name, daily);
                // Each yearly line holds 48 times the daily slot values (1800 x 48 = 86400 s,
                // 17592 x 48 = 844416), so it matches the sum of that day's file.
                std::snprintf(line, sizeof line,
                              "2011/%02u/%02u,00:00:00.000,86400,0,0,844416,408000,86400,0,0,\"Balanced\",72000,"
                              "\"KIVO\",14400,576,14400,28800\r\n",
                              m, day);
                yearly += line;
            }
        }
        WriteStoreFile(root_.LogDir() + "/KivoLogYearly2011.csv", yearly);
    }
    std::string YearlyFile() const { return root_.LogDir() + "/KivoLogYearly2011.csv"; }

private:
    Root root_;
};

// The year of files is rebuilt for each benchmark run, outside the timed loop; count must match
// the elements the period fills.
void ReadPeriod(benchmark::State& state, DWORD period, const SYSTEMTIME& when, DWORD count) {
    YearOfData data;
    if (KIVOLogInitialize(KIVOLOG_MODE_READER, 1000, 0, 0) != 0) {
        state.SkipWithError("KIVOLogInitialize failed");
        return;
    }
    std::vector<KivoLogReadData> elems(count);
    KivoLogReadData total;
    DWORD bad = 0;
    for (auto _ : state) {
        if (KIVOLogRead(period, &when, elems.data(), count, &total) != 0) ++bad;
        benchmark::DoNotOptimize(total);
    }
    KIVOLogFinalize();
    if (bad) state.SkipWithError("a read failed");
}

// Counts per period: 48 half hours for a day, 7 days for a week, December's 31 days for a month,
// 12 months for a year.
void BM_KIVOLogRead_Day(benchmark::State& state) { ReadPeriod(state, READ_DAY, Time(2011, 12, 15), 48); }
void BM_KIVOLogRead_Week(benchmark::State& state) { ReadPeriod(state, READ_WEEK, Time(2011, 12, 15), 7); }
void BM_KIVOLogRead_Month(benchmark::State& state) { ReadPeriod(state, READ_MONTH, Time(2011, 12, 15), 31); }
void BM_KIVOLogRead_Year(benchmark::State& state) { ReadPeriod(state, READ_YEAR, Time(2011, 6, 1), 12); }
BENCHMARK(BM_KIVOLogRead_Day)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KIVOLogRead_Week)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KIVOLogRead_Month)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KIVOLogRead_Year)->Unit(benchmark::kMicrosecond);

// The yardstick of the reads: one read of the yearly file, its bytes made UTF-16 text split into lines.
void BM_ReadYearlyFile(benchmark::State& state) {
    // The files are written once before timing starts; only the read and split are measured.
    YearOfData data;
    const std::u16string path = kivo::platform::ToUtf16(data.YearlyFile());
    std::string bytes;
    std::u16string text;
    size_t lines = 0;
    for (auto _ : state) {
        kivo::platform::Files()->ReadWholeFile(path, &bytes);
        // Halving the byte count drops any odd trailing byte; the byte-order mark stays as the
        // first code unit and does not change the line count.
        text.resize(bytes.size() / 2);
        std::memcpy(text.data(), bytes.data(), text.size() * 2);
        lines = 0;
        // Each of the 365 yearly lines ends in \r\n, so this finds 365 newlines.
        for (size_t pos = 0; (pos = text.find(u'\n', pos)) != std::u16string::npos; ++pos) ++lines;
        benchmark::DoNotOptimize(text.data());
    }
    // The count comes from the last iteration; every iteration reads the same file.
    state.counters["lines"] = double(lines);
}
BENCHMARK(BM_ReadYearlyFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
