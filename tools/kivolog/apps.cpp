// kivolog apps and kivolog top.
#include "apps.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "kivo/platform/clock.h"
#include "kivo/platform/errors.h"
#include "kivo/platform/text.h"

namespace kivolog_cli {

namespace {

using kivo::apps::AppRow;
using kivo::apps::RowKind;

// Zero-padded year-month-day, ten characters.
std::string DateText(const Date& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", d.year, d.month, d.day);
    return buf;
}

std::string Fixed(double v, int places) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", places, v);
    return buf;
}

// Microjoules to watt-hours: one Wh is 3600 J, that is 3.6e9 µJ, so 7.2e9 µJ gives 2.000 Wh at
// three places.
double Wh(uint64_t uj) { return double(uj) / 3.6e9; }

// A zero whole gives 0 instead of dividing by zero; 1 of 4 gives 25.
double Share(uint64_t part, uint64_t whole) { return whole ? 100.0 * double(part) / double(whole) : 0.0; }

// Idle and unattributed rows get bracketed labels so they cannot be mistaken for an application
// name.
std::string Label(const AppRow& r) {
    switch (r.kind) {
        case RowKind::kIdle: return "(idle)";
        case RowKind::kUnattributed: return "(unattributed)";
        case RowKind::kApp: break;
    }
    return r.name;
}

// A name for the terminal: control characters shown as '?', cut to width columns, padded to them.
std::string Cell(const std::string& utf8, size_t width) {
    std::u16string text = kivo::platform::ToUtf16(utf8);
    std::string cut = TerminalText(text, width);
    const size_t w = DisplayWidth(cut);
    if (w < width) cut.append(width - w, ' ');
    return cut;
}

// Pads on the left by byte count; a string at or over width is returned whole, which widens its
// column.
std::string Right(const std::string& s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

// When no period word is given, "day" is put in front, so the default period is one day; ["--csv"]
// becomes ["day", "--csv"], while any "week", "month" or "day" leaves the arguments as given.
// "year" is rejected before ParseArgs sees it.
bool ParseAppsArgs(const std::vector<std::string>& args, const Date& today, Options* out, std::string* error) {
    std::vector<std::string> mapped;
    bool havePeriod = false;
    for (const std::string& a : args) {
        if (!havePeriod && (a == "week" || a == "month" || a == "day")) havePeriod = true;
        if (a == "year") {
            *error = "apps reads a day, a week or a month";
            return false;
        }
    }
    if (!havePeriod) mapped.push_back("day");
    mapped.insert(mapped.end(), args.begin(), args.end());
    return ParseArgs(mapped, today, out, error);
}

// Merges one day's rows into the report by the pair of kind and name, adding energy and CPU time
// with a linear search per row; every row, idle and unattributed included, adds to totalUj, so
// shares sum over all kinds.
void AddDay(const std::vector<AppRow>& day, AppsReport* report) {
    for (const AppRow& r : day) {
        auto it = std::find_if(report->rows.begin(), report->rows.end(),
                               [&](const AppRow& x) { return x.kind == r.kind && x.name == r.name; });
        if (it == report->rows.end()) {
            report->rows.push_back(r);
        } else {
            it->energy += r.energy;
            it->cpuUs += r.cpuUs;
        }
        report->totalUj += r.energy;
    }
}

// Applications first, then idle, then unattributed; within each, higher energy first and then
// name, and the stable sort keeps input order for full ties.
void FinishApps(AppsReport* report) {
    auto rank = [](const AppRow& r) { return r.kind == RowKind::kApp ? 0 : r.kind == RowKind::kIdle ? 1 : 2; };
    std::stable_sort(report->rows.begin(), report->rows.end(), [&](const AppRow& a, const AppRow& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        if (a.energy != b.energy) return a.energy > b.energy;
        return a.name < b.name;
    });
}

// The range shows "to" only when last differs from first; with no rows the header is followed by
// "no data" and no table.
std::string FormatAppsText(const AppsReport& r) {
    std::string out = "Energy by application, " + DateText(r.first);
    if (r.last.year != r.first.year || r.last.month != r.first.month || r.last.day != r.first.day)
        out += " to " + DateText(r.last);
    out += " (" + std::to_string(r.daysWithData) + (r.daysWithData == 1 ? " day" : " days") + " with data)\n";
    if (r.rows.empty()) return out + "no data\n";
    out += Cell("application", 40) + Right("energy Wh", 12) + Right("share", 9) + Right("CPU s", 12) + "\n";
    for (const AppRow& row : r.rows) {
        out += Cell(Label(row), 40) + Right(Fixed(Wh(row.energy), 3), 12) +
               Right(Fixed(Share(row.energy, r.totalUj), 1) + " %", 9) +
               Right(row.kind == RowKind::kApp ? Fixed(double(row.cpuUs) / 1e6, 1) : "", 12) + "\n";
    }
    // The total row always prints 100.0 %, whatever the shares round to.
    out += Cell("total", 40) + Right(Fixed(Wh(r.totalUj), 3), 12) + Right("100.0 %", 9) + Right("", 12) + "\n";
    return out;
}

// Names pass through CsvField; CPU seconds are written for every row, including non-application
// ones.
std::string FormatAppsCsv(const AppsReport& r) {
    std::string out = "application,kind,energy_wh,share_percent,cpu_seconds\n";
    for (const AppRow& row : r.rows) {
        out += CsvField(row.name) + "," + kivo::apps::KindName(row.kind) + "," + Fixed(Wh(row.energy), 6) + "," +
               Fixed(Share(row.energy, r.totalUj), 2) + "," + Fixed(double(row.cpuUs) / 1e6, 3) + "\n";
    }
    // The total share is 0.00 when no energy was recorded; the CPU field is left empty.
    out += "total,total," + Fixed(Wh(r.totalUj), 6) + "," + (r.totalUj ? "100.00" : "0.00") + ",\n";
    return out;
}

std::string FormatAppsJson(const AppsReport& r) {
    std::string out = "{\"first_day\":\"" + DateText(r.first) + "\",\"last_day\":\"" + DateText(r.last) +
                      "\",\"days_with_data\":" + std::to_string(r.daysWithData) +
                      ",\"total_wh\":" + Fixed(Wh(r.totalUj), 6) + ",\"applications\":[";
    bool first = true;
    for (const AppRow& row : r.rows) {
        // A comma goes before every object but the first.
        if (!first) out += ",";
        first = false;
        out += "{\"application\":" + JsonString(row.name) + ",\"kind\":\"" + kivo::apps::KindName(row.kind) +
               "\",\"energy_wh\":" + Fixed(Wh(row.energy), 6) + ",\"share_percent\":" +
               Fixed(Share(row.energy, r.totalUj), 2) + ",\"cpu_seconds\":" + Fixed(double(row.cpuUs) / 1e6, 3) + "}";
    }
    return out + "]}\n";
}

// Row energies here are divided by 1000 and shown as W, so they are read as milliwatts; the header
// total and every share include the non-application rows.
std::string FormatTop(const kivo::apps::LiveApps& live, size_t maxApps) {
    uint64_t total = 0;
    for (const AppRow& row : live.rows) total += row.energy;
    std::string out = "power " + Fixed(double(total) / 1000.0, 1) + " W, " + live.source +
                      (live.estimated ? " (estimated from CPU time)" : "") + ", interval " +
                      Fixed(double(live.intervalMs) / 1000.0, 1) + " s\n";
    out += Cell("application", 40) + Right(live.estimated ? "W (est.)" : "W", 10) + Right("share", 9) +
           Right("CPU s", 9) + "\n";
    auto line = [&](const std::string& name, uint64_t mw, const std::string& cpu) {
        out += Cell(name, 40) + Right(Fixed(double(mw) / 1000.0, 1), 10) + Right(Fixed(Share(mw, total), 1) + " %", 9) +
               Right(cpu, 9) + "\n";
    };
    size_t shown = 0, others = 0;
    uint64_t othersMw = 0, othersCpu = 0;
    // The first maxApps application rows, in the order given, get their own lines and the rest are
    // folded into one line: with maxApps 2 and five applications, two lines then "(3 others)".
    for (const AppRow& row : live.rows) {
        if (row.kind != RowKind::kApp) continue;
        if (shown < maxApps) {
            line(row.name, row.energy, Fixed(double(row.cpuUs) / 1e6, 2));
            ++shown;
        } else {
            ++others;
            othersMw += row.energy;
            othersCpu += row.cpuUs;
        }
    }
    if (others) line("(" + std::to_string(others) + " others)", othersMw, Fixed(double(othersCpu) / 1e6, 2));
    // Idle and unattributed rows come last, without CPU time.
    for (const AppRow& row : live.rows)
        if (row.kind != RowKind::kApp) line(Label(row), row.energy, "");
    return out;
}

// Exit status: 2 for bad arguments, 1 for an unreadable file or a failed write to stdout, 3 when
// some day file was damaged, otherwise 0.
int RunApps(const std::vector<std::string>& args) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    const Date today{now.wYear, now.wMonth, now.wDay};
    Options opt;
    std::string error;
    if (!ParseAppsArgs(args, today, &opt, &error)) {
        std::fprintf(stderr, "kivolog: %s\nTry 'kivolog --help'.\n", error.c_str());
        return 2;
    }
    if (opt.help) {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    AppsReport report;
    // An explicit date picks the period around it; otherwise the period is around today's local
    // date.
    PeriodRange(opt.period, opt.haveDate ? opt.date : today, &report.first, &report.last);
    bool damaged = false;
    for (Date d = report.first;; d = AddDays(d, 1)) {
        std::vector<AppRow> rows;
        const uint32_t err = kivo::apps::ReadDayFile(d.year, d.month, d.day, &rows);
        // A damaged file still yields its readable rows, which are counted, and the run goes on; a
        // missing file is a day without data.
        if (err == ERROR_INVALID_DATA) {
            damaged = true;
            std::fprintf(stderr, "kivolog: damaged application energy file %s (its readable rows count)\n",
                         kivo::apps::DayFilePath(d.year, d.month, d.day).c_str());
        } else if (err != 0 && err != ERROR_FILE_NOT_FOUND) {
            std::fprintf(stderr, "kivolog: cannot read %s (error %u)\n", kivo::apps::DayFilePath(d.year, d.month, d.day).c_str(), err);
            return 1;
        }
        if (!rows.empty()) {
            ++report.daysWithData;
            AddDay(rows, &report);
        }
        // The period runs from first through last inclusive; the check comes after the body so the
        // last day is read before the loop ends, and a one-day period reads exactly one file.
        if (d.year == report.last.year && d.month == report.last.month && d.day == report.last.day) break;
    }
    FinishApps(&report);
    std::string out;
    switch (opt.format) {
        case Format::kText: out = FormatAppsText(report); break;
        case Format::kCsv: out = FormatAppsCsv(report); break;
        case Format::kJson: out = FormatAppsJson(report); break;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // A failed flush means the output may be incomplete, so it is reported as a failure.
    if (std::fflush(stdout) != 0) return 1;
    return damaged ? 3 : 0;
}

}  // namespace kivolog_cli
