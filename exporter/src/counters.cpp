/*
 * Keeps running energy and time counters, keyed by metric family and plan label. They come from a
 * history reader passed in as read_ plus live power samples. Refresh puts every day before
 * yesterday into closed_: all of them on the first call or after the clock goes back, otherwise
 * only the days that have just closed. It rebuilds open_, and the set of half hours the store
 * holds, from yesterday and today. Notice integrates watts into live_ half-hour slots. Computed
 * adds a live slot only where the store has no data for that half hour, and Current raises floor_
 * so that no value ever drops. SaveState and LoadState carry floor_, live_ and the history total
 * as text lines.
 */
#include "counters.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "kivo/platform/text.h"

namespace kivo_exporter {

namespace {

constexpr const char* kEnergy = "kivo_energy_joules_total";
constexpr const char* kPlanEnergy = "kivo_plan_energy_joules_total";
constexpr const char* kReduction = "kivo_reduction_joules_total";
constexpr const char* kSleep = "kivo_sleep_seconds_total";
constexpr const char* kOff = "kivo_off_seconds_total";
constexpr const char* kAc = "kivo_ac_seconds_total";
constexpr const char* kBattery = "kivo_battery_seconds_total";
// One milliwatt-hour is 3.6 joules.
constexpr double kJoulesPerMWh = 3.6;

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
// This is the inverse of DaysFromCivil with the same March-based year. Day count 0 comes back as
// year 1970, month 1, day 1.
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = int(doy - (153 * mp + 2) / 5 + 1);
    *m = int(mp < 10 ? mp + 3 : mp - 9);
    *y = int(yoe + era * 400 + (*m <= 2));
}
// Gives yyyymmdd as a number, the same day key the rest of the file compares and stores.
int64_t DayId(int y, int m, int d) { return int64_t(y) * 10000 + m * 100 + d; }
SYSTEMTIME Day(int y, int m, int d) {
    SYSTEMTIME t{};
    t.wYear = WORD(y);
    t.wMonth = WORD(m);
    t.wDay = WORD(d);
    return t;
}
void AddTo(Counts* to, const Counts& from) {
    for (const auto& [k, v] : from) (*to)[k] += v;
}
double EnergyOf(const Counts& c) {
    // The total energy sits under an empty label. A map without it counts as zero.
    auto it = c.find({kEnergy, ""});
    return it == c.end() ? 0 : it->second;
}

// State file text: a plan name on one line, with backslash, CR and LF escaped.
std::string EscapeLine(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}
// A backslash followed by any character other than n or r yields that character. A lone backslash
// at the end is kept as it is.
std::string UnescapeLine(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char n = s[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

bool HasData(const KivoLogReadData& line) {
    // A line whose three state times are all zero counts as no data. The cast makes the sum
    // 64-bit, so large DWORD values cannot wrap.
    return uint64_t(line.dwS0Time) + line.dwS3S4Time + line.dwS5Time > 0;
}

Counts FromTotals(const KivoLogReadData& line) {
    Counts c;
    // PC and monitor energy are added together and converted to joules.
    const double energy = double(line.ullPCEnergy + line.ullMonEnergy) * kJoulesPerMWh;
    c[{kEnergy, ""}] = energy;
    c[{kReduction, ""}] = double(line.ullReductionEnergy) * kJoulesPerMWh;
    c[{kSleep, ""}] = line.dwS3S4Time;
    c[{kOff, ""}] = line.dwS5Time;
    c[{kAc, ""}] = line.dwACTime;
    c[{kBattery, ""}] = line.dwDCTime;
    // Energy is shared out only over the time in state S0. Each of the two plans gets energy ×
    // plan seconds / S0 seconds, capped at 1. For example, 900 of 1800 seconds takes half the
    // energy.
    if (line.dwS0Time > 0) {
        auto share = [&](const WCHAR* name, DWORD seconds) {
            WCHAR buf[KIVOLOG_POWERPLAN_LEN];
            // The whole fixed-length field is copied and its last character set to 0, so ToUtf8
            // always finds an end. An empty name or zero seconds adds nothing.
            std::copy(name, name + KIVOLOG_POWERPLAN_LEN, buf);
            buf[KIVOLOG_POWERPLAN_LEN - 1] = 0;
            if (!buf[0] || seconds == 0) return;
            const double part = std::min(1.0, double(seconds) / line.dwS0Time);
            c[{kPlanEnergy, kivo::platform::ToUtf8(buf)}] += energy * part;
        };
        share(line.stMaxPowerPlan.szPowerPlan1, line.stMaxPowerPlan.dwPowerPlanTime1);
        share(line.stMaxPowerPlan.szPowerPlan2, line.stMaxPowerPlan.dwPowerPlanTime2);
    }
    return c;
}

CounterBook::CounterBook(kivolog::ReadFunc read, uint64_t maxGapMs) : read_(read), maxGapMs_(maxGapMs) {}

int64_t CounterBook::SlotId(const SYSTEMTIME& t) {
    // A time is rounded down to its half hour as yyyymmddhhmm. For example, 14:45 becomes hhmm
    // 1430.
    return DayId(t.wYear, t.wMonth, t.wDay) * 10000 + t.wHour * 100 + (t.wMinute >= 30 ? 30 : 0);
}

DWORD CounterBook::ReadDay(int y, int m, int d, Counts* sum, std::set<int64_t>* slots) {
    KivoLogReadData el[48] = {};
    KivoLogReadData stat{};
    const SYSTEMTIME t = Day(y, m, d);
    // A result of 2 counts as an empty day, not a failure. Any other nonzero result is returned.
    const DWORD r = read_(READ_DAY, &t, el, 48, &stat);
    if (r == 2) return 0;
    if (r != 0) return r;
    for (int i = 0; i < 48; ++i) {
        if (!HasData(el[i])) continue;
        AddTo(sum, FromTotals(el[i]));
        // Element i is half hour i: hour i/2, and an odd i is :30. So i=29 is 1430, the same value
        // SlotId gives for 14:45.
        if (slots) slots->insert(DayId(y, m, d) * 10000 + (i / 2) * 100 + (i % 2) * 30);
    }
    return 0;
}

// Every day before (y, m, d): the half hours of its daily file, or its day line where that file is gone.
DWORD CounterBook::ReadAllClosed(int y, int m, int d, Counts* closed) {
    const int64_t limit = DayId(y, m, d);
    for (int year = 1980; year <= y; ++year) {
        KivoLogReadData months[12] = {};
        KivoLogReadData stat{};
        SYSTEMTIME t = Day(year, 1, 1);
        DWORD r = read_(READ_YEAR, &t, months, 12, &stat);
        if (r == 2) continue;
        if (r != 0) return r;
        for (int month = 1; month <= 12; ++month) {
            // Months with no data, or starting on or after the limit day, are skipped, so only
            // closed days are read.
            if (!HasData(months[month - 1]) || DayId(year, month, 1) >= limit) continue;
            KivoLogReadData days[31] = {};
            t = Day(year, month, 1);
            r = read_(READ_MONTH, &t, days, 31, &stat);
            if (r == 2) continue;
            if (r != 0) return r;
            for (int day = 1; day <= 31; ++day) {
                if (!HasData(days[day - 1]) || DayId(year, month, day) >= limit) continue;
                Counts one;
                r = ReadDay(year, month, day, &one, nullptr);
                if (r != 0) return r;
                // If the day's own half hours yield nothing, the day's line from the month list is
                // used instead.
                AddTo(closed, one.empty() ? FromTotals(days[day - 1]) : one);
            }
        }
    }
    return 0;
}

DWORD CounterBook::Refresh(const SYSTEMTIME& now) {
    // Day numbers let yesterday and the loop below cross month and year ends.
    const int64_t today = DaysFromCivil(now.wYear, now.wMonth, now.wDay);
    int yy, ym, yd;
    CivilFromDays(today - 1, &yy, &ym, &yd);
    const int64_t yesterday = DayId(yy, ym, yd);

    // The work is done on copies. A failed read returns before anything is assigned, so every
    // member keeps its previous value.
    Counts closed = closed_;
    DWORD r = 0;
    // If yesterday is earlier than last time, the clock has gone back.
    if (!loaded_ || yesterday < yesterday_) {
        // First read, or the clock went back: every closed day anew.
        closed.clear();
        r = ReadAllClosed(yy, ym, yd, &closed);
    } else if (yesterday > yesterday_) {
        // Days that stopped being open since the last refresh.
        int y, m, d;
        // This turns yesterday_ back into y, m, d. The loop then reads from the old yesterday up
        // to the day before the new one. For example, if the old yesterday was day D and the new
        // one is D+2, days D and D+1 are read.
        CivilFromDays(DaysFromCivil(int(yesterday_ / 10000), int(yesterday_ / 100 % 100), int(yesterday_ % 100)), &y,
                      &m, &d);
        for (int64_t z = DaysFromCivil(y, m, d); r == 0 && z < today - 1; ++z) {
            CivilFromDays(z, &y, &m, &d);
            r = ReadDay(y, m, d, &closed, nullptr);
        }
    }
    Counts open;
    std::set<int64_t> stored;
    // The stored set collects the half hours the files hold for yesterday and today. Computed uses
    // it to skip live slots.
    if (r == 0) r = ReadDay(yy, ym, yd, &open, &stored);
    if (r == 0) r = ReadDay(now.wYear, now.wMonth, now.wDay, &open, &stored);
    if (r != 0) return r;

    closed_ = std::move(closed);
    open_ = std::move(open);
    stored_ = std::move(stored);
    loaded_ = true;
    yesterday_ = yesterday;
    // Live half hours of closed days are the store's now (or lost with it).
    live_.erase(live_.begin(), live_.lower_bound(yesterday * 10000));
    const double history = EnergyOf(closed_) + EnergyOf(open_);
    // A total more than 1 J below the last one clears floor_, so the counters restart lower.
    // historyJ_ below zero, as LoadState leaves it without a history line, skips this check.
    if (historyJ_ >= 0 && history + 1.0 < historyJ_) floor_.clear();   // the history shrank: start anew
    historyJ_ = history;
    return 0;
}

void CounterBook::Notice(const SYSTEMTIME& at, uint64_t tickMs, const LiveSample& sample) {
    // Energy is added only when there is a previous tick, the tick did not go back and the gap is
    // at most maxGapMs_. For example, 2000 ms at 15 W adds 30 J to the half hour of `at`. Other
    // gaps add nothing, but prevTick_ still moves on.
    if (havePrev_ && tickMs >= prevTick_ && tickMs - prevTick_ <= maxGapMs_) {
        const double seconds = double(tickMs - prevTick_) / 1000.0;
        Counts& slot = live_[SlotId(at)];
        slot[{kEnergy, ""}] += sample.watts * seconds;
        if (!sample.plan.empty()) slot[{kPlanEnergy, sample.plan}] += sample.watts * seconds;
        if (sample.batteryStatus == 1 || sample.batteryStatus == 3) slot[{kAc, ""}] += seconds;
        if (sample.batteryStatus == 2) slot[{kBattery, ""}] += seconds;
    }
    havePrev_ = true;
    prevTick_ = tickMs;
}

Counts CounterBook::Computed() const {
    Counts c;
    // These families always appear, as zero, even with no data. Plan energy appears only once it
    // has a value.
    for (const char* name : {kEnergy, kReduction, kSleep, kOff, kAc, kBattery}) c[{name, ""}] = 0;
    AddTo(&c, closed_);
    AddTo(&c, open_);
    for (const auto& [slot, counts] : live_)
        if (!stored_.count(slot)) AddTo(&c, counts);
    return c;
}

Counts CounterBook::Current() {
    for (const auto& [k, v] : Computed()) {
        // A key stays in floor_ at its highest value even after Computed stops giving it.
        double& f = floor_[k];
        f = std::max(f, v);
    }
    return floor_;
}

std::string CounterBook::SaveState() const {
    std::ostringstream out;
    // With 17 significant digits, a double written out reads back as the same value.
    out.precision(17);
    out << "kivoexporter-state 1\n";
    out << "history " << historyJ_ << "\n";
    // Lines take the form "out value family plan", with the escaped plan last because it may
    // contain spaces.
    for (const auto& [k, v] : floor_) out << "out " << v << " " << k.first << " " << EscapeLine(k.second) << "\n";
    for (const auto& [slot, counts] : live_)
        for (const auto& [k, v] : counts)
            out << "live " << slot << " " << v << " " << k.first << " " << EscapeLine(k.second) << "\n";
    return out.str();
}

bool CounterBook::LoadState(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    // Any other first line rejects the whole text.
    if (!std::getline(in, line) || line != "kivoexporter-state 1") return false;
    double history = -1;
    Counts floor;
    std::map<int64_t, Counts> live;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind, family;
        int64_t slot = 0;
        double value = 0;
        ls >> kind;
        if (kind == "history") {
            if (!(ls >> history)) return false;
            continue;
        }
        if (kind == "live" && !(ls >> slot)) return false;
        // A live line carries its slot before the value. The family is a single word.
        if ((kind != "live" && kind != "out") || !(ls >> value >> family)) return false;
        std::string plan;
        // The plan is the rest of the line after one separating space, and it may be empty.
        if (ls.peek() == ' ') ls.get();
        std::getline(ls, plan);
        const CounterKey key{family, UnescapeLine(plan)};
        if (kind == "out") floor[key] = value;
        else live[slot][key] = value;
    }
    // Members are replaced only once every line has parsed. A file with no history line leaves -1.
    historyJ_ = history;
    floor_ = std::move(floor);
    live_ = std::move(live);
    return true;
}

}  // namespace kivo_exporter
