// The energy of each application since its history began, from the service's day files
// (kivo/AppEnergyFile.h): days before yesterday are read once and kept, yesterday and today again on
// every Refresh (the service rewrites them each half hour, and yesterday's last part after midnight).
// The values exported never go backwards. Not thread-safe: the owner serialises the calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kivo/platform/types.h"

namespace kivo_exporter {

class AppCounters {
public:
    // Reads the day files as of local time `now`.
    void Refresh(const SYSTEMTIME& now);
    // The n applications with the most energy, then "(idle)" and "(unattributed)": name and joules.
    std::vector<std::pair<std::string, double>> Top(size_t n);

private:
    using Sums = std::map<std::string, uint64_t>;   // by label value, microjoules
    static void AddFile(int64_t day, Sums* into);

    int64_t closedThrough_ = 0;   // yyyymmdd of the last day folded into closed_
    Sums closed_;
    Sums open_;
    std::map<std::string, double> exported_;   // the last value given per label
};

}  // namespace kivo_exporter
