// kivolog: the power log's totals of a day, week, month or year, read through the store in reader mode.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KIVOLog.h"
#include "KIVOLogPeriod.h"
#include "KIVOLogFiles.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "apps.h"
#include "live.h"
#include "logcheck.h"
#include "report.h"

namespace {

using namespace kivolog_cli;

std::string Reason(DWORD code) {
    if (code == ERROR_BADDB) {
        const std::string file = kivo::platform::RegDamagedDatabase();
        return "the registry database " + (file.empty() ? std::string("file") : file) +
               " is damaged; restore it from a backup, or move it aside to start over from the defaults";
    }
    switch (code) {
        case 3: return "the data folder is not available";
        case 5: return "access denied";
        case 8: return "out of memory";
        case 87: return "invalid request";
        case 170: return "the log is busy (being written or repaired); try again";
        case 995: return "a repair of the log started";
        default: return "file error";
    }
}

DWORD PeriodCode(Period p) {
    switch (p) {
        case Period::kDay: return READ_DAY;
        case Period::kWeek: return READ_WEEK;
        case Period::kMonth: return READ_MONTH;
        case Period::kYear: return READ_YEAR;
    }
    return 0;
}

// The files the store reads for a period: the daily file of a day, the yearly files of the years a week,
// month or year touches.
std::vector<std::u16string> PeriodFiles(const Report& report, const Date& today) {
    std::vector<std::u16string> files;
    Date first, last;
    PeriodRange(report.period, report.date, &first, &last);
    auto add = [&](DWORD kind, const Date& d) {
        SYSTEMTIME t{};
        t.wYear = WORD(d.year);
        t.wMonth = WORD(d.month);
        t.wDay = WORD(d.day);
        std::u16string p;
        if (!kivolog::StoreFileName(kind, t, &p)) return;
        for (const auto& f : files)
            if (f == p) return;
        files.push_back(p);
    };
    if (report.period == Period::kDay) {
        add(LOGFILE_DAILY, report.date);
    } else {
        add(LOGFILE_YEARLY, first);
        add(LOGFILE_YEARLY, last);
        auto key = [](const Date& d) { return (d.year * 13 + d.month) * 32 + d.day; };
        if (key(first) <= key(today) && key(today) <= key(last)) add(LOGFILE_DAILY, today);
    }
    return files;
}

// Names every damaged file of the period on standard error. True when there was one.
bool ReportDamage(const std::vector<std::u16string>& files) {
    bool any = false;
    for (const auto& f : files) {
        // Streamed in pieces: a file of any size takes bounded memory. Only regular files open, without
        // blocking (a FIFO in a file's place is refused, not waited on).
        std::unique_ptr<kivo::platform::File> file;
        if (kivo::platform::Files()->OpenFile(f, kivo::platform::OpenMode::kRead, &file) != 0) continue;   // none: no data
        TotalsFileChecker checker;
        std::vector<char> piece(64 * 1024);
        uint64_t at = 0;
        for (;;) {
            size_t got = 0;
            if (file->ReadAt(at, piece.data(), piece.size(), &got) != 0 || got == 0) break;
            checker.Feed(piece.data(), got);
            at += got;
        }
        file.reset();
        const FileCheck check = checker.Finish();
        if (!check.damaged) continue;
        any = true;
        std::string name = kivo::platform::NativePath(f);
        for (size_t i; (i = name.find("//")) != std::string::npos;) name.erase(i, 1);
        std::fprintf(stderr, "kivolog: damaged log file %s: %s (%u damaged line%s, %u good)\n",
                     name.c_str(), check.reason.c_str(), check.damagedLines,
                     check.damagedLines == 1 ? "" : "s", check.goodLines);
    }
    return any;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "live") return RunLive();
    if (argc == 2 && std::string(argv[1]) == "top") return RunTop();
    if (argc >= 2 && std::string(argv[1]) == "apps") return RunApps(std::vector<std::string>(argv + 2, argv + argc));
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("kivolog %s\n", KIVO_VERSION);
        return 0;
    }
    SYSTEMTIME now;
    GetLocalTime(&now);
    const Date today{now.wYear, now.wMonth, now.wDay};
    Options opt;
    std::string error;
    if (!ParseArgs(std::vector<std::string>(argv + 1, argv + argc), today, &opt, &error)) {
        std::fprintf(stderr, "kivolog: %s\nTry 'kivolog --help'.\n", error.c_str());
        return 2;
    }
    if (opt.help) {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }

    Report report;
    report.period = opt.period;
    report.date = opt.haveDate ? opt.date : today;
    report.elements.assign(ElementCount(opt.period, report.date), KivoLogReadData{});
    SYSTEMTIME when{};
    when.wYear = WORD(report.date.year);
    when.wMonth = WORD(report.date.month);
    when.wDay = WORD(report.date.day);

    DWORD ret = KIVOLogInitialize(KIVOLOG_MODE_READER, 1000, 0, 0);
    if (ret != 0) {
        std::fprintf(stderr, "kivolog: cannot open the power log: %s (error %u)\n", Reason(ret).c_str(), ret);
        return 1;
    }
    report.result = KIVOLogRead(PeriodCode(opt.period), &when, report.elements.data(), DWORD(report.elements.size()),
                                &report.total);
    // Today's completed half hours belong to the week, month and year that hold today (the yearly file has
    // the day only after midnight).
    report.result = kivolog::AddTodayToPeriod(&KIVOLogRead, PeriodCode(opt.period), &when, &now,
                                              report.elements.data(), DWORD(report.elements.size()), &report.total,
                                              report.result);
    const bool damaged = ReportDamage(PeriodFiles(report, today));
    KIVOLogFinalize();
    if (damaged && report.result == 2) {
        // Not "no data": what there was could not be read.
        std::fprintf(stderr, "kivolog: no readable data for this period: its log file is damaged\n");
        return 1;
    }
    if (report.result != 0 && report.result != 2) {
        std::fprintf(stderr, "kivolog: cannot read the power log: %s (error %u)\n", Reason(report.result).c_str(),
                     report.result);
        return 1;
    }
    std::string out;
    switch (opt.format) {
        case Format::kText: out = FormatText(report); break;
        case Format::kCsv: out = FormatCsv(report); break;
        case Format::kJson: out = FormatJson(report); break;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0) return 1;
    return damaged ? 3 : 0;
}
