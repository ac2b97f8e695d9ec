// Gathering the active scheme's settings (version-6.0 and older rules), the machine type, the
// brightness-level table, the processor-rule switch, the sibling-running flag, and recompute-and-store.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KivoLevelInternal.h"
#include "kivo/platform/device.h"
#include "kivo/platform/monitor.h"
#include "kivo/platform/power.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"

// Name of the shared section whose first eight bytes hold the flag that the power-mode tool sets
// to 1 while it runs (KivoApiInitializeApp) and to 0 when it stops.
const WCHAR* const g_szSectionName = u"Global\\MAP_TEST";
const WCHAR* const g_szUpdateMutexName = u"Global\\KivoUpdateMutex";
const WCHAR* const g_szRaptonKey = u"Software\\QEV\\Rapton";
const WCHAR* const g_szPowerSettingsKey = u"Software\\QEV\\Rapton\\PowerSettings";
const WCHAR* const g_szSupportMonitorKey = u"Software\\QEV\\Rapton\\SupportMonitor";

// Set by KivoLoadBrightnessTable and cleared by KivoFreeBrightnessTable;
// KivoApiUpdateActiveKivoLevel loads a table only while this is FALSE, and frees only the table it
// loaded itself.
BOOL g_bBrightTableLoaded = FALSE;
// TRUE only on a GenuineIntel processor whose CPUID leaf 1 lacks the checked bit; when set, both
// gatherers mark all four throttle fields as not available, so the processor is left unscored.
BOOL g_bProcessorRule = FALSE;
// Starts at "no supported monitor", and KivoApiGetCurrentMonitorInfo returns that code without
// touching the caller's buffer while the state stays there.
std::atomic<DWORD> g_dwSupportMonitorState{KIVOLEVEL_NO_SUPPORTED_MONITOR};
// Number of subkeys under SupportMonitor at the last reload; nonzero makes the gatherers use or
// zero the external-monitor brightness fields.
DWORD g_dwSupportMonitorCount = 0;

namespace {

const DWORD kNotAvailable = 0xFFFFFFFFu;
const DWORD kBrightnessUnknown = 256;
const DWORD kMutexWaitMs = 5000;
const DWORD kIoctlQuerySupportedBrightness = 0x230494u;   // IOCTL_VIDEO_QUERY_SUPPORTED_BRIGHTNESS

// Brightness table: g_abBrightLevel holds each level as a percentage byte, and g_aiBrightMid holds
// the boundary between a level and the one before it; only the first g_dwBrightCount entries are
// valid.
BYTE g_abBrightLevel[256];
int g_aiBrightMid[256];
DWORD g_dwBrightCount = 0;
std::vector<std::u16string> g_SupportMonitorNames;

// ---------------------------------------------------------------- brightness-level table

// Source 1: the power-mode tool's BLevel (count) and BValue (16-bit levels).
BOOL LoadLevelsFromRegistry(std::vector<DWORD>* levels) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_szRaptonKey, 0, KEY_READ, &key) != 0) return FALSE;
    DWORD count = 0, size = sizeof(count), type = 0;
    // The count must be a nonzero four-byte REG_DWORD; otherwise this source fails and the
    // backlight source is tried.
    BOOL ok = RegQueryValueExW(key, u"BLevel", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size) == 0 &&
              type == REG_DWORD && size == sizeof(DWORD) && count > 0;
    if (ok) {
        // The buffer holds at most 256 words, matching the table size; a BValue longer than the
        // buffer makes the query fail, so this source is then skipped.
        count = std::min<DWORD>(count, 256);
        std::vector<WORD> values(count);
        size = count * sizeof(WORD);
        ok = RegQueryValueExW(key, u"BValue", nullptr, &type, reinterpret_cast<BYTE*>(values.data()), &size) == 0 &&
             size >= sizeof(WORD);
        if (ok) {
            // Keeps only the words actually returned, so a BValue shorter than BLevel says gives a
            // shorter table.
            values.resize(size / sizeof(WORD));
            levels->assign(values.begin(), values.end());
        }
    }
    RegCloseKey(key);
    return ok;
}

// Source 2: the kernel's backlight devices below R/sys/class/backlight, standing in for the monitor
// brightness query. Each device's steps 0..max_brightness become percentages (duplicates dropped);
// the last device in name order wins. A machine without a panel (desktops, virtual machines) has no
// device, and often not even the class folder: that is a query that worked and found nothing (empty
// table, brightness not rated). Only a folder that is there but cannot be read fails the source.
BOOL LoadLevelsFromBacklight(std::vector<DWORD>* levels) {
    std::vector<kivo::platform::BacklightDevice> devices;
    if (kivo::platform::EnumBacklights(&devices) != ERROR_SUCCESS) return FALSE;
    levels->clear();
    for (const kivo::platform::BacklightDevice& dev : devices) {
        const int64_t max = dev.maxBrightness;
        // Devices with no usable maximum are skipped; the upper bound keeps the step loop finite.
        if (max <= 0 || max > 1000000) continue;
        std::vector<DWORD> steps;
        for (int64_t i = 0; i <= max; ++i) {
            // Rounds each step to the nearest percent; for max 3 the steps 0..3 give 0, 33, 67,
            // 100, and for max 1000 the 1001 steps collapse to the 101 values 0..100.
            DWORD percent = DWORD((i * 100 + max / 2) / max);
            if (steps.empty() || steps.back() != percent) steps.push_back(percent);
        }
        *levels = steps;
    }
    return TRUE;
}

// Source 3: the display device's supported brightness levels, one byte per level.
BOOL LoadLevelsFromLcd(std::vector<DWORD>* levels) {
    std::unique_ptr<kivo::platform::Device> lcd;
    if (kivo::platform::OpenDevice(u"\\\\.\\LCD", GENERIC_READ | GENERIC_WRITE, &lcd) != 0) return FALSE;
    BYTE bytes[256] = {};
    DWORD returned = 0;
    if (lcd->IoControl(kIoctlQuerySupportedBrightness, nullptr, 0, bytes, sizeof(bytes), &returned) != 0) return FALSE;
    // The count the device reports is clamped to the buffer, so at most 256 levels are taken.
    levels->assign(bytes, bytes + std::min<DWORD>(returned, sizeof(bytes)));
    return TRUE;
}

// ---------------------------------------------------------------- registry reads

// A value's raw bytes: TRUE with *size the length read (into at most cap bytes).
BOOL ReadRaw(HKEY key, const WCHAR* name, void* data, DWORD cap, DWORD* size) {
    *size = cap;
    return RegQueryValueExW(key, name, nullptr, nullptr, static_cast<BYTE*>(data), size) == 0;
}

void AlsDefaults(KIVO_SCHEME_SETTINGS* s) {
    s->bAlsEnable = 0;
    s->bAlsUpperAc = 7;
    s->bAlsLowerAc = 0;
    s->bAlsUpperDc = 7;
    s->bAlsLowerDc = 0;
}

// A five-byte ambient-light value: enable, upper AC, lower AC, upper DC, lower DC.
void AlsFromBytes(const BYTE b[5], KIVO_SCHEME_SETTINGS* s) {
    s->bAlsEnable = b[0] <= 1 ? b[0] : 0;
    auto pair = [](BYTE upper, BYTE lower, BYTE* outUpper, BYTE* outLower) {
        // A pair is kept only when lower is 0..6 and strictly below a nonzero upper; (5, 2) stays,
        // while (3, 3) or (0, 0) becomes the default (7, 0).
        if (lower > 6 || lower >= upper || upper == 0) upper = 7, lower = 0;
        *outUpper = upper;
        *outLower = lower;
    };
    pair(b[1], b[2], &s->bAlsUpperAc, &s->bAlsLowerAc);
    pair(b[3], b[4], &s->bAlsUpperDc, &s->bAlsLowerDc);
}

// The power-mode tool's per-scheme values from an open key (ALSBC, BrightnessMonitor,
// BrightnessMonitorEnable); key null = not opened.
void ReadToolSchemeValues(HKEY key, KIVO_SCHEME_SETTINGS* s, DWORD* monitorLevel, DWORD* monitorEnable) {
    // Defaults are written first, so a null key, a missing value or a value of the wrong length
    // still leaves every field defined.
    AlsDefaults(s);
    *monitorLevel = 0;
    *monitorEnable = 0;
    if (!key) return;
    BYTE als[5];
    DWORD size = 0;
    // Only an exact five-byte value is decoded; any other length keeps the defaults.
    if (ReadRaw(key, u"ALSBC", als, sizeof(als), &size) && size == 5) AlsFromBytes(als, s);
    DWORD v = 0;
    if (ReadRaw(key, u"BrightnessMonitor", &v, sizeof(v), &size) && size == 4) *monitorLevel = v;
    v = 0;
    if (ReadRaw(key, u"BrightnessMonitorEnable", &v, sizeof(v), &size) && size != 0) *monitorEnable = v;
}

// With supported monitors listed: a connected one (MonitorName1 not empty) takes the tool's external
// brightness values, otherwise both are 0.
void ApplySupportedMonitor(KIVO_SCHEME_SETTINGS* s, DWORD monitorLevel, DWORD monitorEnable) {
    if (g_dwSupportMonitorCount == 0) return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_szPowerSettingsKey, 0, KEY_READ, &key) != 0) return;
    WCHAR name[64] = {};
    DWORD size = 0;
    // The cap leaves the last WCHAR zero, so the name stays terminated; at least one non-NUL
    // character means the first monitor is connected.
    BOOL connected = ReadRaw(key, u"MonitorName1", name, sizeof(name) - sizeof(WCHAR), &size) && size >= 2 &&
                     name[0] != 0;
    RegCloseKey(key);
    s->dwMonitorBrightnessEnable = connected ? monitorEnable : 0;
    s->dwBrightnessAc = connected ? monitorLevel : 0;
}

BOOL SiblingRunning() {
    ULONGLONG flag = 0;
    return KivoReadSiblingFlag(&flag) && flag == 1;
}

// A battery interface present means a battery, as the battery class reports it (a slot whose battery
// was taken out keeps its interface).
BOOL BatteryPresent() {
    std::vector<std::u16string> paths;
    // A failed enumeration counts as no battery, which makes the machine type 2 or 3.
    return kivo::platform::EnumBatteryInterfaces(&paths) == 0 && !paths.empty();
}

}  // namespace

// ---------------------------------------------------------------- brightness table

BOOL KivoLoadBrightnessTable() {
    std::vector<DWORD> levels;
    // Sources are tried in order (tool registry values, backlight devices, display device), and
    // the first that succeeds wins even if its table is empty.
    if (!LoadLevelsFromRegistry(&levels) && !LoadLevelsFromBacklight(&levels) && !LoadLevelsFromLcd(&levels))
        return FALSE;
    g_dwBrightCount = DWORD(std::min<size_t>(levels.size(), 256));
    for (DWORD i = 0; i < g_dwBrightCount; ++i) {
        // Only the low byte of each level is kept.
        g_abBrightLevel[i] = BYTE(levels[i] & 0xFF);
        // Boundary halfway down from each level, rounded toward the level: for levels 0, 10, 25
        // the boundaries are 5 (10 - 10/2) and 18 (25 - 15/2).
        g_aiBrightMid[i] = i == 0 ? 0 : g_abBrightLevel[i] - (g_abBrightLevel[i] - g_abBrightLevel[i - 1]) / 2;
    }
    g_bBrightTableLoaded = TRUE;
    return TRUE;
}

void KivoFreeBrightnessTable() {
    g_dwBrightCount = 0;
    g_bBrightTableLoaded = FALSE;
}

// Maps a percentage to the index of the nearest table level; with levels 0, 10, 25, a 4 gives 0, a
// 17 gives 1, and a 30 gives 2.
DWORD KivoBrightnessPosition(DWORD percent) {
    // With no table, brightness is reported as not available and so is not scored.
    if (g_dwBrightCount == 0) return kNotAvailable;
    for (DWORD i = 1; i < g_dwBrightCount; ++i)
        if (int64_t(percent) < g_aiBrightMid[i]) return i - 1;
    return g_dwBrightCount - 1;
}

// ---------------------------------------------------------------- processor rule

void KivoEvaluateProcessorRule() {
    uint32_t r[4] = {};
    g_bProcessorRule = FALSE;
    if (!kivo::platform::Cpuid(0, r)) return;
    char vendor[13] = {};
    // CPUID leaf 0 returns the vendor string in EBX, EDX, ECX order, which the copies put back
    // together; vendor[12] stays NUL for strcmp.
    std::memcpy(vendor, &r[1], 4);
    std::memcpy(vendor + 4, &r[3], 4);
    std::memcpy(vendor + 8, &r[2], 4);
    if (std::strcmp(vendor, "GenuineIntel") != 0) return;
    if (!kivo::platform::Cpuid(1, r)) return;
    g_bProcessorRule = (r[2] & (1u << 7)) == 0;   // Enhanced SpeedStep absent
}

// ---------------------------------------------------------------- sibling-running flag

BOOL KivoReadSiblingFlag(ULONGLONG* value) {
    HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, g_szSectionName);
    if (!section) return FALSE;
    void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    if (view) {
        // Only the first eight bytes are read; the result is TRUE only when the view could be
        // mapped.
        std::memcpy(value, view, sizeof(*value));   // little-endian, as the layout says
        UnmapViewOfFile(view);
    }
    CloseHandle(section);
    return view != nullptr;
}

BOOL KivoWriteSiblingFlag(ULONGLONG value) {
    // Fails only when the section does not exist; the tool's start and stop exports report this
    // result.
    HANDLE section = OpenFileMappingW(FILE_MAP_WRITE, FALSE, g_szSectionName);
    if (!section) return FALSE;
    void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
    if (view) {
        std::memcpy(view, &value, sizeof(value));
        UnmapViewOfFile(view);
    }
    CloseHandle(section);
    return TRUE;
}

// ---------------------------------------------------------------- supported monitors

DWORD KivoReloadSupportedMonitorList() {
    // The count is reset before the open, so a missing SupportMonitor key leaves zero supported
    // monitors.
    g_dwSupportMonitorCount = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_szSupportMonitorKey, 0, KEY_READ, &key) != 0) return 0;
    DWORD subKeys = 0, maxLen = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxLen, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) == 0 &&
        subKeys != 0 && maxLen != 0) {
        g_SupportMonitorNames.assign(subKeys, std::u16string());
        for (DWORD i = 0; i < subKeys; ++i) {
            // Two spare WCHARs above the longest subkey name, which the query reports without its
            // terminator.
            std::vector<WCHAR> name(maxLen + 2);
            DWORD len = DWORD(name.size());
            if (RegEnumKeyExW(key, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr) != 0) break;
            g_SupportMonitorNames[i].assign(name.data(), len);
        }
        g_dwSupportMonitorCount = subKeys;
    }
    RegCloseKey(key);
    return g_dwSupportMonitorCount;
}

const std::vector<std::u16string>& KivoSupportedMonitorNames() { return g_SupportMonitorNames; }

// ---------------------------------------------------------------- machine type

DWORD KivoGetMachineType() {
    // The monitor list is reloaded only when there is no battery; with a battery the count from
    // the last reload stays in effect for the gatherers.
    if (BatteryPresent()) return 1;
    return KivoReloadSupportedMonitorList() > 0 ? 3 : 2;
}

// ---------------------------------------------------------------- gathering

BOOL KivoGatherVista(const GUID* scheme, const KivoPowerEntryPoints& power, KIVO_SCHEME_SETTINGS* s) {
    static const GUID kNull = {};
    // An all-zero scheme GUID or missing entry points means nothing can be read, and the caller
    // stores no level.
    if (!scheme || kivo::platform::SameGuid(*scheme, kNull)) return FALSE;
    if (!power.readAc || !power.readDc) return FALSE;
    s->dwMachineType = KivoGetMachineType();

    auto readPair = [&](const GUID& sub, const GUID& setting, DWORD* ac, DWORD* dc) {
        // A failed read marks that side as not available instead of failing the whole gather.
        if (power.readAc(nullptr, scheme, &sub, &setting, ac) != 0) *ac = kNotAvailable;
        if (power.readDc(nullptr, scheme, &sub, &setting, dc) != 0) *dc = kNotAvailable;
    };
    readPair(GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT, &s->dwVideoTimeoutAc, &s->dwVideoTimeoutDc);
    readPair(GUID_DISK_SUBGROUP, GUID_DISK_POWERDOWN_TIMEOUT, &s->dwDiskTimeoutAc, &s->dwDiskTimeoutDc);
    // Standby and hibernate are read only when the platform allows them; otherwise both sides are
    // not available.
    if (IsPwrSuspendAllowed())
        readPair(GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT, &s->dwStandbyTimeoutAc, &s->dwStandbyTimeoutDc);
    else
        s->dwStandbyTimeoutAc = s->dwStandbyTimeoutDc = kNotAvailable;
    if (IsPwrHibernateAllowed())
        readPair(GUID_SLEEP_SUBGROUP, GUID_HIBERNATE_TIMEOUT, &s->dwHibernateTimeoutAc, &s->dwHibernateTimeoutDc);
    else
        s->dwHibernateTimeoutAc = s->dwHibernateTimeoutDc = kNotAvailable;
    if (g_bProcessorRule) {
        s->dwMaxThrottleAc = s->dwMinThrottleAc = s->dwMaxThrottleDc = s->dwMinThrottleDc = kNotAvailable;
    } else {
        const GUID& sub = GUID_PROCESSOR_SETTINGS_SUBGROUP;
        if (power.readAc(nullptr, scheme, &sub, &GUID_PROCESSOR_THROTTLE_MAXIMUM, &s->dwMaxThrottleAc))
            s->dwMaxThrottleAc = kNotAvailable;
        if (power.readAc(nullptr, scheme, &sub, &GUID_PROCESSOR_THROTTLE_MINIMUM, &s->dwMinThrottleAc))
            s->dwMinThrottleAc = kNotAvailable;
        if (power.readDc(nullptr, scheme, &sub, &GUID_PROCESSOR_THROTTLE_MAXIMUM, &s->dwMaxThrottleDc))
            s->dwMaxThrottleDc = kNotAvailable;
        if (power.readDc(nullptr, scheme, &sub, &GUID_PROCESSOR_THROTTLE_MINIMUM, &s->dwMinThrottleDc))
            s->dwMinThrottleDc = kNotAvailable;
    }
    DWORD v = 0;
    // The scheme stores brightness as a percentage, which is turned into a table position; a
    // failed read gives the "not known" position 256.
    s->dwBrightnessAc =
        power.readAc(nullptr, scheme, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, &v) == 0
            ? KivoBrightnessPosition(v)
            : kBrightnessUnknown;
    s->dwBrightnessDc =
        power.readDc(nullptr, scheme, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, &v) == 0
            ? KivoBrightnessPosition(v)
            : kBrightnessUnknown;

    if (SiblingRunning()) {
        // The tool's per-scheme values live under PowerSettings in a subkey named after the
        // scheme's GUID.
        std::u16string path = std::u16string(g_szPowerSettingsKey) + u"\\" + kivo::platform::GuidToString(*scheme);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) key = nullptr;
        DWORD monitorLevel = 0, monitorEnable = 0;
        ReadToolSchemeValues(key, s, &monitorLevel, &monitorEnable);
        if (key) RegCloseKey(key);
        ApplySupportedMonitor(s, monitorLevel, monitorEnable);
    } else {
        // Without the tool, supported monitors mean the external brightness is not controlled, and
        // the ambient-light fields take their defaults.
        if (g_dwSupportMonitorCount > 0) s->dwMonitorBrightnessEnable = s->dwBrightnessAc = 0;
        AlsDefaults(s);
    }
    return TRUE;
}

BOOL KivoGatherXp(UINT index, KIVO_SCHEME_SETTINGS* s) {
    POWER_POLICY policy;
    // An index of all ones is what KivoRecomputeAndStore passes when the active scheme index could
    // not be read.
    if (index == 0xFFFFFFFFu || !ReadPwrScheme(index, &policy)) return FALSE;
    s->dwMachineType = KivoGetMachineType();
    const USER_POWER_POLICY& u = policy.user;
    s->dwVideoTimeoutAc = u.VideoTimeoutAc;
    s->dwVideoTimeoutDc = u.VideoTimeoutDc;
    s->dwDiskTimeoutAc = u.SpindownTimeoutAc;
    s->dwDiskTimeoutDc = u.SpindownTimeoutDc;
    if (IsPwrSuspendAllowed()) {
        // Standby counts only when the idle action is sleep; any other action rates as 0 (never).
        s->dwStandbyTimeoutAc = u.IdleAc.Action == PowerActionSleep ? u.IdleTimeoutAc : 0;
        s->dwStandbyTimeoutDc = u.IdleDc.Action == PowerActionSleep ? u.IdleTimeoutDc : 0;
    } else {
        s->dwStandbyTimeoutAc = s->dwStandbyTimeoutDc = kNotAvailable;
    }
    if (IsPwrHibernateAllowed()) {
        // With the idle action hibernate or none, the idle timeout is the hibernate time; after a
        // sleep, hibernate follows DozeS4 later, so idle 600 and doze 1800 give 2400, and a zero
        // doze gives 0.
        auto hibernate = [](POWER_ACTION action, DWORD idle, DWORD dozeS4) -> DWORD {
            if (action == PowerActionHibernate || action == PowerActionNone) return idle;
            return dozeS4 == 0 ? 0 : dozeS4 + idle;
        };
        s->dwHibernateTimeoutAc = hibernate(u.IdleAc.Action, u.IdleTimeoutAc, policy.mach.DozeS4TimeoutAc);
        s->dwHibernateTimeoutDc = hibernate(u.IdleDc.Action, u.IdleTimeoutDc, policy.mach.DozeS4TimeoutDc);
    } else {
        s->dwHibernateTimeoutAc = s->dwHibernateTimeoutDc = kNotAvailable;
    }
    if (g_bProcessorRule) {
        s->dwMaxThrottleAc = s->dwMinThrottleAc = s->dwMaxThrottleDc = s->dwMinThrottleDc = kNotAvailable;
    } else {
        // The user policy's throttle setting is the fallback when the processor policy cannot be
        // read.
        BYTE throttleAc = u.ThrottlePolicyAc, throttleDc = u.ThrottlePolicyDc;
        MACHINE_PROCESSOR_POWER_POLICY processor;
        if (ReadProcessorPwrScheme(index, &processor)) {
            throttleAc = processor.ProcessorPolicyAc.DynamicThrottle;
            throttleDc = processor.ProcessorPolicyDc.DynamicThrottle;
        }
        auto limits = [](BYTE throttle, DWORD* max, DWORD* min) {
            switch (throttle) {
            case PO_THROTTLE_NONE: *max = 100, *min = 100; break;
            case PO_THROTTLE_CONSTANT:
            case PO_THROTTLE_DEGRADE: *max = 50, *min = 5; break;
            case PO_THROTTLE_ADAPTIVE: *max = 100, *min = 5; break;
            default: *max = *min = kNotAvailable; break;
            }
        };
        limits(throttleAc, &s->dwMaxThrottleAc, &s->dwMinThrottleAc);
        limits(throttleDc, &s->dwMaxThrottleDc, &s->dwMinThrottleDc);
    }

    if (SiblingRunning()) {
        std::u16string path = u"Control Panel\\PowerCfg\\PowerPolicies\\" +
                              [&] { std::string n = std::to_string(index); return std::u16string(n.begin(), n.end()); }();
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != 0) key = nullptr;
        DWORD lcd = 0, size = 0;
        if (key && ReadRaw(key, u"LCDBC", &lcd, sizeof(lcd), &size) && size != 0) {
            // LCDBC packs the AC position in the high 16 bits and the DC position in the low 16
            // bits.
            s->dwBrightnessAc = lcd >> 16;
            s->dwBrightnessDc = lcd & 0xFFFF;
        } else {
            s->dwBrightnessAc = s->dwBrightnessDc = kBrightnessUnknown;
        }
        DWORD monitorLevel = 0, monitorEnable = 0;
        ReadToolSchemeValues(key, s, &monitorLevel, &monitorEnable);
        if (key) RegCloseKey(key);
        ApplySupportedMonitor(s, monitorLevel, monitorEnable);
    } else {
        // With supported monitors, dwBrightnessDc keeps the caller's value, which is zero when
        // KivoRecomputeAndStore calls.
        if (g_dwSupportMonitorCount > 0) s->dwMonitorBrightnessEnable = s->dwBrightnessAc = 0;
        else s->dwBrightnessAc = s->dwBrightnessDc = kBrightnessUnknown;
        AlsDefaults(s);
    }
    return TRUE;
}

// ---------------------------------------------------------------- recompute and store

BOOL KivoRecomputeAndStore() {
    // Only opens the mutex; KivoApiUpdateActiveKivoLevel creates it first, so without an existing
    // mutex nothing is recomputed.
    HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, g_szUpdateMutexName);
    if (!mutex) return FALSE;
    DWORD wait = WaitForSingleObject(mutex, kMutexWaitMs);
    // An abandoned mutex still counts as acquired; a timeout after five seconds gives up without
    // storing.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED_0) {
        CloseHandle(mutex);
        return FALSE;
    }
    KIVO_SCHEME_SETTINGS settings;
    // Zeroing matters because the gatherers leave some fields unset on some paths.
    std::memset(&settings, 0, sizeof(settings));
    BOOL gathered = FALSE;
    if (KivoIsVistaOrLater()) {
        const KivoPowerEntryPoints power = KivoCurrentPowerEntryPoints();
        GUID* scheme = nullptr;
        if (power.getActiveScheme && power.getActiveScheme(nullptr, &scheme) == 0 && scheme) {
            gathered = KivoGatherVista(scheme, power, &settings);
        }
        // The platform allocates the active-scheme GUID, and it is freed here whether or not the
        // gather ran.
        if (scheme) LocalFree(scheme);
    } else {
        UINT index = 0xFFFFFFFFu;
        // A failed query passes the sentinel index, which KivoGatherXp refuses.
        if (!GetActivePwrScheme(&index)) index = 0xFFFFFFFFu;
        gathered = KivoGatherXp(index, &settings);
    }
    // A level is stored only when the settings were gathered; a failed registry write is not
    // reflected in the result.
    if (gathered) {
        DWORD level = KivoScoreLevel(&settings);
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, g_szPowerSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                            nullptr, &key, nullptr) == 0) {
            RegSetValueExW(key, u"ActiveSchemeKivoLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                           sizeof(level));
            RegCloseKey(key);
        }
    }
    // The mutex is released on every path after it was acquired, including when nothing was
    // gathered.
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return gathered;
}
