/*
 * Checks a totals file for damage as a stream of bytes. Feed keeps the first two bytes for the
 * byte-order mark, pairs the rest into little-endian UTF-16 code units, and holds one line until
 * each LF. EndLine then judges that line: CR LF ending, no control characters, cells as a day line
 * needs, and a timestamp later than the last good line. Finish checks the mark and any stray odd
 * byte, ends an unterminated last line, and returns the counts with the first fault's reason.
 * CheckTotalsFile runs the same steps on a whole buffer.
 */
#include "logcheck.h"

#include <cstdint>
#include <string_view>

#include "KIVOLogLines.h"

namespace kivolog_cli {

namespace {

// Why a line (without its CR LF) is damaged; "" when it is good. Half-hour and day lines hold the same
// cells.
std::string LineFault(std::u16string_view line) {
    return kivolog::lines::CellsFault(kivolog::lines::kDayLine, kivolog::lines::SplitCells(line));
}

}  // namespace

// Only the first fault's text is kept as the reason; later faults only leave damaged set.
void TotalsFileChecker::Fail(const std::string& why) {
    if (!r_.damaged) r_.reason = why;
    r_.damaged = true;
}

void TotalsFileChecker::Feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = uint8_t(data[i]);
        ++bytes_;
        // The first two bytes are not decoded; Finish compares them with FF FE. For example, FF FE
        // 41 00 yields the single character 'A'.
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
        // Low byte first: the bytes 0A 00 form u'\n', which ends the line.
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
    // Without the mark, every line count is dropped and only this reason is returned.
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
    // A file ending in LF leaves nothing here; leftover text (or an overlong tail) becomes a last
    // line reported as cut short.
    if (!line_.empty() || tooLong_) EndLine(false);
    return r_;
}

FileCheck CheckTotalsFile(const std::string& bytes) {
    TotalsFileChecker checker;
    checker.Feed(bytes.data(), bytes.size());
    return checker.Finish();
}

}  // namespace kivolog_cli
