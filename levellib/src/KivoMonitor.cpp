// Supported external monitors: the list and timing settings kept by the power-mode tool, the DDC/CI
// collection of the calling session's monitors, and publishing the matched ones' display names.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KivoLevelInternal.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/errors.h"
#include "kivo/platform/monitor.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/text.h"

std::atomic<DWORD> g_dwRetryCount{0};
std::atomic<DWORD> g_dwRetryTime{0};
std::atomic<DWORD> g_dwCheckCount{0};
std::atomic<DWORD> g_dwSleepTime{0};
std::atomic<DWORD> g_dwDevChgTime{0};

namespace {

const size_t kMaxRecords = 4;
const size_t kModelMax = 63;
const DWORD kDisplayNameMax = 32;

struct KIVO_PHYSICAL_MONITOR {
    PHYSICAL_MONITOR Monitor;
    DWORD dwFlags;   // bit 0: VCP 0x10 listed; bit 1: MC_CAPS_BRIGHTNESS reported
    DWORD dwMaxBrightness;
    DWORD dwCurBrightness;
    DWORD dwMinBrightness;
    WCHAR szModel[KIVO_MONITOR_NAME_LEN];
};

KIVO_PHYSICAL_MONITOR g_Records[kMaxRecords];
DWORD g_dwRecordCount = 0;

// Every DDC/CI request goes through here: at most `attempts` calls, RetryTime apart, ending early on
// success or on an error that says retrying cannot help (the monitor is gone, or for the capability
// query, the monitor does not implement it). FALSE when no attempt was made.
template <class Call>
BOOL Retry(DWORD attempts, bool capabilityQuery, Call call) {
    BOOL result = FALSE;
    for (DWORD i = 0; i < attempts; ++i) {
        result = call();
        if (result) break;
        DWORD error = GetLastError();
        if (error == ERROR_GRAPHICS_MONITOR_NO_LONGER_EXISTS) break;
        if (capabilityQuery && error == ERROR_GRAPHICS_MCA_INTERNAL_ERROR) break;
        if (i + 1 < attempts) Sleep(g_dwRetryTime);
    }
    return result;
}

BOOL CollectDisplayMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    static_cast<std::vector<HMONITOR>*>(reinterpret_cast<void*>(data))->push_back(monitor);
    return TRUE;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

// The model the capabilities string names (the text of its first "model(...)", at most 63
// characters), or "" when there is none.
std::u16string KivoCapabilitiesModel(const std::u16string& caps) {
    size_t start = caps.find(u"model(");
    if (start == std::u16string::npos) return std::u16string();
    start += 6;
    size_t end = caps.find(u')', start);
    if (end == std::u16string::npos) end = caps.size();
    return caps.substr(start, std::min(end - start, kModelMax));
}

// Whether the first "vcp(...)" list of a capabilities string holds code 0x10. Codes are two hex
// digits; a code may be followed by a parenthesised list of its values, which is skipped.
BOOL KivoCapabilitiesHaveLuminance(const std::u16string& caps) {
    size_t p = caps.find(u"vcp(");
    if (p == std::u16string::npos) return FALSE;
    p += 4;
    const size_t n = caps.size();
    while (p + 2 <= n) {
        int hi = HexDigit(caps[p]), lo = HexDigit(caps[p + 1]);
        if (hi >= 0 && lo >= 0 && hi * 16 + lo == 0x10) return TRUE;
        p += 2;
        if (p < n && caps[p] == u'(') {
            size_t close = caps.find(u')', p);
            if (close == std::u16string::npos) return FALSE;
            p = close + 1;
        }
        if (p < n && (caps[p] == u' ' || caps[p] == u'\t' || caps[p] == u'\r' || caps[p] == u'\n')) ++p;
        if (p >= n || caps[p] == u')') break;
    }
    return FALSE;
}

namespace {

void ProcessPhysicalMonitor(const PHYSICAL_MONITOR& pm) {
    HANDLE h = pm.hPhysicalMonitor;
    DWORD length = 0;
    if (!Retry(g_dwCheckCount, false, [&] { return GetCapabilitiesStringLength(h, &length); }) || length == 0) return;
    Sleep(g_dwRetryTime);
    std::string bytes(length, '\0');
    if (!Retry(g_dwRetryCount, false, [&] { return CapabilitiesRequestAndCapabilitiesReply(h, bytes.data(), length); }))
        return;
    Sleep(g_dwRetryTime);
    bytes.resize(std::strlen(bytes.c_str()));
    std::u16string caps = kivo::platform::ToUtf16(bytes);
    if (caps.size() > length) caps.resize(length);

    std::u16string model = KivoCapabilitiesModel(caps);
    if (model.empty()) return;
    const std::vector<std::u16string>& names = KivoSupportedMonitorNames();
    auto match = std::find(names.begin(), names.end(), model);
    if (match == names.end()) return;
    if (!KivoCapabilitiesHaveLuminance(caps)) return;
    // A fifth matched monitor has no record: it is left out.
    if (g_dwRecordCount >= kMaxRecords) return;

    KIVO_PHYSICAL_MONITOR& rec = g_Records[g_dwRecordCount];
    std::memset(&rec, 0, sizeof(rec));
    rec.Monitor = pm;
    rec.dwFlags = 1;
    kivo::platform::U16Copy(rec.szModel, KIVO_MONITOR_NAME_LEN, *match);
    DWORD caps2 = 0, temperatures = 0;
    if (Retry(g_dwRetryCount, true, [&] { return GetMonitorCapabilities(h, &caps2, &temperatures); }) &&
        (caps2 & MC_CAPS_BRIGHTNESS))
        rec.dwFlags |= 2;
    Sleep(g_dwRetryTime);
    if (rec.dwFlags & 2) {
        Retry(g_dwRetryCount, false,
              [&] { return GetMonitorBrightness(h, &rec.dwMinBrightness, &rec.dwCurBrightness, &rec.dwMaxBrightness); });
    } else {
        rec.dwMinBrightness = 0;
        MC_VCP_CODE_TYPE type = MC_SET_PARAMETER;
        Retry(g_dwRetryCount, false, [&] {
            return GetVCPFeatureAndVCPFeatureReply(h, 0x10, &type, &rec.dwCurBrightness, &rec.dwMaxBrightness);
        });
    }
    ++g_dwRecordCount;
}

void Collect() {
    g_dwRecordCount = 0;
    std::memset(g_Records, 0, sizeof(g_Records));
    std::vector<HMONITOR> displays;
    EnumDisplayMonitors(nullptr, nullptr, &CollectDisplayMonitor, LPARAM(reinterpret_cast<void*>(&displays)));
    for (HMONITOR display : displays) {
        DWORD n = 0;
        if (!Retry(g_dwRetryCount, false, [&] { return GetNumberOfPhysicalMonitorsFromHMONITOR(display, &n); }) || n == 0)
            continue;
        std::vector<PHYSICAL_MONITOR> physical(n);
        if (!Retry(g_dwRetryCount, false, [&] { return GetPhysicalMonitorsFromHMONITOR(display, n, physical.data()); }))
            continue;
        for (const PHYSICAL_MONITOR& pm : physical) ProcessPhysicalMonitor(pm);
        // The records keep the handles for reference only; nothing talks to the monitors after the
        // brightness read, so they are released here rather than leaked until the next collection.
        DestroyPhysicalMonitors(n, physical.data());
    }
}

// The display name the power-mode tool gives a supported model ("" when it gives none).
std::u16string DisplayName(const WCHAR* model) {
    std::u16string path = std::u16string(g_szSupportMonitorKey) + u"\\" + model;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) return std::u16string();
    WCHAR text[256] = {};
    DWORD size = sizeof(text) - sizeof(WCHAR), type = 0;
    LONG rc = RegQueryValueExW(key, u"MonitorInfo", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (rc != 0 || type != REG_SZ) return std::u16string();
    return std::u16string(text, kivo::platform::U16LenMax(text, kDisplayNameMax));
}

BOOL Publish() {
    KIVO_MONITOR_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.Monitor[0].dwBLevel = info.Monitor[1].dwBLevel = KIVOLEVEL_BLEVEL_UNKNOWN;
    size_t next = 0;
    for (size_t i = 0; i < 2; ++i) {
        if (g_Records[i].szModel[0] == 0) continue;
        std::u16string name = DisplayName(g_Records[i].szModel);
        if (name.empty()) continue;
        kivo::platform::U16Copy(info.Monitor[next].szMonitorName, KIVO_MONITOR_NAME_LEN, name);
        info.Monitor[next].dwBLevel = KIVOLEVEL_BLEVEL_UNKNOWN;
        ++next;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, g_szPowerSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr) != 0)
        return FALSE;
    static const WCHAR* const kNames[2] = {u"MonitorName1", u"MonitorName2"};
    static const WCHAR* const kLevels[2] = {u"MonitorBLevel1", u"MonitorBLevel2"};
    BOOL ok = TRUE;
    for (int i = 0; i < 2; ++i) {
        ok = ok && RegSetValueExW(key, kNames[i], 0, REG_SZ, reinterpret_cast<const BYTE*>(info.Monitor[i].szMonitorName),
                                  sizeof(info.Monitor[i].szMonitorName)) == 0;
        ok = ok && RegSetValueExW(key, kLevels[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&info.Monitor[i].dwBLevel),
                                  sizeof(DWORD)) == 0;
    }
    RegCloseKey(key);
    return ok;
}

}  // namespace

void KivoReloadSupportedMonitorSettings() {
    DWORD count = KivoIsVistaOrLater() ? KivoReloadSupportedMonitorList() : 0;
    g_dwSupportMonitorState = count > 0 ? 1 : KIVOLEVEL_NO_SUPPORTED_MONITOR;
    if (g_dwSupportMonitorState != 1) return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_szRaptonKey, 0, KEY_READ, &key) != 0) return;
    struct Setting {
        const WCHAR* name;
        std::atomic<DWORD>* value;
        DWORD fallback;
    };
    const Setting settings[] = {
        {u"ExternalMonitorRetryCount", &g_dwRetryCount, 0}, {u"ExternalMonitorRetryTime", &g_dwRetryTime, 0},
        {u"ExternalMonitorCheckCount", &g_dwCheckCount, 10}, {u"ExternalMonitorSleepTime", &g_dwSleepTime, 0},
        {u"ExternalMonitorDevChgTime", &g_dwDevChgTime, 3000},
    };
    for (const Setting& s : settings) {
        DWORD value = 0, size = sizeof(value), type = 0;
        *s.value = RegQueryValueExW(key, s.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == 0 &&
                           type == REG_DWORD && size == sizeof(value)
                       ? value
                       : s.fallback;
    }
    RegCloseKey(key);
}

extern "C" KIVOAPI BOOL KivoApiUpdateMonitorInfo(void) {
    if (g_dwSupportMonitorState == KIVOLEVEL_NO_SUPPORTED_MONITOR) KivoReloadSupportedMonitorSettings();
    if (!KivoIsVistaOrLater()) return FALSE;
    Collect();
    return Publish();
}
