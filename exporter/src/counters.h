// The exporter's counters: energy, time and reduction since the power history began, from the store's
// half-hour and day totals plus the live notices of the half hours the store has not totalled yet.
//
// A half hour counts once: from the store when its line is there, else from the live notices that fell
// into it. The store's lines are read through a reader with KIVOLogRead's contract (reader mode); days
// before yesterday are read once and kept, yesterday and today are read again on every Refresh.
//
// Counters never go backwards: each exported value is at least the last one, including across restarts
// of the exporter through SaveState/LoadState (which also keeps the live part of the open half hours).
// Only a shrinking history (deleted, or cut back after the clock was set back) starts them anew.
// Not thread-safe: the owner serialises the calls.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "KIVOLog.h"
#include "KIVOLogPeriod.h"

namespace kivo_exporter {

// A counter: its family and the plan label ("" for families without one).
using CounterKey = std::pair<std::string, std::string>;
using Counts = std::map<CounterKey, double>;

// What one totals line adds: energy (PC and monitors) and reduction in joules, sleep, off, AC and
// battery time in seconds, and the energy split between its two main plans by their time.
Counts FromTotals(const KivoLogReadData& line);
// Whether a totals line holds data (any time recorded).
bool HasData(const KivoLogReadData& line);

// One live notice as the counters need it.
struct LiveSample {
    double watts = 0;
    std::string plan;            // UTF-8
    unsigned batteryStatus = 0;  // 1 AC, 2 battery, 3 charging, else unknown
};

class CounterBook {
public:
    // maxGapMs: two notices further apart than this are not joined (the service stopped, the PC slept).
    explicit CounterBook(kivolog::ReadFunc read, uint64_t maxGapMs = 15000);

    // Reads the store as of local time `now`. 0; else the reader's error (the counters keep their
    // previous history then).
    DWORD Refresh(const SYSTEMTIME& now);

    // A notice at local time `at` and monotonic time tickMs: its watts for the time since the previous
    // notice go into the half hour of `at`.
    void Notice(const SYSTEMTIME& at, uint64_t tickMs, const LiveSample& sample);
    // The chain of notices broke (the service was lost): the next notice starts a new one.
    void Break() { havePrev_ = false; }

    // The counters to export (monotonic).
    Counts Current();

    // The state that carries the counters over a restart, as text; LoadState before the first Refresh
    // takes it back (false, nothing taken, when the text is not such a state).
    std::string SaveState() const;
    bool LoadState(const std::string& text);

    // Half hour id yyyymmddhhmm (mm 00 or 30) of a local time.
    static int64_t SlotId(const SYSTEMTIME& t);

private:
    DWORD ReadDay(int y, int m, int d, Counts* sum, std::set<int64_t>* slots);
    DWORD ReadAllClosed(int y, int m, int d, Counts* closed);
    Counts Computed() const;

    kivolog::ReadFunc read_;
    uint64_t maxGapMs_;
    bool loaded_ = false;          // closed days read
    int64_t yesterday_ = 0;        // yyyymmdd of the open days' first
    Counts closed_;                // days before yesterday
    Counts open_;                  // yesterday and today, from the store
    std::set<int64_t> stored_;     // half hours of yesterday and today the store has
    std::map<int64_t, Counts> live_;
    bool havePrev_ = false;
    uint64_t prevTick_ = 0;
    Counts floor_;                 // the last values exported
    double historyJ_ = -1;         // the store's energy at the last refresh (-1: none yet)
};

}  // namespace kivo_exporter
