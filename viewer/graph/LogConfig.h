// Configuration of the log analysis view: the three graph records (histogram, plan band, state band),
// the colour tables of power plans and power states, the CO2 factor, the earliest date shown, the refresh
// minute and the scale maxima. Built-in defaults first, then what the machine's registry sets.
#pragma once

#include <map>
#include <string>

#include "GraphTypes.h"

// Colours of one plan or state: fill, second colour (carried into the band cells, not drawn), text.
struct COLOR_ENTRY {
    COLORREF dwFgColor = 0xF0F0F0;
    COLORREF dwBgColor = 0x000000;
    COLORREF dwLabelColor = 0x000000;
};

// Plan colours by exact plan name; state colours by power state (0 unknown, 1 AC, 2 battery, 3 charging).
using PowerPlanColorMap = std::map<std::u16string, COLOR_ENTRY>;
using PowerStateColorMap = std::map<DWORD, COLOR_ENTRY>;
// DWORD values of one registry key by value name.
using RegNameValueMap = std::map<std::u16string, DWORD>;

// Power states the view tells apart, and their texts (also the value names under PowerState\*).
enum : DWORD { POWERSTATE_UNKNOWN = 0, POWERSTATE_AC = 1, POWERSTATE_BATTERY = 2, POWERSTATE_CHARGE = 3 };
// The text of a power state as the view shows it; 0 and unknown states give "不明".
const char16_t* PowerStateName(DWORD state);

class CLogViewConfig {
public:
    CLogViewConfig();

    // InitColorPowerPlan, InitColorPowerState, then GetRegConfigLogAnalyze (the view's start-up order).
    DWORD Initialize();

    // Empties the plan table and inserts the 20 built-in plans.
    void InitColorPowerPlan();
    // Empties the state table and inserts the four built-in states.
    void InitColorPowerState();
    // Sets the view's values, then lets the registry override them. Missing keys and values keep the
    // defaults. Returns the result of the last registry step (the DevInfo maxima).
    DWORD GetRegConfigLogAnalyze();

    // Every REG_DWORD value of HKLM\keyPath into *pMap by name; other types and names longer than 259
    // characters are skipped. 0 when the enumeration reached its end, 87 for a null map, else the error
    // that ended it (2 when the key does not open).
    static DWORD GetRegDwEntry(LPCWSTR keyPath, RegNameValueMap* pMap);
    // Sets colour slot (0 fill, 1 second, 2 text) of each named plan, adding plans the table lacks.
    // 87 for a null or empty map or a slot above 2.
    DWORD SetColorPowerPlan(const RegNameValueMap* pMap, DWORD slot);
    // The same for states named by their texts; unknown names change nothing and nothing is added.
    DWORD SetColorPowerState(const RegNameValueMap* pMap, DWORD slot);

    GRAPH_CONFIG m_cfgHistogram;
    GRAPH_CONFIG m_cfgPowerPlan;
    GRAPH_CONFIG m_cfgPowerState;
    PowerPlanColorMap m_mapPowerPlanColor;
    PowerStateColorMap m_mapPowerStateColor;
    double m_dCO2Factor;               // kg CO2 per kWh
    SYSTEMTIME stPastLimitSysTime;     // only year, month and day are set
    DWORD m_dwGraphRefreshDelay = 1;   // minute of the hour (and 30 later) of the automatic refresh
};
