/*
 * Builds the log analysis view's configuration: built-in colour tables for power plans and power
 * states, then registry values laid over them. Initialize resets both tables before reading the
 * registry, so stored colours overlay the built-in ones. Colour overrides are read as every DWORD
 * value under a sub-key per slot, value name to colour, and applied slot by slot. The histogram's
 * colours, CO2 factor, past limit year, refresh delay and scale maxima come from single named
 * values under three keys.
 */
#include "LogConfig.h"

#include <iterator>

#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"

namespace {

constexpr LPCWSTR kKeyRoot = u"Software\\QEV\\KIVOViewer";
constexpr LPCWSTR kKeyLogAnalyze = u"Software\\QEV\\KIVOViewer\\LogAnalyze";
constexpr LPCWSTR kKeyDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";

// The single-precision default the factor has always had (0.4099999964237213 as a double).
constexpr float kDefaultCO2Factor = 0.41f;

// The name keys the plan colour map; fill and text become the entry's first and third slot.
struct BuiltinPlan {
    const char16_t* name;
    COLORREF fill;
    COLORREF text;
};

// The plans the view knows by name, in table order (second colour 0 for all).
constexpr BuiltinPlan kBuiltinPlans[] = {
    {u"高性能", RGB(71, 102, 255), 0xFFFFFF},
    {u"高パフォーマンス", RGB(71, 102, 255), 0xFFFFFF},
    {u"会議室(プレゼンテーション)", RGB(143, 143, 255), 0xFFFFFF},
    {u"標準", RGB(184, 179, 255), 0x000000},
    {u"バランス", RGB(184, 179, 255), 0x000000},
    {u"オフィス", RGB(184, 212, 254), 0x000000},
    {u"飛行機", RGB(179, 255, 241), 0x000000},
    {u"KIVO", RGB(193, 255, 203), 0x000000},
    {u"省電力", RGB(193, 255, 203), 0x000000},
    {u"ユーザ設定", RGB(255, 255, 171), 0x000000},
    {u"不明", 0xF0F0F0, 0x000000},
    {u"自宅", RGB(133, 133, 255), 0xFFFFFF},
    {u"自宅または会社のデスク", RGB(133, 133, 255), 0xFFFFFF},
    {u"プレゼンテーション", RGB(143, 143, 255), 0xFFFFFF},
    {u"Morvi", RGB(184, 179, 255), 0x000000},
    {u"常にオン", RGB(184, 179, 255), 0x000000},
    {u"ホテル", RGB(179, 255, 241), 0x000000},
    {u"ポータブル/ラップトップ", RGB(193, 255, 203), 0x000000},
    {u"バッテリの最大利用", RGB(193, 255, 203), 0x000000},
    {u"最小の電源設定", RGB(193, 255, 203), 0x000000},
};

// The state keys the state colour map, and the name is what registry value names are matched
// against.
struct BuiltinState {
    DWORD state;
    const char16_t* name;
    COLORREF fill;
};

constexpr BuiltinState kBuiltinStates[] = {
    {POWERSTATE_UNKNOWN, u"不明", 0xF0F0F0},
    {POWERSTATE_AC, u"AC動作中", RGB(255, 223, 197)},
    {POWERSTATE_BATTERY, u"バッテリ使用中", RGB(211, 193, 255)},
    {POWERSTATE_CHARGE, u"充電中", RGB(254, 225, 144)},
};

// Slot 0 is the fill, 1 the background, any other number the label colour; the callers reject
// slots above 2.
COLORREF& Slot(COLOR_ENTRY& e, DWORD slot) {
    return slot == 0 ? e.dwFgColor : slot == 1 ? e.dwBgColor : e.dwLabelColor;
}

// The three colour sub-keys, in the order their slots are applied.
constexpr const char16_t* kColorKeys[] = {u"FgColor", u"BgColor", u"LabelColor"};

// Logs the red, green and blue components of a colour through the given format.
void TraceColor(const char16_t* fmt, COLORREF c) {
    KIVO_TRACE(0, fmt, unsigned(GetRValue(c)), unsigned(GetGValue(c)), unsigned(GetBValue(c)));
}

}  // namespace

// A state not in the table yields the first entry's name.
const char16_t* PowerStateName(DWORD state) {
    for (const auto& s : kBuiltinStates)
        if (s.state == state) return s.name;
    return kBuiltinStates[0].name;
}

// The past limit starts at a fixed year, month and day; only the year can be overridden from the
// registry.
CLogViewConfig::CLogViewConfig() : m_dCO2Factor(kDefaultCO2Factor), stPastLimitSysTime{} {
    stPastLimitSysTime.wYear = 2009;
    stPastLimitSysTime.wMonth = 1;
    stPastLimitSysTime.wDay = 1;
}

// The tables must be reset first so that the registry read can overlay them; the result is the
// registry read's.
DWORD CLogViewConfig::Initialize() {
    InitColorPowerPlan();
    InitColorPowerState();
    return GetRegConfigLogAnalyze();
}

// Clearing drops plans added or recoloured by an earlier read.
void CLogViewConfig::InitColorPowerPlan() {
    m_mapPowerPlanColor.clear();
    for (const auto& p : kBuiltinPlans) m_mapPowerPlanColor[p.name] = COLOR_ENTRY{p.fill, 0x000000, p.text};
}

void CLogViewConfig::InitColorPowerState() {
    m_mapPowerStateColor.clear();
    for (const auto& s : kBuiltinStates) m_mapPowerStateColor[s.state] = COLOR_ENTRY{s.fill, 0x000000, 0x000000};
}

// The defaults are set again on every call, so a value missing from the registry falls back to
// them rather than to an earlier read.
DWORD CLogViewConfig::GetRegConfigLogAnalyze() {
    KIVO_ENTER(1);
    m_cfgHistogram.dwBarStyle = 2;
    m_cfgHistogram.dwGridColor = RGB(0, 80, 0);
    for (GRAPH_CONFIG* band : {&m_cfgPowerPlan, &m_cfgPowerState}) {
        band->dwFgColor = 0xF0F0F0;
        band->dwBgColor = 0xF0F0F0;
        band->dwBarStyle = 0;
    }
    m_dCO2Factor = kDefaultCO2Factor;

    {
        CReg reg;
        // A failed open is only traced; the reads below are skipped through IsOpen and the
        // defaults stay.
        if (DWORD open = reg.OpenKey(kKeyLogAnalyze, KEY_READ); open != ERROR_SUCCESS)
            KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_LOGANALYZE). code:%u", open);
        // Without the key the queries below fail on the root, whose values have other names.
        DWORD v = 0;
        if (reg.IsOpen() && reg.QueryDWORDValue(u"CO2Factor", &v) == ERROR_SUCCESS) {
            // Stored in thousandths: 410 becomes 0.41.
            m_dCO2Factor = double(v) / 1000.0;
            KIVO_TRACE(0, u"m_dCO2Factor: %.4lf", m_dCO2Factor);
        }
        if (reg.IsOpen() && reg.QueryDWORDValue(u"KivoFgColor", &v) == ERROR_SUCCESS) {
            m_cfgHistogram.dwKivoFgColor = v;
            TraceColor(u"dwKivoFgColor:(%u,%u,%u)", v);
        }
        if (reg.IsOpen() && reg.QueryDWORDValue(u"FgColor", &v) == ERROR_SUCCESS) {
            m_cfgHistogram.dwFgColor = v;
            TraceColor(u"dwFgColor:(%u,%u,%u)", v);
        }
        if (reg.IsOpen() && reg.QueryDWORDValue(u"BgColor", &v) == ERROR_SUCCESS) {
            m_cfgHistogram.dwBgColor = v;
            TraceColor(u"dwBgColor:(%u,%u,%u)", v);
        }
        if (reg.IsOpen() && reg.QueryDWORDValue(u"PastLimitDateYear", &v) == ERROR_SUCCESS) {
            SYSTEMTIME now{};
            GetLocalTime(&now);
            // Only the low 16 bits are taken, and a year later than the current one becomes the
            // current year.
            WORD year = WORD(v & 0xFFFF);
            if (year > now.wYear) year = now.wYear;
            stPastLimitSysTime.wYear = year;
            KIVO_TRACE(0, u"stPastLimitSysTime.wYear: %u", unsigned(year));
        }
    }
    {
        // Unlike the values above, the delay has no default set here; without the value it keeps
        // what it had.
        CReg reg;
        DWORD v = 0;
        if (reg.OpenKey(kKeyRoot, KEY_READ) == ERROR_SUCCESS &&
            reg.QueryDWORDValue(u"GraphRefreshDelay", &v) == ERROR_SUCCESS) {
            m_dwGraphRefreshDelay = v;
            KIVO_TRACE(0, u"m_dwGraphRefreshDelay: %u", v);
        }
    }
    const std::u16string logAnalyze = kKeyLogAnalyze;
    // Slot numbers follow kColorKeys. A missing sub-key leaves the map empty, the setter then
    // returns an error that is not checked, and that slot keeps its colours.
    for (DWORD slot = 0; slot < std::size(kColorKeys); ++slot) {
        RegNameValueMap map;
        GetRegDwEntry((logAnalyze + u"\\PowerPlan\\" + kColorKeys[slot]).c_str(), &map);
        SetColorPowerPlan(&map, slot);
    }
    for (DWORD slot = 0; slot < std::size(kColorKeys); ++slot) {
        RegNameValueMap map;
        GetRegDwEntry((logAnalyze + u"\\PowerState\\" + kColorKeys[slot]).c_str(), &map);
        SetColorPowerState(&map, slot);
    }

    // Without this key the function returns its error after the colours have been applied, and the
    // maxima keep their previous values.
    CReg dev;
    DWORD ret = dev.OpenKey(kKeyDevInfo, KEY_READ);
    if (ret != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in OpenKey(REGKEY_PATH_DEVINFO). code:%u", ret);
        KIVO_RETURN(1, ret);
    }
    struct Maximum {
        const char16_t* value;
        const char16_t* name;
        const char16_t* traceFmt;
        double GRAPH_CONFIG::*field;
    };
    static constexpr Maximum kMaxima[] = {
        {u"MaxWhDaily", u"REG_VALUE_DW_MAX_WH_DAILY", u"dMaxWhDaily: %.1lf", &GRAPH_CONFIG::dMaxWhDaily},
        {u"MaxWhWeekly", u"REG_VALUE_DW_MAX_WH_WEEKLY", u"dMaxWhWeekly: %.1lf", &GRAPH_CONFIG::dMaxWhWeekly},
        {u"MaxWhMonthly", u"REG_VALUE_DW_MAX_WH_MONTHLY", u"dMaxWhMonthly: %.1lf", &GRAPH_CONFIG::dMaxWhMonthly},
        {u"MaxWhYearly", u"REG_VALUE_DW_MAX_WH_YEARLY", u"dMaxWhYearly: %.1lf", &GRAPH_CONFIG::dMaxWhYearly},
    };
    // Each maximum is read on its own and keeps its previous value when its read fails; the
    // function's result is that of the last read.
    for (const Maximum& m : kMaxima) {
        DWORD v = 0;
        ret = dev.QueryDWORDValue(m.value, &v);
        if (ret == ERROR_SUCCESS)
            m_cfgHistogram.*m.field = double(v);
        else
            KIVO_TRACE(0, u"QueryDWORDValue(%s) is failed. dwRet=%u", m.name, ret);
        KIVO_TRACE(0, m.traceFmt, m_cfgHistogram.*m.field);
    }
    KIVO_RETURN(1, ret);
}

// Adds every DWORD value of the key to the map by name, overwriting names already present and
// keeping the others. A failed open is returned with the map untouched. Enumeration ends at
// ERROR_NO_MORE_ITEMS, which counts as success; any other error stops it and is returned.
DWORD CLogViewConfig::GetRegDwEntry(LPCWSTR keyPath, RegNameValueMap* pMap) {
    KIVO_ENTER(1);
    if (!pMap) {
        KIVO_NULL_ARG(0, u"pMapRegNameVal");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    if (!keyPath) {
        KIVO_NULL_ARG(0, u"lpszKeyPath");
        KIVO_RETURN(1, ERROR_INVALID_PARAMETER);
    }
    CReg reg;
    DWORD ret = reg.OpenKey(keyPath, KEY_READ);
    if (ret != ERROR_SUCCESS) KIVO_RETURN(1, ret);
    for (DWORD index = 0;; ++index) {
        WCHAR name[260] = {};
        DWORD chars = 260;
        DWORD type = 0;
        ret = reg.EnumValue(index, name, &chars, &type, nullptr, nullptr);
        // The index still advances, so that value is skipped.
        if (ret == ERROR_MORE_DATA) continue;   // a name too long for the buffer
        if (ret != ERROR_SUCCESS) break;
        if (type != REG_DWORD) continue;
        DWORD v = 0;
        if (reg.QueryDWORDValue(name, &v) != ERROR_SUCCESS) continue;
        (*pMap)[name] = v;
        KIVO_TRACE(1, u"szRegName:[%d]:%s", int(index), static_cast<const char16_t*>(name));
    }
    if (ret == ERROR_NO_MORE_ITEMS) ret = ERROR_SUCCESS;
    KIVO_RETURN(1, ret);
}

// Any value name is taken as a plan name, so names not in the built-in table add plans. An empty
// map or a slot above 2 changes nothing.
DWORD CLogViewConfig::SetColorPowerPlan(const RegNameValueMap* pMap, DWORD slot) {
    if (!pMap) {
        KIVO_NULL_ARG(0, u"pMapPowerPlanColor");
        return ERROR_INVALID_PARAMETER;
    }
    if (pMap->empty() || slot > 2) return ERROR_INVALID_PARAMETER;
    for (const auto& [name, color] : *pMap)
        Slot(m_mapPowerPlanColor[name], slot) = color;   // a new plan starts from the entry defaults
    return ERROR_SUCCESS;
}

// Only value names equal to a built-in state name count; the others are ignored. A state is
// recoloured only while it is still present in the map.
DWORD CLogViewConfig::SetColorPowerState(const RegNameValueMap* pMap, DWORD slot) {
    if (!pMap) {
        KIVO_NULL_ARG(0, u"pMapPowerStateColor");
        return ERROR_INVALID_PARAMETER;
    }
    if (pMap->empty() || slot > 2) return ERROR_INVALID_PARAMETER;
    for (const auto& [name, color] : *pMap) {
        for (const auto& s : kBuiltinStates) {
            if (name != s.name) continue;
            if (auto it = m_mapPowerStateColor.find(s.state); it != m_mapPowerStateColor.end())
                Slot(it->second, slot) = color;
        }
    }
    return ERROR_SUCCESS;
}
