#include "logcheck.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kivolog_cli {

namespace {

constexpr size_t kFields = 17;
// Columns (from 1) that hold 64-bit numbers; the other numeric columns hold 32 bits.
bool Is64(size_t col) { return col == 6 || col == 7 || col >= 15; }
bool IsName(size_t col) { return col == 11 || col == 13; }

bool Number(std::u16string_view cell, uint64_t max) {
    if (cell.empty() || cell.size() > 20) return false;
    uint64_t v = 0;
    for (char16_t c : cell) {
        const unsigned d = unsigned(c) - u'0';
        if (d > 9 || v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    return true;
}

bool Digits(std::u16string_view s, size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i)
        if (s[i] < u'0' || s[i] > u'9') return false;
    return true;
}

// "yyyy/mm/dd" and "hh:mm:ss.mmm".
bool TimeFields(std::u16string_view date, std::u16string_view time) {
    return date.size() == 10 && Digits(date, 0, 4) && date[4] == u'/' && Digits(date, 5, 2) && date[7] == u'/' &&
           Digits(date, 8, 2) && time.size() == 12 && Digits(time, 0, 2) && time[2] == u':' && Digits(time, 3, 2) &&
           time[5] == u':' && Digits(time, 6, 2) && time[8] == u'.' && Digits(time, 9, 3);
}

// Why a line (without its CR LF) is damaged; "" when it is good.
std::string LineFault(std::u16string_view line) {
    // Split at commas, but not inside quotes (plan names may hold none, yet a damaged file may).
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
    if (cells.size() != kFields) return "has " + std::to_string(cells.size()) + " fields instead of 17";
    if (!TimeFields(cells[0], cells[1])) return "has no valid time";
    for (size_t col = 3; col <= kFields; ++col) {
        std::u16string_view c = cells[col - 1];
        if (IsName(col)) {
            if (c.size() < 2 || c.front() != u'"' || c.back() != u'"') return "field " + std::to_string(col) + " is not a quoted name";
        } else if (!Number(c, Is64(col) ? ~0ull : 0xFFFFFFFFull)) {
            return "field " + std::to_string(col) + " is not a number that fits it";
        }
    }
    return "";
}

}  // namespace

FileCheck CheckTotalsFile(const std::string& bytes) {
    FileCheck r;
    auto fail = [&](const std::string& why) {
        if (!r.damaged) r.reason = why;
        r.damaged = true;
    };
    if (bytes.size() < 2 || uint8_t(bytes[0]) != 0xFF || uint8_t(bytes[1]) != 0xFE) {
        fail("not UTF-16LE text (no byte-order mark)");
        return r;
    }
    if (bytes.size() % 2) fail("not UTF-16LE text (odd number of bytes)");
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));

    std::u16string_view all(text);
    std::u16string_view previousTime;
    unsigned lineNo = 0;
    size_t start = 0;
    while (start < all.size()) {
        ++lineNo;
        const size_t nl = all.find(u'\n', start);
        std::u16string_view line = all.substr(start, nl == std::u16string_view::npos ? all.size() - start : nl - start);
        start = nl == std::u16string_view::npos ? all.size() : nl + 1;
        const std::string where = "line " + std::to_string(lineNo) + " ";
        if (nl == std::u16string_view::npos || line.empty() || line.back() != u'\r') {
            ++r.damagedLines;
            fail(where + (nl == std::u16string_view::npos ? "is cut short (no line end)" : "does not end in CR LF"));
            continue;
        }
        line.remove_suffix(1);
        bool binary = false;
        for (char16_t c : line)
            if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) binary = true;
        if (binary) {
            ++r.damagedLines;
            fail(where + "holds binary data");
            continue;
        }
        const std::string fault = LineFault(line);
        if (!fault.empty()) {
            ++r.damagedLines;
            fail(where + fault);
            continue;
        }
        const std::u16string_view time = line.substr(0, 23);
        if (!previousTime.empty() && time <= previousTime) {
            ++r.damagedLines;
            fail(where + "is out of order");
            continue;
        }
        previousTime = time;
        ++r.goodLines;
    }
    return r;
}

}  // namespace kivolog_cli
