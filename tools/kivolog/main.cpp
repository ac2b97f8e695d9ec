// kivolog: the power log's totals of a day, week, month or year, read through the store in reader mode.
#include <cstdio>
#include <string>
#include <vector>

#include "KIVOLog.h"
#include "kivo/platform/clock.h"
#include "report.h"

namespace {

using namespace kivolog_cli;

const char* Reason(DWORD code) {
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

}  // namespace

int main(int argc, char** argv) {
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
        std::fprintf(stderr, "kivolog: cannot open the power log: %s (error %u)\n", Reason(ret), ret);
        return 1;
    }
    report.result = KIVOLogRead(PeriodCode(opt.period), &when, report.elements.data(), DWORD(report.elements.size()),
                                &report.total);
    KIVOLogFinalize();
    if (report.result != 0 && report.result != 2) {
        std::fprintf(stderr, "kivolog: cannot read the power log: %s (error %u)\n", Reason(report.result),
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
    return std::fflush(stdout) == 0 ? 0 : 1;
}
