// Checking a totals file (daily or yearly) for damage, so that kivolog can say which file is damaged
// and how, instead of quietly leaving its lines out or claiming there is no data.
#pragma once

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

}  // namespace kivolog_cli
