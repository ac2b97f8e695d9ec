/*
 * Totals each application's energy from the day files named apps-YYYY-MM-DD.csv in the apps
 * folder. Refresh folds each day before yesterday into closed_ once, tracking the newest such day
 * in closedThrough_, and rebuilds open_ from yesterday's and today's files on every call. Top
 * merges the two maps and turns microjoules into joules. It remembers the largest value each label
 * has ever been given in exported_, so a label's figure never falls when its files shrink. Refresh
 * has to run before Top can report anything.
 */
#include "app_counters.h"

#include <algorithm>
#include <cstdio>

#include "kivo/AppEnergyFile.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/text.h"

namespace kivo_exporter {

namespace {

// yyyymmdd of "apps-YYYY-MM-DD.csv", 0 for another name.
int64_t DayOfName(const std::string& name) {
    unsigned y = 0, m = 0, d = 0;
    char tail[8] = {};
    // The length 19 is "apps-" (5) plus YYYY-MM-DD (10) plus ".csv" (4). %3s reads at most three
    // letters, and they must be "csv" for all four fields to count.
    if (name.size() != 19 || std::sscanf(name.c_str(), "apps-%4u-%2u-%2u.%3s", &y, &m, &d, tail) != 4 ||
        std::string(tail) != "csv")
        return 0;
    // Year*10000 + month*100 + day, so numeric order is calendar order.
    return int64_t(y) * 10000 + m * 100 + d;
}

int64_t DayOf(const SYSTEMTIME& t) { return int64_t(t.wYear) * 10000 + t.wMonth * 100 + t.wDay; }

std::string Label(const kivo::apps::AppRow& r) {
    switch (r.kind) {
        case kivo::apps::RowKind::kIdle: return "(idle)";
        case kivo::apps::RowKind::kUnattributed: return "(unattributed)";
        case kivo::apps::RowKind::kApp: break;
    }
    return r.name;
}

}  // namespace

void AppCounters::AddFile(int64_t day, Sums* into) {
    std::vector<kivo::apps::AppRow> rows;
    // A damaged file gives the rows before the damage.
    kivo::apps::ReadDayFile(unsigned(day / 10000), unsigned(day / 100 % 100), unsigned(day % 100), &rows);
    for (const auto& r : rows) (*into)[Label(r)] += r.energy;
}

void AppCounters::Refresh(const SYSTEMTIME& now) {
    std::vector<kivo::platform::DirEntry> entries;
    if (kivo::platform::Files()->ListFolder(kivo::platform::ToUtf16(kivo::apps::AppsFolder()), &entries) != 0) return;
    std::vector<int64_t> days;
    for (const auto& e : entries)
        if (!e.isDirectory)
            if (const int64_t d = DayOfName(kivo::platform::ToUtf8(e.name))) days.push_back(d);
    std::sort(days.begin(), days.end());
    // Yesterday: the day before today's date (a calendar step back, as yyyymmdd sorts).
    SYSTEMTIME y = now;
    FILETIME ft;
    SystemTimeToFileTime(&now, &ft);
    // A FILETIME counts 100 ns units, so 864000000000 is 86400 seconds. Stepping back through it
    // crosses month and year ends correctly.
    ft = kivo::platform::U64ToFileTime(kivo::platform::FileTimeToU64(ft) - 864000000000ull);
    FileTimeToSystemTime(&ft, &y);
    const int64_t yesterday = DayOf(y);
    // Yesterday and today are read in full on every call, so their old sums are dropped first.
    open_.clear();
    for (const int64_t d : days) {
        if (d < yesterday) {
            // The days are sorted ascending, so each closed day is added exactly once, the first
            // time it is seen.
            if (d > closedThrough_) {
                AddFile(d, &closed_);
                closedThrough_ = d;
            }
        } else {
            AddFile(d, &open_);
        }
    }
}

std::vector<std::pair<std::string, double>> AppCounters::Top(size_t n) {
    Sums all = closed_;
    for (const auto& [k, v] : open_) all[k] += v;
    std::vector<std::pair<std::string, double>> apps, rest;
    for (const auto& [k, v] : all) {
        double& last = exported_[k];
        // This is the largest value seen so far, in joules.
        last = std::max(last, double(v) / 1e6);
        (k == "(idle)" || k == "(unattributed)" ? rest : apps).emplace_back(k, last);
    }
    // Equal values keep the map's alphabetical order.
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (apps.size() > n) apps.resize(n);
    apps.insert(apps.end(), rest.begin(), rest.end());
    return apps;
}

}  // namespace kivo_exporter
