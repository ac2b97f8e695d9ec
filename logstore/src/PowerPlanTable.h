// Plan times: a table of plan name -> time, and the two plans with the most time in it.
#pragma once

#include <string_view>
#include <vector>

#include "KIVOLog.h"

// One entry of a per-plan time table.
struct PowerPlanInfo {
    WCHAR szPowerPlan[KIVOLOG_POWERPLAN_LEN];
    DWORD dwTime;
};

// Plan name -> time, entries numbered from 1 in order of first appearance; names compared exactly.
class CPowerPlanTable {
public:
    size_t Count() const { return m_entries.size(); }
    const PowerPlanInfo& Entry(size_t index) const { return m_entries[index]; }   // index from 0
    void Clear() { m_entries.clear(); }
    // Adds time to the entry of that name (cut to 128 characters) or appends a new entry.
    void Add(std::u16string_view name, DWORD dwTime);

private:
    std::vector<PowerPlanInfo> m_entries;
};

// The two entries with the most time (ties: the entry seen first; time 0 never chosen) into *pMaxPPI,
// which is cleared first. Null: nothing.
void RankPowerPlans(const CPowerPlanTable& table, MaxPowerPlanInfo* pMaxPPI);
