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

void TotalsFileChecker::Fail(const std::string& why) {
    if (!r_.damaged) r_.reason = why;
    r_.damaged = true;
}

void TotalsFileChecker::Feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = uint8_t(data[i]);
        ++bytes_;
        if (bytes_ <= 2) {
            bom_[bytes_ - 1] = b;
            continue;
        }
        if (!haveLow_) {
            low_ = b;
            haveLow_ = true;
            continue;
        }
        haveLow_ = false;
        const char16_t c = char16_t(low_ | (b << 8));
        if (c == u'\n') {
            EndLine(true);
            continue;
        }
        // A line longer than any a totals file holds is damaged; it is not kept, only counted.
        if (line_.size() < kMaxLineChars) line_.push_back(c);
        else tooLong_ = true;
    }
}

void TotalsFileChecker::EndLine(bool ended) {
    ++lineNo_;
    const std::string where = "line " + std::to_string(lineNo_) + " ";
    std::u16string_view line(line_);
    auto damaged = [&](const std::string& why) {
        ++r_.damagedLines;
        Fail(where + why);
    };
    if (tooLong_) {
        damaged("is too long");
    } else if (!ended || line.empty() || line.back() != u'\r') {
        damaged(!ended ? "is cut short (no line end)" : "does not end in CR LF");
    } else {
        line.remove_suffix(1);
        bool binary = false;
        for (char16_t c : line)
            if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) binary = true;
        const std::string fault = binary ? std::string("holds binary data") : LineFault(line);
        if (!fault.empty()) {
            damaged(fault);
        } else if (!previousTime_.empty() && line.substr(0, 23) <= std::u16string_view(previousTime_)) {
            damaged("is out of order");
        } else {
            previousTime_.assign(line.substr(0, 23));
            ++r_.goodLines;
        }
    }
    line_.clear();
    tooLong_ = false;
}

FileCheck TotalsFileChecker::Finish() {
    if (bytes_ < 2 || bom_[0] != 0xFF || bom_[1] != 0xFE) {
        FileCheck r;
        r.damaged = true;
        r.reason = "not UTF-16LE text (no byte-order mark)";
        return r;
    }
    if (haveLow_) {
        // An odd byte count: the last byte belongs to no character.
        if (!r_.damaged) r_.reason = "not UTF-16LE text (odd number of bytes)";
        r_.damaged = true;
        haveLow_ = false;
    }
    if (!line_.empty() || tooLong_) EndLine(false);
    return r_;
}

FileCheck CheckTotalsFile(const std::string& bytes) {
    TotalsFileChecker checker;
    checker.Feed(bytes.data(), bytes.size());
    return checker.Finish();
}

}  // namespace kivolog_cli
