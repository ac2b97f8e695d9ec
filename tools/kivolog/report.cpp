/*
 * Parses the kivolog command line and turns a read Report into a text table, CSV or JSON.
 * ParseArgs takes the period and an optional date, which ParseDate checks against that period.
 * PeriodRange and ElementCount give the period's days and its number of elements. Each Format
 * function walks the elements and then the total, building each row from the same KivoLogReadData
 * helpers, so energy (PC plus monitor) and average power are worked out the same way in all three
 * formats. Names bound for a terminal pass through TerminalText, and Table aligns its columns by
 * display width rather than by bytes.
 */
#include "report.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kivo/platform/calendar.h"
#include "kivo/platform/text.h"

namespace kivolog_cli {
namespace {

// Indexed by DayOfWeek, with index 0 as Sunday; PeriodRange subtracts that index to reach a week's
// first day.
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by month minus 1 in Title, and by (wMonth + 11) % 12 in ElementLabel.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
// Includes the ellipsis that TerminalText appends when it cuts a name.
constexpr size_t kPlanWidth = 24;   // columns a plan name may take in the text table

// An empty part is false, so a date such as "2024--05" is rejected rather than read as zero.
bool IsDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Anything past 255 bytes is cut off by vsnprintf; the callers here only format short numeric or
// date fields.
std::string Printf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string IsoDate(const Date& d) { return Printf("%04u-%02u-%02u", d.year, d.month, d.day); }

Date DateOf(const SYSTEMTIME& t) { return Date{t.wYear, t.wMonth, t.wDay}; }

const char* PeriodName(Period p) {
    switch (p) {
        case Period::kDay: return "day";
        case Period::kWeek: return "week";
        case Period::kMonth: return "month";
        case Period::kYear: return "year";
    }
    return "";
}

// Seconds as hours:minutes (minutes cut).
std::string HoursMinutes(unsigned long long seconds) {
    // Hours do not wrap at 24; for example, 3725 s gives 3725/3600 = 1 and 3725/60 % 60 = 2, so
    // "1:02".
    return Printf("%llu:%02llu", seconds / 3600, seconds / 60 % 60);
}

// mWh as Wh with three decimals (exact).
std::string WattHoursExact(unsigned long long mWh) { return Printf("%llu.%03llu", mWh / 1000, mWh % 1000); }

// Both stored energies are in mWh; the machine's energy is the PC's plus the monitors'.
unsigned long long EnergyMilliwattHours(const KivoLogReadData& r) { return r.ullPCEnergy + r.ullMonEnergy; }

// Average power in W over the operating time; false without operating time.
bool AverageWatts(const KivoLogReadData& r, double* watts) {
    // One mWh is 3.6 J, so mWh × 3.6 / s gives W. For example, 2000 mWh over 3600 s is 7200 / 3600
    // = 2 W. With no operating time, callers print "-", an empty cell or null instead of dividing.
    if (r.dwS0Time == 0) return false;
    *watts = double(EnergyMilliwattHours(r)) * 3.6 / double(r.dwS0Time);
    return true;
}

std::u16string Name(const WCHAR* s) {
    return std::u16string(s, kivo::platform::U16LenMax(s, KIVOLOG_POWERPLAN_LEN));
}

// The start of an element as ISO text.
std::string ElementStart(Period p, const KivoLogReadData& e) {
    const SYSTEMTIME& t = e.stTime;
    switch (p) {
        // Day elements are half hours, so they carry the time; year elements are months; week and
        // month elements are days.
        case Period::kDay: return Printf("%04u-%02u-%02uT%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
        case Period::kYear: return Printf("%04u-%02u", t.wYear, t.wMonth);
        default: return IsoDate(DateOf(t));
    }
}

// The label of an element in the text table.
std::string ElementLabel(Period p, const KivoLogReadData& e) {
    const SYSTEMTIME& t = e.stTime;
    switch (p) {
        case Period::kDay: return Printf("%02u:%02u", t.wHour, t.wMinute);
        // (wMonth + 11) % 12 maps months 1..12 to indexes 0..11, and keeps a month of 0 inside the
        // array (index 11).
        case Period::kYear: return Printf("%.3s %04u", kMonths[(t.wMonth + 11) % 12], t.wYear);
        // %.3s shortens the weekday, giving for example "Mon 2024-05-06".
        default: return Printf("%.3s %s", kWeekdays[DayOfWeek(DateOf(t))], IsoDate(DateOf(t)).c_str());
    }
}

// The week title names both ends of the range that PeriodRange works out, so the shown days match
// the elements read.
std::string Title(Period p, const Date& d) {
    Date first, last;
    PeriodRange(p, d, &first, &last);
    switch (p) {
        case Period::kDay: return Printf("Power log for %s, %s", kWeekdays[DayOfWeek(d)], IsoDate(d).c_str());
        case Period::kWeek:
            return Printf("Power log for the week from %s, %s to %s, %s", kWeekdays[DayOfWeek(first)],
                          IsoDate(first).c_str(), kWeekdays[DayOfWeek(last)], IsoDate(last).c_str());
        case Period::kMonth: return Printf("Power log for %s %04u", kMonths[d.month - 1], d.year);
        case Period::kYear: return Printf("Power log for %04u", d.year);
    }
    return "";
}

std::string PlanCell(const WCHAR* name, DWORD seconds) {
    // A plan with no time shows "-" whatever its stored name; an empty name that does have time
    // stands for time asleep or shut down.
    if (seconds == 0) return "-";
    const std::u16string n = Name(name);
    const std::string text = n.empty() ? "asleep/off" : TerminalText(n, kPlanWidth);
    return text + " (" + HoursMinutes(seconds) + ")";
}

// A text table: columns aligned on display width, two blanks between columns, a rule before the total.
class Table {
public:
    struct Column {
        std::string header;
        // Right-aligned columns hold numbers and times; left-aligned ones hold labels and plan
        // names.
        bool right;
    };
    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    // An empty row marks a rule, which Render draws as dashes the width of each column. A data row
    // passed to Add must therefore hold at least one cell.
    void Rule() { rows_.emplace_back(); }
    std::string Render() const {
        std::vector<size_t> widths;
        // Each width starts at the header's width and grows to the widest cell; cells beyond the
        // column count are ignored.
        for (const Column& c : columns_) widths.push_back(DisplayWidth(c.header));
        for (const auto& row : rows_)
            for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
                widths[i] = std::max(widths[i], DisplayWidth(row[i]));
        std::vector<std::string> header;
        for (const Column& c : columns_) header.push_back(c.header);
        std::string out = Line(header, widths);
        for (const auto& row : rows_) {
            if (row.empty()) {
                std::vector<std::string> rule;
                for (size_t w : widths) rule.push_back(std::string(w, '-'));
                out += Line(rule, widths);
            } else {
                out += Line(row, widths);
            }
        }
        return out;
    }

private:
    std::string Line(const std::vector<std::string>& cells, const std::vector<size_t>& widths) const {
        std::string line;
        for (size_t i = 0; i < columns_.size(); ++i) {
            const std::string cell = i < cells.size() ? cells[i] : "";
            // The min keeps the subtraction from wrapping around if a cell were wider than its
            // column.
            const size_t pad = widths[i] - std::min(widths[i], DisplayWidth(cell));
            if (i) line += "  ";
            if (columns_[i].right) line += std::string(pad, ' ');
            line += cell;
            if (!columns_[i].right) line += std::string(pad, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line + "\n";
    }

    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

// The cell order must follow FormatText's column list. Energies are stored in mWh and shown as Wh
// with one decimal: 12345 mWh prints as "12.3".
std::vector<std::string> TextRow(const std::string& label, const KivoLogReadData& r) {
    double avg = 0;
    return {label,
            Printf("%.1f", double(EnergyMilliwattHours(r)) / 1000.0),
            HoursMinutes(r.dwS0Time),
            AverageWatts(r, &avg) ? Printf("%.1f", avg) : "-",
            PlanCell(r.stMaxPowerPlan.szPowerPlan1, r.stMaxPowerPlan.dwPowerPlanTime1),
            PlanCell(r.stMaxPowerPlan.szPowerPlan2, r.stMaxPowerPlan.dwPowerPlanTime2),
            HoursMinutes(r.dwACTime),
            HoursMinutes(r.dwDCTime),
            HoursMinutes(r.dwChargeTime),
            Printf("%.1f", double(r.ullReductionEnergy) / 1000.0)};
}

// The field order must follow the header line in FormatCsv. The average is empty without operating
// time, and plan names are quoted only when CsvField needs it.
std::string CsvRow(const std::string& row, const std::string& start, const KivoLogReadData& r) {
    double avg = 0;
    const MaxPowerPlanInfo& p = r.stMaxPowerPlan;
    std::string out = row + "," + start + "," + WattHoursExact(EnergyMilliwattHours(r)) + "," +
                      std::to_string(r.dwS0Time) + "," + (AverageWatts(r, &avg) ? Printf("%.3f", avg) : "") + ",";
    out += CsvField(kivo::platform::ToUtf8(Name(p.szPowerPlan1))) + "," + std::to_string(p.dwPowerPlanTime1) + ",";
    out += CsvField(kivo::platform::ToUtf8(Name(p.szPowerPlan2))) + "," + std::to_string(p.dwPowerPlanTime2) + ",";
    out += std::to_string(r.dwACTime) + "," + std::to_string(r.dwDCTime) + "," + std::to_string(r.dwChargeTime) + ",";
    out += WattHoursExact(r.ullReductionEnergy) + "," + WattHoursExact(r.ullPCEnergy) + "," +
           WattHoursExact(r.ullMonEnergy) + ",";
    out += std::to_string(r.dwS3S4Time) + "," + std::to_string(r.dwS5Time) + "," +
           std::to_string(r.ullKivoPlanTime) + "," + std::to_string(r.ullIdleWaste) + "\n";
    return out;
}

std::string JsonPlan(const WCHAR* name, DWORD seconds) {
    // A plan with no time is null rather than an object with an empty name.
    if (seconds == 0) return "null";
    return "{\"name\": " + JsonString(kivo::platform::ToUtf8(Name(name))) +
           ", \"seconds\": " + std::to_string(seconds) + "}";
}

std::string JsonRecord(const std::string& start, const KivoLogReadData& r) {
    double avg = 0;
    const MaxPowerPlanInfo& p = r.stMaxPowerPlan;
    std::string out = "{\"start\": " + JsonString(start);
    out += ", \"energy_wh\": " + WattHoursExact(EnergyMilliwattHours(r));
    out += ", \"operating_s\": " + std::to_string(r.dwS0Time);
    out += ", \"average_w\": " + (AverageWatts(r, &avg) ? Printf("%.3f", avg) : std::string("null"));
    out += ", \"plan1\": " + JsonPlan(p.szPowerPlan1, p.dwPowerPlanTime1);
    out += ", \"plan2\": " + JsonPlan(p.szPowerPlan2, p.dwPowerPlanTime2);
    out += ", \"ac_s\": " + std::to_string(r.dwACTime);
    out += ", \"battery_s\": " + std::to_string(r.dwDCTime);
    out += ", \"charging_s\": " + std::to_string(r.dwChargeTime);
    out += ", \"reduction_wh\": " + WattHoursExact(r.ullReductionEnergy);
    out += ", \"pc_energy_wh\": " + WattHoursExact(r.ullPCEnergy);
    out += ", \"monitor_energy_wh\": " + WattHoursExact(r.ullMonEnergy);
    out += ", \"sleep_s\": " + std::to_string(r.dwS3S4Time);
    out += ", \"off_s\": " + std::to_string(r.dwS5Time);
    out += ", \"kivo_plan_s\": " + std::to_string(r.ullKivoPlanTime);
    out += ", \"idle_waste\": " + std::to_string(r.ullIdleWaste) + "}";
    return out;
}

// Combining marks and zero-width characters take no column; the listed East Asian and emoji blocks
// take two; everything else takes one.
size_t CharWidth(char32_t c) {
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
        (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0x200B && c <= 0x200F))
        return 0;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
        (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
        (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
        (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD))
        return 2;
    return 1;
}

// Characters that would act on the terminal instead of being shown: C0/C1 controls, DEL, and the
// bidirectional overrides that reorder what follows them.
bool IsUnsafeForTerminal(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Turns code points back into UTF-8 after TerminalText has replaced or cut them.
std::string Encode(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) kivo::platform::AppendUtf8(out, c);
    return out;
}

bool ParseDate(const std::string& text, Period period, const Date& today, Date* out, std::string* error) {
    if (text == "today") {
        *out = today;
        return true;
    }
    if (text == "yesterday") {
        *out = AddDays(today, -1);
        return true;
    }
    // The separator is '/' whenever the text holds one. A mixed form such as "2024/05-06"
    // therefore splits into "2024" and "05-06", and the second part fails IsDigits.
    const char sep = text.find('/') != std::string::npos ? '/' : '-';
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = text.find(sep, start);
        parts.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    auto bad = [&](const std::string& why) {
        *error = "invalid date '" + text + "': " + why;
        return false;
    };
    if (parts.size() > 3) return bad("expected YYYY-MM-DD");
    for (const std::string& part : parts)
        if (!IsDigits(part) || part.size() > 4) return bad("expected YYYY-MM-DD");
    // A two-digit year such as "24-05-06" is refused, not read as some century.
    if (parts[0].size() != 4) return bad("the year has four digits");
    Date d;
    d.year = unsigned(std::stoul(parts[0]));
    // A missing month or day becomes 1: "2024" is January 1 and "2024-05" is May 1, both any day
    // of their period.
    d.month = parts.size() > 1 ? unsigned(std::stoul(parts[1])) : 1;
    d.day = parts.size() > 2 ? unsigned(std::stoul(parts[2])) : 1;
    // Range checks come before the period checks, so an impossible date is reported as such even
    // when its form would also be wrong.
    if (d.year <= 1600) return bad("the year must be after 1600");
    if (d.month < 1 || d.month > 12) return bad("no such month");
    if (d.day < 1 || d.day > DaysInMonth(d.year, d.month)) return bad("no such day");
    // A year takes YYYY, YYYY-MM or a full date; a month takes YYYY-MM or a full date; a day or
    // week needs the full date.
    if (parts.size() == 1 && period == Period::kMonth) return bad("a month needs YYYY-MM or YYYY-MM-DD");
    if (parts.size() == 1 && period != Period::kYear)
        return bad("a " + std::string(PeriodName(period)) + " needs a full date YYYY-MM-DD");
    if (parts.size() == 2 && (period == Period::kDay || period == Period::kWeek))
        return bad("a " + std::string(PeriodName(period)) + " needs a full date YYYY-MM-DD");
    *out = d;
    return true;
}

}  // namespace

unsigned DaysInMonth(unsigned year, unsigned month) { return kivo::platform::DaysInMonth(year, month); }

unsigned DayOfWeek(const Date& d) { return kivo::platform::DayOfWeek(d.year, d.month, d.day); }

Date AddDays(Date d, int days) {
    kivo::platform::AddDays(&d.year, &d.month, &d.day, days);
    return d;
}

unsigned ElementCount(Period period, const Date& date) {
    switch (period) {
        // A day holds 48 half hours, a week 7 days, a month its days, and a year 12 months; main
        // sizes the element array from this.
        case Period::kDay: return 48;
        case Period::kWeek: return 7;
        case Period::kMonth: return DaysInMonth(date.year, date.month);
        case Period::kYear: return 12;
    }
    return 0;
}

void PeriodRange(Period period, const Date& date, Date* first, Date* last) {
    switch (period) {
        case Period::kDay: *first = *last = date; break;
        // The week runs from the date minus its weekday index through six days later. For example,
        // a Wednesday (index 3) goes back 3 days to Sunday and ends on Saturday.
        case Period::kWeek:
            *first = AddDays(date, -int(DayOfWeek(date)));
            *last = AddDays(*first, 6);
            break;
        case Period::kMonth:
            *first = Date{date.year, date.month, 1};
            *last = Date{date.year, date.month, DaysInMonth(date.year, date.month)};
            break;
        case Period::kYear:
            *first = Date{date.year, 1, 1};
            *last = Date{date.year, 12, 31};
            break;
    }
}

std::string Usage() {
    return "Usage: kivolog day|week|month|year [DATE] [--csv|--json]\n"
           "       kivolog apps [DATE | week [DATE] | month [DATE]] [--csv|--json]\n"
           "       kivolog live\n"
           "       kivolog top\n"
           "\n"
           "live    registers with the running service and prints each live reading (watts, plan, battery,\n"
           "        Kivo level, where the watts come from) until Ctrl-C; exit status 1 when the service is\n"
           "        not running.\n"
           "top     registers the same way and, at each reading, shows the applications with the largest\n"
           "        draw over the last interval, the idle draw and the unattributed rest (figures from the\n"
           "        estimate are marked as estimated).\n"
           "apps    the energy of each application over a day (default today), a week or a month: energy (Wh),\n"
           "        share of the machine's energy, CPU time; the idle and unattributed rows make up the rest,\n"
           "        so the rows add up to the machine's energy. The service keeps one file a day in\n"
           "        var/lib/kivo/apps below the machine root, updated each half hour and when it stops.\n"
           "        --csv: application,kind,energy_wh,share_percent,cpu_seconds and a total line; --json: one\n"
           "        object with first_day, last_day, days_with_data, total_wh and applications.\n"
           "\n"
           "Prints the power log's totals of a day (48 half hours), a week (Sunday to Saturday), a month (its\n"
           "days) or a year (its months) and of the whole period: energy (Wh, PC and monitors), operating time,\n"
           "average power (W), the two plans used longest, time on AC, on battery and charging, and the energy\n"
           "saved by the active plan. Only completed half hours count: today counts up to its last completed\n"
           "half hour, in its day and in the week, month and year that hold it.\n"
           "\n"
           "DATE    YYYY-MM-DD (or YYYY/MM/DD), any day of the period; YYYY-MM for a month or a year; YYYY for\n"
           "        a year; 'today' (the default) or 'yesterday'.\n"
           "--csv   one line per element and a total line, with a header line; times in seconds, energy in Wh.\n"
           "--json  one object: period, first_day, last_day, found, elements, total.\n"
           "\n"
           "A plan with an empty name stands for the time asleep or shut down.\n"
           "A damaged log file is named on standard error with what is wrong; lines that cannot be read are\n"
           "left out of the totals.\n"
           "Exit status: 0 printed (also when the period holds no data), 1 the log could not be read,\n"
           "2 bad arguments, 3 printed but a log file of the period is damaged. The machine root is taken\n"
           "from KIVO_ROOT (default /).\n";
}

// Help is looked for first, so "-h" wins even beside arguments that would otherwise be rejected.
bool ParseArgs(const std::vector<std::string>& args, const Date& today, Options* out, std::string* error) {
    *out = Options{};
    for (const std::string& a : args) {
        if (a == "-h" || a == "--help") {
            out->help = true;
            return true;
        }
    }
    // Options may stand anywhere; the first other argument is the period, the second the date.
    bool csv = false, json = false, havePeriod = false;
    std::string date;
    for (const std::string& a : args) {
        if (a == "--csv") {
            csv = true;
        } else if (a == "--json") {
            json = true;
        } else if (!a.empty() && a[0] == '-') {
            *error = "unknown option '" + a + "'";
            return false;
        } else if (!havePeriod) {
            if (a == "day") {
                out->period = Period::kDay;
            } else if (a == "week") {
                out->period = Period::kWeek;
            } else if (a == "month") {
                out->period = Period::kMonth;
            } else if (a == "year") {
                out->period = Period::kYear;
            } else {
                *error = "unknown period '" + a + "' (expected day, week, month or year)";
                return false;
            }
            havePeriod = true;
        } else if (out->haveDate) {
            *error = "unexpected argument '" + a + "' (only one date)";
            return false;
        } else {
            date = a;
            out->haveDate = true;
        }
    }
    if (!havePeriod) {
        *error = "missing the period (day, week, month or year)";
        return false;
    }
    // The date is parsed only after every argument has been seen, because ParseDate needs the
    // period. A bad date is therefore reported before a --csv and --json clash.
    if (out->haveDate && !ParseDate(date, out->period, today, &out->date, error)) return false;
    if (csv && json) {
        *error = "choose one of --csv and --json";
        return false;
    }
    out->format = csv ? Format::kCsv : json ? Format::kJson : Format::kText;
    return true;
}

size_t DisplayWidth(const std::string& utf8) {
    size_t width = 0;
    for (char32_t c : kivo::platform::ToUtf32(utf8)) width += CharWidth(c);
    return width;
}

// Control and reordering characters become '?' before the width is counted. When the text is too
// wide, characters are kept while they leave one column for "…". With maxWidth 24, at most 23
// columns are kept; a wide character at the edge is dropped, which can leave 22 columns plus the
// ellipsis.
std::string TerminalText(const std::u16string& text, size_t maxWidth) {
    std::u32string cps = kivo::platform::ToUtf32(kivo::platform::ToUtf8(text));
    size_t width = 0;
    for (char32_t& c : cps) {
        if (IsUnsafeForTerminal(c)) c = U'?';
        width += CharWidth(c);
    }
    if (width <= maxWidth) return Encode(cps);
    std::u32string cut;
    size_t w = 0;
    for (char32_t c : cps) {
        if (w + CharWidth(c) + 1 > maxWidth) break;
        cut.push_back(c);
        w += CharWidth(c);
    }
    cut.push_back(U'\u2026');
    return Encode(cut);
}

std::string JsonString(const std::string& utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7F)
                    out += Printf("\\u%04x", u);
                else
                    out += c;
        }
    }
    return out + "\"";
}

std::string CsvField(const std::string& utf8) {
    // A field is quoted only when it holds a comma, quote, CR or LF, and inner quotes are doubled:
    // a"b becomes "a""b".
    if (utf8.find_first_of(",\"\r\n") == std::string::npos) return utf8;
    std::string out = "\"";
    for (char c : utf8) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string FormatText(const Report& r) {
    // The first column names the element: a half-hour time for a day, a month for a year, and a
    // day otherwise.
    const char* unit = r.period == Period::kDay ? "Time" : r.period == Period::kYear ? "Month" : "Day";
    Table table({{unit, false},
                 {"Energy (Wh)", true},
                 {"Operating", true},
                 {"Avg (W)", true},
                 {"Plan 1", false},
                 {"Plan 2", false},
                 {"AC", true},
                 {"Battery", true},
                 {"Charging", true},
                 {"Reduction (Wh)", true}});
    for (const KivoLogReadData& e : r.elements) table.Add(TextRow(ElementLabel(r.period, e), e));
    table.Rule();
    table.Add(TextRow("Total", r.total));
    std::string out = Title(r.period, r.date) + "\n\n" + table.Render() + "\n";
    out += "Times are hours:minutes. Only completed half hours are counted.\n";
    // main only formats results 0 and 2, so a nonzero result here means the period held no data;
    // the table is still printed from the elements as read.
    if (r.result != 0) out += "No data was recorded for this period.\n";
    return out;
}

std::string FormatCsv(const Report& r) {
    Date first, last;
    PeriodRange(r.period, r.date, &first, &last);
    std::string out =
        "row,start,energy_wh,operating_s,average_w,plan1,plan1_s,plan2,plan2_s,ac_s,battery_s,charging_s,"
        "reduction_wh,pc_energy_wh,monitor_energy_wh,sleep_s,off_s,kivo_plan_s,idle_waste\n";
    for (const KivoLogReadData& e : r.elements) out += CsvRow("element", ElementStart(r.period, e), e);
    // The total row's start is the first day of the period, not the date that was asked for.
    out += CsvRow("total", IsoDate(first), r.total);
    return out;
}

std::string FormatJson(const Report& r) {
    Date first, last;
    PeriodRange(r.period, r.date, &first, &last);
    std::string out = "{\n";
    out += "  \"period\": " + JsonString(PeriodName(r.period)) + ",\n";
    out += "  \"first_day\": " + JsonString(IsoDate(first)) + ",\n";
    out += "  \"last_day\": " + JsonString(IsoDate(last)) + ",\n";
    // found is true only for result 0; the elements are printed either way.
    out += std::string("  \"found\": ") + (r.result == 0 ? "true" : "false") + ",\n";
    out += "  \"elements\": [";
    for (size_t i = 0; i < r.elements.size(); ++i)
        out += std::string(i ? ",\n    " : "\n    ") + JsonRecord(ElementStart(r.period, r.elements[i]), r.elements[i]);
    // With no elements, the brackets close on the same line as "[]".
    out += r.elements.empty() ? "],\n" : "\n  ],\n";
    out += "  \"total\": " + JsonRecord(IsoDate(first), r.total) + "\n";
    out += "}\n";
    return out;
}

}  // namespace kivolog_cli
