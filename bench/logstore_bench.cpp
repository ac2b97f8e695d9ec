// Log store: totalizing one day of one-second samples (86,400 raw lines) into the daily file, and folding a
// year of daily files (365 x 48 slots) into the yearly file, each next to the time it takes merely to read
// and decode the same files (read the bytes, split the UTF-16LE text into lines; utf8:1 also converts it).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KivoLogStore.h"
#include "TempLog.h"
#include "TotalizeLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/testing/core.h"

namespace {

using kivo::platform::ToUtf16;

SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0) {
    return kivo::testing::MakeTime(y, mo, d, h, mi, s);
}

// A writer store in a private machine root.
class Store {
public:
    Store(DWORD interval, DWORD delayTime) : root_("kivo-storebench") {
        kivo::platform::SetTestClock(Time(2011, 1, 1, 0, 0, 0));
        log_ = std::make_unique<CKivoLog>();
        log_->DetermineLogFolder(KIVOLOG_MODE_WRITER);
        log_->CreateLogDir();
        log_->m_TempLog = new CTempLog(log_.get());
        log_->m_TempLog->Initialize();
        log_->m_TempLog->SetWriteConfig(interval, delayTime ? 1 : 0, delayTime);
        log_->m_TotalizeLog = new CTotalizeLog(log_.get());
        log_->m_TotalizeLog->Initialize(KIVOLOG_MODE_WRITER);
    }
    ~Store() {
        log_.reset();
        kivo::platform::ClearTestClock();
    }
    CKivoLog& Log() { return *log_; }
    std::string LogDir() const { return root_ / "var/lib/QEV/KIVOViewer"; }

private:
    kivo::testing::ScratchRoot root_;
    std::unique_ptr<CKivoLog> log_;
};

// Reads and decodes files: what any totalization of them has to pay at least. toUtf8 0: the bytes become
// UTF-16 text split into lines; 1: the text is also converted to UTF-8.
// The buffers live as long as the benchmark, so page faults of fresh memory are not counted.
size_t ReadAndDecode(const std::vector<std::u16string>& paths, bool toUtf8, size_t* bytesRead) {
    static std::string bytes;
    static std::u16string text;
    static std::string utf8;
    size_t lines = 0;
    for (const auto& p : paths) {
        kivo::platform::Files()->ReadWholeFile(p, &bytes);
        *bytesRead += bytes.size();
        text.resize(bytes.size() / 2);
        std::memcpy(text.data(), bytes.data(), text.size() * 2);
        if (toUtf8) {
            utf8 = kivo::platform::ToUtf8(text);
            for (char c : utf8) lines += c == '\n';
            benchmark::DoNotOptimize(utf8.data());
        } else {
            for (size_t pos = 0; (pos = text.find(u'\n', pos)) != std::u16string::npos; ++pos) ++lines;
            benchmark::DoNotOptimize(text.data());
        }
    }
    return lines;
}

// One day of samples every second, with a plan change every hour and a short sleep every six hours.
void WriteDayOfSamples(CTempLog& temp) {
    SYSTEMTIME t = Time(2011, 7, 6);
    KivoLogData r{};
    r.dwBatteryStatus = KIVOLOG_BATTERY_AC;
    r.dwBatteryCapacity = 40000;
    for (int s = 0; s < 86400; ++s) {
        t.wHour = WORD(s / 3600);
        t.wMinute = WORD(s / 60 % 60);
        t.wSecond = WORD(s % 60);
        const bool sleepStart = s % 21600 == 21000, sleepEnd = s % 21600 == 21300;
        r.dwPowerStatus = sleepStart ? KIVOLOG_POWERSTATUS_TO_S3S4
                          : sleepEnd ? KIVOLOG_POWERSTATUS_FROM_S3S4
                                     : KIVOLOG_POWERSTATUS_S0;
        r.dwPCWatt = 15000 + DWORD(s % 7000);
        r.dwMonWatt = 5000;
        r.dwReductionWatt = 800;
        r.dwCPUUsage = DWORD(s % 100);
        r.dwHDDUsage = DWORD(s % 37);
        r.dwInputStatus = s % 5 ? 1 : 2;
        kivo::platform::U16Copy(r.szPowerPlan, KIVOLOG_POWERPLAN_LEN, (s / 3600) % 3 ? u"Balanced" : u"KIVO");
        kivo::platform::U16Copy(r.szUserName, KIVOLOG_USERNAME_LEN, u"someone");
        temp.Write(&r, &t, nullptr);
    }
    temp.Write(nullptr, nullptr, nullptr);
}

void BM_TotalizeDayOfSamples(benchmark::State& state) {
    Store store(1000, 3600 * 1000);   // buffered an hour at a time, only to make the set-up quick
    CTempLog& temp = *store.Log().m_TempLog;
    WriteDayOfSamples(temp);
    const SYSTEMTIME day = Time(2011, 7, 6), now = Time(2011, 7, 7, 0, 0, 10);
    const std::string daily = store.LogDir() + "/2011/KivoLogDaily20110706.csv";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(daily);
        temp.SetLastItemTime(&day);
        temp.SetLastWriteLine(0);
        state.ResumeTiming();
        DWORD ret = store.Log().m_TotalizeLog->TotalizeKivoLogOne(&now, nullptr);
        if (ret != 0) state.SkipWithError("TotalizeKivoLogOne failed");
    }
    state.counters["lines"] = double(temp.m_dwLastWriteLine);
}
BENCHMARK(BM_TotalizeDayOfSamples)->Unit(benchmark::kMillisecond);

void BM_ReadAndDecodeDayOfSamples(benchmark::State& state) {
    Store store(1000, 3600 * 1000);
    WriteDayOfSamples(*store.Log().m_TempLog);
    const std::vector<std::u16string> paths = {ToUtf16(store.LogDir() + "/KIVOLogRaw20110706.csv")};
    size_t lines = 0, bytes = 0;
    for (auto _ : state) lines = ReadAndDecode(paths, state.range(0) != 0, &bytes);
    state.counters["lines"] = double(lines);
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ReadAndDecodeDayOfSamples)->ArgName("utf8")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 365 daily files of 48 slots each, as stage one writes them.
std::vector<std::u16string> WriteYearOfDailyFiles(CKivoLog& log) {
    std::vector<std::u16string> paths;
    SYSTEMTIME day = Time(2011, 1, 1);
    for (int d = 0; d < 365; ++d) {
        std::u16string text = u"\xFEFF";
        for (int slot = 0; slot < 48; ++slot) {
            KivoLogReadData r{};
            r.stTime = day;
            r.stTime.wHour = WORD(slot / 2);
            r.stTime.wMinute = WORD(slot % 2 * 30);
            r.dwS0Time = 1800 - DWORD(slot % 5);
            r.ullPCEnergy = 9000 + ULONGLONG(slot);
            r.ullMonEnergy = 2500;
            r.dwACTime = r.dwS0Time;
            kivo::platform::U16Copy(r.stMaxPowerPlan.szPowerPlan1, KIVOLOG_POWERPLAN_LEN, slot % 3 ? u"Balanced" : u"KIVO");
            r.stMaxPowerPlan.dwPowerPlanTime1 = 1500;
            kivo::platform::U16Copy(r.stMaxPowerPlan.szPowerPlan2, KIVOLOG_POWERPLAN_LEN, u"Power saver");
            r.stMaxPowerPlan.dwPowerPlanTime2 = 300;
            r.ullIdleWaste = 77;
            r.ullKivoPlanTime = slot % 3 ? 0 : 1500;
            r.ullReductionEnergy = 400;
            WCHAR line[KIVOLOG_LINE_CHARS];
            CTotalizeLog::FormatTotalLine(&r, line, KIVOLOG_LINE_CHARS);
            text += line;
        }
        WCHAR path[KIVOLOG_MAX_PATH];
        log.GetLogFullPath(LOGFILE_DAILY, &day, path, KIVOLOG_MAX_PATH, TRUE);
        kivo::platform::Files()->WriteWholeFile(
            path, std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * 2));
        paths.push_back(path);
        CKivoLog::OffsetDay(&day, &day, 1);
    }
    return paths;
}

void BM_FoldYearOfDailyFiles(benchmark::State& state) {
    Store store(5000, 0);
    CTotalizeLog& totalize = *store.Log().m_TotalizeLog;
    WriteYearOfDailyFiles(store.Log());
    const SYSTEMTIME first = Time(2011, 1, 1), now = Time(2012, 1, 1, 0, 0, 30);
    const std::string yearly = store.LogDir() + "/KivoLogYearly2011.csv";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(yearly);
        totalize.SetLastItemTime(&first);
        state.ResumeTiming();
        DWORD ret = totalize.TotalizeKivoLogTwo(&now, nullptr);
        if (ret != 0) state.SkipWithError("TotalizeKivoLogTwo failed");
    }
}
BENCHMARK(BM_FoldYearOfDailyFiles)->Unit(benchmark::kMillisecond);

void BM_ReadAndDecodeYearOfDailyFiles(benchmark::State& state) {
    Store store(5000, 0);
    const std::vector<std::u16string> paths = WriteYearOfDailyFiles(store.Log());
    size_t lines = 0, bytes = 0;
    for (auto _ : state) lines = ReadAndDecode(paths, state.range(0) != 0, &bytes);
    state.counters["lines"] = double(lines);
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ReadAndDecodeYearOfDailyFiles)->ArgName("utf8")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
