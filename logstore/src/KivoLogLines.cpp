/*
 * Describes the column layouts of the raw and totalization CSV lines, and uses them both to write
 * and to check lines. Each LineKind pairs a name with a column table; Format turns that table into
 * one printf-style line format, and CellsFault checks a line that SplitCells has cut into cells
 * against the same table. Half-hour and day lines share one table, so they share a format and the
 * same checks. Cells stay views into the caller's line, so that line must outlive them.
 */
#include "KIVOLogLines.h"

#include <algorithm>
#include <cstdint>

namespace kivolog::lines {
namespace {

using T = CellType;

constexpr Column kRawColumns[raw::kCount] = {
    {"date", T::kDate},         {"time", T::kTime},           {"interval", T::kU32},
    {"power status", T::kU32},  {"pc watt", T::kU32},         {"monitor watt", T::kU32},
    {"battery status", T::kU32}, {"battery life", T::kU32},   {"battery capacity", T::kU32},
    {"reduction watt", T::kU32}, {"power plan", T::kName},    {"cpu usage", T::kU32},
    {"input status", T::kU32},  {"hdd usage", T::kU32},       {"screen saver", T::kU32},
    {"monitor 1", T::kName},    {"monitor 1 status", T::kU32}, {"lcd level 1", T::kU32},
    {"monitor 2", T::kName},    {"monitor 2 status", T::kU32}, {"lcd level 2", T::kU32},
    {"kivo level", T::kU32},    {"user", T::kName},
};

constexpr Column kTotalColumns[totals::kCount] = {
    {"date", T::kDate},           {"time", T::kTime},            {"s0 time", T::kU32},
    {"s3/s4 time", T::kU32},      {"s5 time", T::kU32},          {"pc energy", T::kU64},
    {"monitor energy", T::kU64},  {"ac time", T::kU32},          {"dc time", T::kU32},
    {"charge time", T::kU32},     {"power plan 1", T::kName},    {"power plan 1 time", T::kU32},
    {"power plan 2", T::kName},   {"power plan 2 time", T::kU32}, {"idle waste", T::kU64},
    {"kivo plan time", T::kU64},  {"reduction energy", T::kU64},
};

// One piece per column, joined by commas and ended by CRLF, so the argument order of a write must
// follow the column table.
std::u16string MakeFormat(const LineKind& kind) {
    std::u16string f;
    for (size_t i = 0; i < kind.count; ++i) {
        if (i > 0) f += u',';
        switch (kind.columns[i].type) {
            case T::kDate: f += u"%04u/%02u/%02u"; break;
            case T::kTime: f += u"%02u:%02u:%02u.%03u"; break;
            case T::kU32: f += u"%0u"; break;
            case T::kU64: f += u"%I64u"; break;
            case T::kName: f += u"\"%s\""; break;
        }
    }
    f += u"\r\n";
    return f;
}

bool Digits(std::u16string_view s, size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i)
        if (s[i] < u'0' || s[i] > u'9') return false;
    return true;
}

bool IsDate(std::u16string_view d) {
    return d.size() == 10 && Digits(d, 0, 4) && d[4] == u'/' && Digits(d, 5, 2) && d[7] == u'/' && Digits(d, 8, 2);
}

bool IsTime(std::u16string_view t) {
    return t.size() == 12 && Digits(t, 0, 2) && t[2] == u':' && Digits(t, 3, 2) && t[5] == u':' && Digits(t, 6, 2) &&
           t[8] == u'.' && Digits(t, 9, 3);
}

// Returns true only for 1 to 20 decimal digits whose value is at most max. A character below '0'
// wraps d to a large unsigned value, which fails d > 9. Checking v against (max - d) / 10 before
// multiplying catches overflow without ever exceeding 64 bits. For max 4294967295, "4294967296"
// fails at its last digit: v = 429496729 is greater than (4294967295 - 6) / 10 = 429496728.
bool FitsNumber(std::u16string_view cell, uint64_t max) {
    if (cell.empty() || cell.size() > 20) return false;
    uint64_t v = 0;
    for (char16_t c : cell) {
        const unsigned d = unsigned(c) - u'0';
        if (d > 9 || v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    return true;
}

}  // namespace

const LineKind kRawLine{"raw", kRawColumns, raw::kCount};
const LineKind kHalfHourLine{"half-hour", kTotalColumns, totals::kCount};
const LineKind kDayLine{"day", kTotalColumns, totals::kCount};

// Chosen by the column table's address, not by name, so the half-hour and day kinds get the same
// string.
const std::u16string& LineKind::Format() const {
    // One format per kind, made on first use.
    static const std::u16string raw = MakeFormat(kRawLine);
    static const std::u16string total = MakeFormat(kHalfHourLine);
    return columns == kRawColumns ? raw : total;
}

// A 10-character date, a comma and a 12-character time make the 23 characters of a time text. A
// date of 23 or more characters is cut to 23 and gets no comma or time.
std::u16string TimeTextOfCells(std::u16string_view date, std::u16string_view time) {
    constexpr size_t kTimeTextChars = 23;
    std::u16string text(date.substr(0, kTimeTextChars));
    if (text.size() < kTimeTextChars) text += u',';
    text += time.substr(0, kTimeTextChars - text.size());
    return text;
}

// Drops the opening quote and whatever the last character is, so a lone '"' becomes empty.
std::u16string_view Unquoted(std::u16string_view cell) {
    if (!cell.empty() && cell.front() == u'"') {
        cell.remove_prefix(1);
        if (!cell.empty()) cell.remove_suffix(1);
    }
    return cell;
}

// The loop runs one past the end so the last cell is emitted. A comma between quotes does not
// split, and the quotes stay in the cell. An empty line gives one empty cell, and n unquoted
// commas give n + 1 cells.
std::vector<std::u16string_view> SplitCells(std::u16string_view line) {
    std::vector<std::u16string_view> cells;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size() && line[i] == u'"') quoted = !quoted;
        if (i == line.size() || (line[i] == u',' && !quoted)) {
            cells.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return cells;
}

// Returns an empty string when the line fits, or else the first fault as text. The count is
// checked first, so each later index is within cells.
std::string CellsFault(const LineKind& kind, const std::vector<std::u16string_view>& cells) {
    if (cells.size() != kind.count)
        return "has " + std::to_string(cells.size()) + " fields instead of " + std::to_string(kind.count);
    for (size_t i = 0; i < kind.count; ++i) {
        const std::u16string_view c = cells[i];
        const std::string field = "field " + std::to_string(i + 1);
        switch (kind.columns[i].type) {
            case T::kDate:
            case T::kTime:
                if (!IsDate(cells[raw::kDate - 1]) || !IsTime(cells[raw::kTime - 1])) return "has no valid time";
                break;
            case T::kName:
                if (c.size() < 2 || c.front() != u'"' || c.back() != u'"') return field + " is not a quoted name";
                break;
            case T::kU32:
                if (!FitsNumber(c, 0xFFFFFFFFull)) return field + " is not a number that fits it";
                break;
            case T::kU64:
                if (!FitsNumber(c, ~0ull)) return field + " is not a number that fits it";
                break;
        }
    }
    return "";
}

}  // namespace kivolog::lines
