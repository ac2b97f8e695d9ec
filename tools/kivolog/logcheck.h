// Checking a totals file (daily or yearly) for damage, so that kivolog can say which file is damaged
// and how, instead of quietly leaving its lines out or claiming there is no data.
#pragma once

#include <cstdint>
#include <string>

namespace kivolog_cli {

struct FileCheck {
    bool damaged = false;
    std::string reason;        // the first fault found, for people ("line 7: ...")
    unsigned goodLines = 0;
    unsigned damagedLines = 0; // lines the store leaves out
};

// A totals file: UTF-16LE with the byte-order mark FF FE, text only, every line ending in CR LF and
// holding "yyyy/mm/dd,hh:mm:ss.mmm" and 15 more fields (two plan names in quotes, the rest unsigned
// decimal numbers that fit their fields: 32 bits, 64 bits for the energies and times of columns 6, 7
// and 15-17), the times of the lines in ascending order.
FileCheck CheckTotalsFile(const std::string& bytes);

// The same check fed piece by piece, holding one line at a time (a file of any size takes bounded
// memory): Feed the bytes in order, then Finish once.
class TotalsFileChecker {
public:
    void Feed(const char* data, size_t n);
    FileCheck Finish();
    // Longer lines are damaged ("is too long") and not held.
    static constexpr size_t kMaxLineChars = 4096;

private:
    void EndLine(bool ended);
    void Fail(const std::string& why);
    FileCheck r_;
    unsigned long long bytes_ = 0;
    uint8_t bom_[2] = {};
    uint8_t low_ = 0;
    bool haveLow_ = false;
    std::u16string line_;
    bool tooLong_ = false;
    std::u16string previousTime_;
    unsigned lineNo_ = 0;
};

}  // namespace kivolog_cli
