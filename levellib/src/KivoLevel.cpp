// The library's exports and lifecycle: version flag, power entry points, callback, the stored level
// and the monitor entries read back. The watchers and the notification window are in KivoWatch.cpp,
// the monitor collection in KivoMonitor.cpp.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "KivoLevelInternal.h"
#include "kivo/platform/osversion.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/sync.h"

std::atomic<PFN_POWER_GET_ACTIVE_SCHEME> g_pfnPowerGetActiveScheme{nullptr};
std::atomic<PFN_POWER_READ_VALUE_INDEX> g_pfnPowerReadACValueIndex{nullptr};
std::atomic<PFN_POWER_READ_VALUE_INDEX> g_pfnPowerReadDCValueIndex{nullptr};

namespace {

// The callback is registered on one thread and called on the watcher and window threads; the pair
// is taken under the lock and called outside it, so two callbacks may overlap.
std::mutex g_CallbackLock;
KivoLevelNotifyProc g_pfnCallback = nullptr;
void* g_pCallbackContext = nullptr;
KIVO_MONITOR_INFO g_MonitorInfo;    // the last entries read back from the registry


void ReadMonitorEntry(HKEY key, const WCHAR* nameValue, const WCHAR* levelValue, KIVO_MONITOR_ENTRY* entry) {
    WCHAR name[KIVO_MONITOR_NAME_LEN] = {};
    DWORD size = sizeof(name), type = 0;
    std::memset(entry->szMonitorName, 0, sizeof(entry->szMonitorName));
    if (RegQueryValueExW(key, nameValue, nullptr, &type, reinterpret_cast<BYTE*>(name), &size) == 0)
        std::memcpy(entry->szMonitorName, name, std::min<DWORD>(size, sizeof(name) - sizeof(WCHAR)));
    DWORD level = 0;
    size = sizeof(level);
    entry->dwBLevel = RegQueryValueExW(key, levelValue, nullptr, &type, reinterpret_cast<BYTE*>(&level), &size) == 0 &&
                              size == sizeof(level)
                          ? level
                          : KIVOLEVEL_BLEVEL_UNKNOWN;
}

}  // namespace

void KivoNotify(DWORD code) {
    KivoLevelNotifyProc callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_CallbackLock);
        callback = g_pfnCallback;
        context = g_pCallbackContext;
    }
    if (callback) callback(code, context);
}

BOOL KivoHasCallback() {
    std::lock_guard<std::mutex> lock(g_CallbackLock);
    return g_pfnCallback != nullptr;
}

// The platform answers every version check the same way for the life of a process, but a machine
// root chosen by the loading program is only in place once it calls in, so the flag is taken then.
BOOL KivoIsVistaOrLater() {
    static std::once_flag once;
    static BOOL vista = FALSE;
    std::call_once(once, [] {
        OSVERSIONINFOEXW info = {};
        info.dwOSVersionInfoSize = sizeof(info);
        info.dwMajorVersion = 6;
        info.dwMinorVersion = 0;
        ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
        mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
        vista = VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION, mask);
    });
    return vista;
}

namespace {

std::mutex g_PowerHoldersLock;
bool g_bPowerHeldByService = false;
bool g_bPowerHeldByWatch = false;
int g_nPowerHeldByUpdates = 0;

// Called with the holders' lock held.
void PublishPowerEntryPoints() {
    bool held = g_bPowerHeldByService || g_bPowerHeldByWatch || g_nPowerHeldByUpdates > 0;
    g_pfnPowerGetActiveScheme = held ? &PowerGetActiveScheme : nullptr;
    g_pfnPowerReadACValueIndex = held ? &PowerReadACValueIndex : nullptr;
    g_pfnPowerReadDCValueIndex = held ? &PowerReadDCValueIndex : nullptr;
}

}  // namespace

// The platform layer is linked in, so the three entry points always resolve.
BOOL KivoLoadPowerEntryPoints(KivoPowerHolder holder) {
    std::lock_guard<std::mutex> lock(g_PowerHoldersLock);
    switch (holder) {
    case KivoPowerHolder::Service: g_bPowerHeldByService = true; break;
    case KivoPowerHolder::Watch: g_bPowerHeldByWatch = true; break;
    case KivoPowerHolder::Update: ++g_nPowerHeldByUpdates; break;
    }
    PublishPowerEntryPoints();
    return TRUE;
}

void KivoUnloadPowerEntryPoints(KivoPowerHolder holder) {
    std::lock_guard<std::mutex> lock(g_PowerHoldersLock);
    switch (holder) {
    case KivoPowerHolder::Service: g_bPowerHeldByService = false; break;
    case KivoPowerHolder::Watch: g_bPowerHeldByWatch = false; break;
    case KivoPowerHolder::Update: g_nPowerHeldByUpdates = std::max(0, g_nPowerHeldByUpdates - 1); break;
    }
    PublishPowerEntryPoints();
}

KivoPowerEntryPoints KivoCurrentPowerEntryPoints() {
    return {g_pfnPowerGetActiveScheme.load(), g_pfnPowerReadACValueIndex.load(), g_pfnPowerReadDCValueIndex.load()};
}

extern "C" {

KIVOAPI BOOL KivoApiRegisterCallback(KivoLevelNotifyProc callback, void* context) {
    std::lock_guard<std::mutex> lock(g_CallbackLock);
    g_pfnCallback = callback;
    g_pCallbackContext = context;
    return callback != nullptr;
}

KIVOAPI BOOL KivoApiUnregisterCallback(void) {
    std::lock_guard<std::mutex> lock(g_CallbackLock);
    g_pfnCallback = nullptr;
    g_pCallbackContext = nullptr;
    return TRUE;
}

KIVOAPI DWORD KivoApiGetActiveKivoLevel(void) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_szPowerSettingsKey, 0, KEY_READ, &key) == 0) {
        DWORD level = 0, size = sizeof(level), type = 0;
        LONG rc = RegQueryValueExW(key, u"ActiveSchemeKivoLevel", nullptr, &type, reinterpret_cast<BYTE*>(&level), &size);
        RegCloseKey(key);
        if (rc == 0 && type == REG_DWORD && size == sizeof(level)) return level;
    }
    if (!KivoIsVistaOrLater()) return KIVOLEVEL_NOT_SUPPORTED;

    // The per-scheme indicator the power-mode tool keeps. The platform's entry points are linked in,
    // so they are always there even when no initialising export has loaded them.
    PFN_POWER_GET_ACTIVE_SCHEME getActive = g_pfnPowerGetActiveScheme.load();
    if (!getActive) getActive = &PowerGetActiveScheme;
    GUID* scheme = nullptr;
    if (getActive(nullptr, &scheme) != 0 || !scheme) return KIVOLEVEL_UNKNOWN;
    std::u16string path = std::u16string(g_szPowerSettingsKey) + u"\\" + kivo::platform::GuidToString(*scheme);
    LocalFree(scheme);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) return KIVOLEVEL_UNKNOWN;
    DWORD indicator = 0, size = sizeof(indicator);
    LONG rc = RegQueryValueExW(key, u"Indicator", nullptr, nullptr, reinterpret_cast<BYTE*>(&indicator), &size);
    RegCloseKey(key);
    if (rc != 0) return KIVOLEVEL_UNKNOWN;
    if (size == 0) return KIVOLEVEL_NOT_SET;
    if (size == sizeof(indicator)) return indicator & 0xFFFF;
    return KIVOLEVEL_UNKNOWN;
}

KIVOAPI BOOL KivoApiUpdateActiveKivoLevel(void) {
    BOOL loadedPower = FALSE, loadedTable = FALSE;
    if (KivoIsVistaOrLater()) {
        if (!KivoLoadPowerEntryPoints(KivoPowerHolder::Update)) return FALSE;
        loadedPower = TRUE;
    }
    auto unload = [&] {
        if (loadedTable) KivoFreeBrightnessTable();
        if (loadedPower) KivoUnloadPowerEntryPoints(KivoPowerHolder::Update);
    };
    if (!g_bBrightTableLoaded) {
        if (!KivoLoadBrightnessTable()) {
            unload();
            return FALSE;
        }
        loadedTable = TRUE;
    }
    KivoEvaluateProcessorRule();
    HANDLE mutex = KivoCreateUpdateMutex();
    if (!mutex) {
        unload();
        return FALSE;
    }
    BOOL result = KivoRecomputeAndStore();
    CloseHandle(mutex);
    unload();
    return result;
}

KIVOAPI WORD KivoApiGetKivoLevel(const KIVO_SCHEME_SETTINGS* settings) {
    if (!settings) return WORD(KIVOLEVEL_UNKNOWN);
    KIVO_SCHEME_SETTINGS copy;
    std::memcpy(&copy, settings, sizeof(copy));
    WORD processor = KivoScoreProcessorLevel(&copy);
    WORD level = KivoScoreLevel(&copy);
    if (processor == KIVOLEVEL_UNKNOWN || level == KIVOLEVEL_UNKNOWN) return WORD(KIVOLEVEL_UNKNOWN);
    return WORD((processor % 256) * 256 + level % 256);
}

KIVOAPI DWORD KivoApiGetCurrentMonitorInfo(KIVO_MONITOR_INFO* info) {
    if (g_dwSupportMonitorState == KIVOLEVEL_NO_SUPPORTED_MONITOR) return KIVOLEVEL_NO_SUPPORTED_MONITOR;
    if (!info) return KIVOLEVEL_UNKNOWN;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_szPowerSettingsKey, 0, KEY_READ, &key) == 0) {
        ReadMonitorEntry(key, u"MonitorName1", u"MonitorBLevel1", &g_MonitorInfo.Monitor[0]);
        ReadMonitorEntry(key, u"MonitorName2", u"MonitorBLevel2", &g_MonitorInfo.Monitor[1]);
        RegCloseKey(key);
    }
    std::memcpy(info, &g_MonitorInfo, sizeof(*info));
    return 0;
}

KIVOAPI BOOL KivoApiInitializeApp(void) {
    BOOL exists = KivoWriteSiblingFlag(1);
    KivoApiUpdateActiveKivoLevel();
    return exists;
}

KIVOAPI BOOL KivoApiFinalizeApp(void) { return KivoWriteSiblingFlag(0); }

}  // extern "C"
