// Who uses the power: the split of each sample's energy and the day's totals.
#include "AppEnergy.h"

#include <algorithm>

#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/text.h"

namespace kivo::service {

namespace {

constexpr const char16_t* kDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";

// Half-hour slot of the day, 0 to 47: 13:45 gives 13*2+1 = 27.
unsigned HalfHourOf(const SYSTEMTIME& t) { return unsigned(t.wHour) * 2 + (t.wMinute >= 30 ? 1 : 0); }

bool SameDay(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

}  // namespace

// The idle share is capped at the energy; the rest is split by CPU time over max(busyUs, summed
// app time), so the shares never exceed the active part. Example: 1000 µJ, idle 400, busy 200 µs,
// apps at 100 and 50 µs get 300 and 150 µJ, leaving 150 unattributed; a zero denominator leaves
// all 600 unattributed.
EnergySplit SplitEnergy(uint64_t energyUj, uint64_t idleUj, uint64_t busyUs, const std::vector<AppCpu>& apps) {
    EnergySplit split;
    split.idleUj = std::min(idleUj, energyUj);
    const uint64_t active = energyUj - split.idleUj;
    uint64_t appsUs = 0;
    for (const AppCpu& a : apps) appsUs += a.cpuUs;
    const uint64_t denominator = std::max(busyUs, appsUs);
    uint64_t given = 0;
    split.apps.reserve(apps.size());
    for (const AppCpu& a : apps) {
        AppEnergyPart part;
        part.name = a.name;
        part.cpuUs = a.cpuUs;
        if (denominator) part.energyUj = uint64_t((unsigned __int128)active * a.cpuUs / denominator);
        given += part.energyUj;
        split.apps.push_back(std::move(part));
    }
    // Each app's share is rounded down, so their sum never exceeds active and this cannot
    // underflow.
    split.unattributedUj = active - given;
    return split;
}

// Keeps the lowest draw of each hour, counted from the tick count's start, in a ring of 24 slots;
// a slot holding an older hour is reset by the first sample of its new hour.
void CLowestDraw::Add(uint32_t milliWatt, uint64_t tickMs) {
    const uint64_t index = tickMs / 3600000u;
    Hour& h = m_Hours[index % 24];
    if (h.index != index) {
        h.index = index;
        h.lowest = milliWatt;
    } else {
        h.lowest = std::min(h.lowest, milliWatt);
    }
}

uint32_t CLowestDraw::Lowest(uint64_t tickMs) const {
    const uint64_t index = tickMs / 3600000u;
    bool any = false;
    uint32_t lowest = 0;
    for (const Hour& h : m_Hours) {
        // Skips empty slots (UINT64_MAX), hours after the asked time, and hours 24 or more before
        // it; with no slot left the result is 0.
        if (h.index == UINT64_MAX || h.index > index || index - h.index >= 24) continue;
        lowest = any ? std::min(lowest, h.lowest) : h.lowest;
        any = true;
    }
    return lowest;
}

// Gives null, and no attribution, when the registry turns it off, when neither groups nor
// processes can be read, or when the machine's CPU time cannot be read.
std::unique_ptr<CAppEnergy> CAppEnergy::Create(kivo::platform::PowerSource source, DWORD intervalMs) {
    // Starts at 1, so attribution is on when the key cannot be opened.
    DWORD on = 1;
    {
        CReg reg;
        if (reg.OpenKey(kDevInfo, KEY_READ) == ERROR_SUCCESS) {
            reg.QueryDWORDValue(u"AppAttribution", &on);
            reg.Close();
        }
    }
    if (on == 0) {
        KIVO_TRACE(0, u"Energy per application: off (AppAttribution 0).");
        return nullptr;
    }
    auto tree = kivo::platform::CgroupTree::Open();
    const bool cgroups = tree != nullptr;
    if (!cgroups) {
        std::vector<kivo::platform::ProcessCpuTime> probe;
        if (kivo::platform::ListProcessCpuTime(&probe) != 0) {
            KIVO_TRACE(0, u"Energy per application: off (neither cgroup v2 nor processes readable).");
            return nullptr;
        }
    }
    kivo::platform::MachineCpuTime machine;
    if (kivo::platform::ReadMachineCpuTime(&machine) != 0) {
        KIVO_TRACE(0, u"Energy per application: off (no machine CPU time).");
        return nullptr;
    }
    Settings s;
    s.source = kivo::platform::ToUtf8(kivo::platform::PowerSourceName(source));
    s.estimated = source == kivo::platform::PowerSource::kEstimate;
    // An estimated source fixes the idle draw at the estimate's idle watts; when idleMilliWatt is
    // 0, OnSample uses the lowest recent draw instead.
    if (s.estimated) {
        DWORD idle = 0, full = 0;
        kivo::platform::EstimateWatts(&idle, &full);
        s.idleMilliWatt = idle * 1000u;
    }
    s.intervalMs = intervalMs;
    KIVO_TRACE(0, u"Energy per application: by %s.", cgroups ? u"cgroup v2 groups" : u"process");
    return std::make_unique<CAppEnergy>(std::make_unique<CAppCpuReader>(std::move(tree)), s);
}

CAppEnergy::CAppEnergy(std::unique_ptr<CAppCpuReader> reader, const Settings& settings)
    : m_pReader(std::move(reader)), m_Settings(settings) {
    m_Live.source = m_Settings.source;
    m_Live.estimated = m_Settings.estimated;
}

// Resets the day's totals and reloads them from the day's file; a missing file is a new day and
// starts from zero.
void CAppEnergy::LoadDay(const SYSTEMTIME& day) {
    m_Day = day;
    m_Apps.clear();
    m_IdleUj = m_UnattributedUj = m_DayEnergyUj = 0;
    std::vector<kivo::apps::AppRow> rows;
    const uint32_t err = kivo::apps::ReadDayFile(day.wYear, day.wMonth, day.wDay, &rows);
    if (err != 0 && err != ERROR_FILE_NOT_FOUND)
        KIVO_TRACE(0, u"Energy per application: the day file could not be read whole. code:%u", err);
    // What could be read is kept (a damaged file keeps its rows before the damage).
    for (const auto& r : rows) {
        switch (r.kind) {
            case kivo::apps::RowKind::kApp:
                m_Apps[r.name].energyUj += r.energy;
                m_Apps[r.name].cpuUs += r.cpuUs;
                break;
            case kivo::apps::RowKind::kIdle: m_IdleUj += r.energy; break;
            case kivo::apps::RowKind::kUnattributed: m_UnattributedUj += r.energy; break;
        }
        // The day's energy sums the rows of every kind: apps, idle and unattributed alike.
        m_DayEnergyUj += r.energy;
    }
}

// The reader's first Sample only sets its base, so its result is ignored; the first interval is
// measured from the next call.
void CAppEnergy::Start(const SYSTEMTIME& now, uint64_t tickMs) {
    LoadDay(now);
    m_HalfHour = HalfHourOf(now);
    std::vector<AppCpu> apps;
    uint64_t busy = 0;
    m_pReader->Sample(&apps, &busy);
    m_LastTick = tickMs;
    m_bStarted = true;
}

// Apps come in name order, then one idle and one unattributed row, the row kinds that LoadDay
// reads back.
std::vector<kivo::apps::AppRow> CAppEnergy::DayRows() const {
    std::vector<kivo::apps::AppRow> rows;
    for (const auto& [name, t] : m_Apps) rows.push_back({name, kivo::apps::RowKind::kApp, t.energyUj, t.cpuUs});
    rows.push_back({"idle", kivo::apps::RowKind::kIdle, m_IdleUj, 0});
    rows.push_back({"unattributed", kivo::apps::RowKind::kUnattributed, m_UnattributedUj, 0});
    return rows;
}

void CAppEnergy::WriteDay() {
    m_dwLastWrite = kivo::apps::WriteDayFile(m_Day.wYear, m_Day.wMonth, m_Day.wDay, DayRows());
    if (m_dwLastWrite != 0) KIVO_TRACE(0, u"Energy per application: the day file was not written. code:%u", m_dwLastWrite);
}

void CAppEnergy::Publish(const EnergySplit& split, uint64_t elapsedMs) {
    // Milliwatts over the interval: energy (µJ) / time (ms).
    auto mw = [&](uint64_t uj) { return elapsedMs ? (uj + elapsedMs / 2) / elapsedMs : 0; };
    m_Live.intervalMs = uint32_t(elapsedMs);
    m_Live.rows.clear();
    // Apps with neither energy nor CPU time are left out.
    for (const auto& a : split.apps)
        if (a.energyUj || a.cpuUs) m_Live.rows.push_back({a.name, kivo::apps::RowKind::kApp, mw(a.energyUj), a.cpuUs});
    // Highest mW comes first, with ties broken by CPU time; the sort is stable, so equal rows keep
    // their name order. Idle and unattributed are appended after it, outside the sort.
    std::stable_sort(m_Live.rows.begin(), m_Live.rows.end(), [](const kivo::apps::AppRow& x, const kivo::apps::AppRow& y) {
        return x.energy != y.energy ? x.energy > y.energy : x.cpuUs > y.cpuUs;
    });
    m_Live.rows.push_back({"idle", kivo::apps::RowKind::kIdle, mw(split.idleUj), 0});
    m_Live.rows.push_back({"unattributed", kivo::apps::RowKind::kUnattributed, mw(split.unattributedUj), 0});
    kivo::apps::WriteLiveFile(m_Live);
}

// The first call only starts. Later calls always sample the reader, even when the interval is then
// discarded, so its base stays current.
void CAppEnergy::OnSample(uint32_t milliWatt, const SYSTEMTIME& now, uint64_t tickMs) {
    if (!m_bStarted) {
        Start(now, tickMs);
        return;
    }
    const uint64_t elapsed = tickMs > m_LastTick ? tickMs - m_LastTick : 0;
    m_LastTick = tickMs;
    std::vector<AppCpu> apps;
    uint64_t busy = 0;
    const bool have = m_pReader->Sample(&apps, &busy);
    // The finished day is written under its own date before LoadDay replaces m_Day.
    if (!SameDay(now, m_Day)) {
        // The interval that crosses midnight belongs to the day it ends in.
        WriteDay();
        LoadDay(now);
        m_HalfHour = HalfHourOf(now);
    }
    // Intervals of zero, or of more than three times the configured length (over 3000 ms for 1000
    // ms), are dropped, energy and CPU time alike, since the reader's base has already moved.
    if (elapsed == 0 || elapsed > uint64_t(m_Settings.intervalMs) * 3) return;
    m_Lowest.Add(milliWatt, tickMs);
    const uint64_t energy = uint64_t(milliWatt) * elapsed;
    // Add runs first, so the lowest draw includes this sample.
    const uint64_t idleMw = m_Settings.idleMilliWatt ? m_Settings.idleMilliWatt : m_Lowest.Lowest(tickMs);
    // Without the CPU times of the interval the active part stays unattributed.
    const EnergySplit split = SplitEnergy(energy, idleMw * elapsed, have ? busy : 0, have ? apps : std::vector<AppCpu>{});
    for (const auto& a : split.apps) {
        if (!a.energyUj && !a.cpuUs) continue;
        Totals& t = m_Apps[a.name];
        t.energyUj += a.energyUj;
        t.cpuUs += a.cpuUs;
    }
    m_IdleUj += split.idleUj;
    m_UnattributedUj += split.unattributedUj;
    m_DayEnergyUj += energy;
    Publish(split, elapsed);
    const unsigned half = HalfHourOf(now);
    // The day file is rewritten once each time the half hour changes.
    if (half != m_HalfHour) {
        m_HalfHour = half;
        WriteDay();
    }
}

void CAppEnergy::OnTick(uint32_t milliWatt) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    OnSample(milliWatt, now, GetTickCount64());
}

void CAppEnergy::Stop() {
    if (m_bStarted) WriteDay();
}

}  // namespace kivo::service
