// Background machinery: the scheme watchers (recompute-and-store after every change of the plan store
// or the power-mode tool's settings), the level notifier on the tool's PowerSettings key, and the
// hidden notification window that turns monitor plug, resume and logon events into monitor-update
// requests. Everything waits on the registry's change notifications or the window's messages; no
// thread polls.
#include <pthread.h>

#include <cstring>
#include <mutex>

#include "KivoLevelInternal.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/errors.h"
#include "kivo/platform/monitor.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/session.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

HANDLE KivoCreateUpdateMutex() { return CreateMutexW(nullptr, FALSE, g_szUpdateMutexName); }

namespace {

const DWORD kJoinStepMs = 500;
const DWORD kJoinSteps = 11;
const DWORD kCloseWaitMs = 5000;
const UINT_PTR kMonitorTimer = 20111;
const WCHAR* const kClassName = u"KivoLevelClass";
const WCHAR* const kWindowTitle = u"KivoLevelTitle";

enum class Action { Recompute, RecomputeInConsole, NotifyLevel };

// One registry watcher: a thread with its own key and manual-reset event. The lock orders the
// finaliser against the thread: once `running` is cleared under it, the thread arms no new
// notification, and the key it would wait on is closed (which completes a pending one).
struct Watcher {
    HKEY root;
    const WCHAR* path;
    BOOL subtree;
    Action action;
    std::atomic<bool>* running;
    std::mutex lock;
    HKEY key = nullptr;
    HANDLE event = nullptr;
    HANDLE thread = nullptr;
    HANDLE armed = nullptr;   // set once the first notification is armed (or the thread gave up)
};

std::atomic<bool> g_bWatchRunning{false};    // the four scheme watchers
std::atomic<bool> g_bNotifierRunning{false}; // the level notifier

Watcher g_SchemeStore{HKEY_LOCAL_MACHINE, u"SYSTEM\\ControlSet001\\Control\\Power\\User\\PowerSchemes", TRUE,
                      Action::Recompute, &g_bWatchRunning, {}};
Watcher g_SiblingSettings{HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings", TRUE, Action::Recompute,
                          &g_bWatchRunning, {}};
Watcher g_UserSchemes{HKEY_CURRENT_USER, u"Control Panel\\PowerCfg", TRUE, Action::RecomputeInConsole,
                      &g_bWatchRunning, {}};
Watcher g_MachineSchemes{HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Controls Folder\\PowerCfg",
                         TRUE, Action::RecomputeInConsole, &g_bWatchRunning, {}};
Watcher g_LevelNotifier{HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings", FALSE, Action::NotifyLevel,
                        &g_bNotifierRunning, {}};

HANDLE g_hUpdateMutex = nullptr;   // "Global\KivoUpdateMutex", held open while the watchers run
HANDLE g_hSection = nullptr;       // "Global\MAP_TEST", service side
HANDLE g_hWindowThread = nullptr;
HWND g_hWnd = nullptr;
HDEVNOTIFY g_hDevNotify = nullptr;  // window thread only

BOOL InActiveConsoleSession() {
    DWORD session = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == WTSGetActiveConsoleSessionId();
}

DWORD StoredLevel() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_szPowerSettingsKey, 0, KEY_READ, &key) != 0) return KIVOLEVEL_UNKNOWN;
    DWORD level = 0, size = sizeof(level), type = 0;
    LONG rc = RegQueryValueExW(key, u"ActiveSchemeKivoLevel", nullptr, &type, reinterpret_cast<BYTE*>(&level), &size);
    RegCloseKey(key);
    return rc == 0 && type == REG_DWORD && size == sizeof(level) ? level : KIVOLEVEL_UNKNOWN;
}

DWORD WatcherThread(void* param) {
    Watcher* w = static_cast<Watcher*>(param);
    pthread_setname_np(pthread_self(), "KivoLevelWatch");
    DWORD lastLevel = KIVOLEVEL_UNKNOWN;   // the notifier's remembered level
    HANDLE armed = w->armed;
    struct Signal {
        HANDLE h;
        ~Signal() { SetEvent(h); }
    } signalArmedOnExit{armed};
    {
        std::lock_guard<std::mutex> lock(w->lock);
        if (!w->running->load()) return 0;
        LONG rc = RegOpenKeyExW(w->root, w->path, 0, KEY_NOTIFY, &w->key);
        if (rc == ERROR_FILE_NOT_FOUND && w->root == HKEY_LOCAL_MACHINE &&
            std::u16string_view(w->path) == std::u16string_view(g_szPowerSettingsKey)) {
            // The library's own key exists only once a level was stored (the first one on a new machine
            // comes later than this): made here, where the service may, so that the first level is seen.
            rc = RegCreateKeyExW(w->root, w->path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_NOTIFY, nullptr, &w->key,
                                 nullptr);
        }
        if (rc != 0) {
            w->key = nullptr;
            return DWORD(rc);
        }
        w->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!w->event) {
            DWORD error = GetLastError();
            RegCloseKey(w->key);
            w->key = nullptr;
            return error;
        }
    }
    // One-shot notification: armed again for each change.
    auto arm = [w]() -> bool {
        std::lock_guard<std::mutex> lock(w->lock);
        if (!w->running->load() || !w->key) return false;
        ResetEvent(w->event);
        return RegNotifyChangeKeyValue(w->key, w->subtree, REG_NOTIFY_CHANGE_LAST_SET, w->event, TRUE) == 0;
    };
    bool armedAhead = false;
    for (;;) {
        if (!armedAhead && !arm()) break;
        armedAhead = false;
        SetEvent(armed);
        if (WaitForSingleObject(w->event, INFINITE) == WAIT_FAILED) break;
        if (!w->running->load()) break;
        // The notifier only reads, so it watches for the next change before it looks at this one: a change
        // made while it reads and calls back is then told as one more change instead of being missed. The
        // recomputing watchers write the level below the keys they watch, so they arm again only afterwards.
        if (w->action == Action::NotifyLevel) {
            if (!arm()) break;
            armedAhead = true;
        }
        switch (w->action) {
        case Action::Recompute:
            // The tool's settings on systems before 6.0 belong to the console user only.
            if (w == &g_SiblingSettings && !KivoIsVistaOrLater() && !InActiveConsoleSession()) break;
            KivoRecomputeAndStore();
            break;
        case Action::RecomputeInConsole:
            if (InActiveConsoleSession()) KivoRecomputeAndStore();
            break;
        case Action::NotifyLevel: {
            if (!KivoHasCallback()) break;
            DWORD level = StoredLevel();
            if (level == KIVOLEVEL_UNKNOWN || level == lastLevel) {
                KivoNotify(KIVOLEVEL_MONITOR_CHANGE);
            } else {
                lastLevel = level;
                KivoNotify(KIVOLEVEL_LEVEL_CHANGE);
            }
            break;
        }
        }
    }
    std::lock_guard<std::mutex> lock(w->lock);
    CloseHandle(w->event);
    w->event = nullptr;
    if (w->key) {
        RegCloseKey(w->key);
        w->key = nullptr;
    }
    return 0;
}

// A change made after the start returns is seen: the start waits (bounded) until the thread has
// armed its first notification.
BOOL StartWatcher(Watcher* w) {
    if (w->armed) CloseHandle(w->armed);
    w->armed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!w->armed) return FALSE;
    w->thread = CreateThread(nullptr, 0, &WatcherThread, w, 0, nullptr);
    if (w->thread) WaitForSingleObject(w->armed, kCloseWaitMs);
    return w->thread != nullptr;
}

// Clears the flag, closes the key (waking the thread), and waits for it 11 x 500 ms at most. A thread
// still running then is left to finish on its own; its handle is closed either way.
void StopWatcher(Watcher* w) {
    if (!w->thread) return;
    {
        std::lock_guard<std::mutex> lock(w->lock);
        w->running->store(false);
        if (w->key) {
            RegCloseKey(w->key);
            w->key = nullptr;
        }
        if (w->event) SetEvent(w->event);
    }
    for (DWORD i = 0; i < kJoinSteps; ++i)
        if (WaitForSingleObject(w->thread, kJoinStepMs) != WAIT_TIMEOUT) break;
    CloseHandle(w->thread);
    w->thread = nullptr;
}

// ---------------------------------------------------------------- the notification window

// The sibling-running flag reads as 0 only when the section is there and holds 0.
BOOL SiblingFlagIsZero() {
    ULONGLONG flag = 1;
    return KivoReadSiblingFlag(&flag) && flag == 0;
}

void UpdateSiblingFlag() {
    WTS_PROCESS_INFOW* processes = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) return;
    DWORD console = WTSGetActiveConsoleSessionId();
    ULONGLONG running = 0;
    for (DWORD i = 0; i < count; ++i)
        if (processes[i].SessionId == console && processes[i].pProcessName &&
            kivo::platform::U16CompareNoCase(processes[i].pProcessName, u"Rapton.exe") == 0)
            running = 1;
    WTSFreeMemory(processes);
    KivoWriteSiblingFlag(running);
}

void RequestMonitorUpdate() {
    Sleep(g_dwSleepTime);
    if (SiblingFlagIsZero()) KivoNotify(KIVOLEVEL_REQUEST_MONITORUPDATE);
}

void SessionRefresh() {
    UpdateSiblingFlag();
    if (KivoIsVistaOrLater()) KivoRecomputeAndStore();
    if (g_dwSupportMonitorState == 1) RequestMonitorUpdate();
}

BOOL IsMonitorInterfaceEvent(WPARAM event, LPARAM data) {
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return FALSE;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    return header && header->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
           std::memcmp(&header->dbcc_classguid, &GUID_DEVINTERFACE_MONITOR, sizeof(GUID)) == 0;
}

LRESULT OnCreate(HWND hwnd) {
    WTSRegisterSessionNotification(hwnd, NOTIFY_FOR_ALL_SESSIONS);
    UpdateSiblingFlag();
    KivoReloadSupportedMonitorSettings();
    if (g_dwSupportMonitorState == 1 && KivoIsVistaOrLater()) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter;
        std::memset(&filter, 0, sizeof(filter));
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_MONITOR;
        g_hDevNotify = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    return 0;
}

LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE:
        return OnCreate(hwnd);
    case WM_DEVICECHANGE:
        // Setting the timer again restarts it: a burst of plug events gives one request.
        if (SiblingFlagIsZero() && IsMonitorInterfaceEvent(wParam, lParam))
            SetTimer(hwnd, kMonitorTimer, g_dwDevChgTime, nullptr);
        return TRUE;
    case WM_TIMER:
        if (wParam != kMonitorTimer) break;
        KillTimer(hwnd, kMonitorTimer);
        if (SiblingFlagIsZero()) RequestMonitorUpdate();
        return 0;
    case WM_POWERBROADCAST:
        if (wParam != PBT_APMRESUMECRITICAL && wParam != PBT_APMRESUMESUSPEND) return FALSE;
        if (SiblingFlagIsZero()) RequestMonitorUpdate();
        return TRUE;
    case WM_WTSSESSION_CHANGE: {
        BOOL refresh = wParam == WTS_SESSION_LOGON;
        if (wParam == WTS_CONSOLE_CONNECT) {
            LPWSTR state = nullptr;
            DWORD bytes = 0;
            if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, DWORD(lParam), WTSConnectState, &state, &bytes)) {
                DWORD value = WTSDown;
                if (bytes >= sizeof(DWORD)) std::memcpy(&value, state, sizeof(value));
                refresh = value == WTSActive;
                WTSFreeMemory(state);
            }
        }
        if (refresh) SessionRefresh();
        return 0;
    }
    case WM_CLOSE:
        if (g_hDevNotify) {
            UnregisterDeviceNotification(g_hDevNotify);
            g_hDevNotify = nullptr;
        }
        WTSUnRegisterSessionNotification(hwnd);
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_ENDSESSION:
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Set once the window exists (or could not be made), so that the start can report it and a finalise
// right after the start finds the window to close.
struct WindowStart {
    HANDLE ready;
    std::atomic<HWND> hwnd{nullptr};
};

DWORD WindowThread(void* param) {
    WindowStart* start = static_cast<WindowStart*>(param);
    pthread_setname_np(pthread_self(), "KivoLevelWindow");
    WNDCLASSEXW cls;
    std::memset(&cls, 0, sizeof(cls));
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = &WindowProc;
    cls.lpszClassName = kClassName;
    if (!RegisterClassExW(&cls)) {
        SetEvent(start->ready);
        return 1;
    }
    HWND hwnd = CreateWindowExW(0, kClassName, kWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    start->hwnd = hwnd;
    SetEvent(start->ready);
    if (!hwnd) {
        UnregisterClassW(kClassName, nullptr);
        return 1;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    UnregisterClassW(kClassName, nullptr);
    return 0;
}

}  // namespace

extern "C" {

KIVOAPI BOOL KivoApiInitializeWatchActiveScheme(void) {
    KivoApiFinalizeWatchActiveScheme();
    if (KivoIsVistaOrLater() && !KivoLoadPowerEntryPoints(KivoPowerHolder::Watch)) return FALSE;
    if (!KivoLoadBrightnessTable()) {
        KivoUnloadPowerEntryPoints(KivoPowerHolder::Watch);
        return FALSE;
    }
    KivoEvaluateProcessorRule();
    g_hUpdateMutex = KivoCreateUpdateMutex();
    if (!g_hUpdateMutex) {
        KivoFreeBrightnessTable();
        KivoUnloadPowerEntryPoints(KivoPowerHolder::Watch);
        return FALSE;
    }
    KivoRecomputeAndStore();
    g_bWatchRunning = true;
    Watcher* const vista[] = {&g_SchemeStore, &g_SiblingSettings};
    Watcher* const older[] = {&g_UserSchemes, &g_MachineSchemes, &g_SiblingSettings};
    BOOL started = TRUE;
    if (KivoIsVistaOrLater()) {
        for (Watcher* w : vista) started = started && StartWatcher(w);
    } else {
        for (Watcher* w : older) started = started && StartWatcher(w);
    }
    if (!started) {
        KivoApiFinalizeWatchActiveScheme();
        return FALSE;
    }
    return TRUE;
}

KIVOAPI BOOL KivoApiFinalizeWatchActiveScheme(void) {
    for (Watcher* w : {&g_SchemeStore, &g_SiblingSettings, &g_UserSchemes, &g_MachineSchemes}) StopWatcher(w);
    g_bWatchRunning = false;
    if (g_hUpdateMutex) {
        CloseHandle(g_hUpdateMutex);
        g_hUpdateMutex = nullptr;
    }
    KivoFreeBrightnessTable();
    KivoUnloadPowerEntryPoints(KivoPowerHolder::Watch);
    return TRUE;
}

KIVOAPI BOOL KivoApiInitializeSrv(void) {
    KivoApiFinalizeSrv();
    if (KivoIsVistaOrLater() && !KivoLoadPowerEntryPoints(KivoPowerHolder::Service)) return FALSE;
    g_hSection = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ULONGLONG), g_szSectionName);
    if (!g_hSection) {
        KivoUnloadPowerEntryPoints(KivoPowerHolder::Service);
        return FALSE;
    }
    WindowStart start;
    start.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hWindowThread = start.ready ? CreateThread(nullptr, 0, &WindowThread, &start, 0, nullptr) : nullptr;
    if (!g_hWindowThread) {
        if (start.ready) CloseHandle(start.ready);
        KivoApiFinalizeSrv();
        return FALSE;
    }
    // The window's creation (session, sibling and device registrations) is waited for, so that the
    // events that follow a successful start reach it.
    WaitForSingleObject(start.ready, INFINITE);
    CloseHandle(start.ready);
    g_hWnd = start.hwnd;
    g_bNotifierRunning = true;
    if (!StartWatcher(&g_LevelNotifier)) {
        KivoApiFinalizeSrv();
        return FALSE;
    }
    return TRUE;
}

KIVOAPI BOOL KivoApiFinalizeSrv(void) {
    if (g_hWindowThread) {
        // The window is the one this process made under the class and title; another process's
        // window of the same name is not ours to close.
        HWND hwnd = FindWindowW(kClassName, kWindowTitle);
        DWORD owner = 0;
        if (!hwnd || (GetWindowThreadProcessId(hwnd, &owner), owner != GetCurrentProcessId())) hwnd = g_hWnd;
        if (hwnd) PostMessageW(hwnd, WM_CLOSE, 0, 0);
        WaitForSingleObject(g_hWindowThread, kCloseWaitMs);
        CloseHandle(g_hWindowThread);
        g_hWindowThread = nullptr;
        g_hWnd = nullptr;
    }
    StopWatcher(&g_LevelNotifier);
    g_bNotifierRunning = false;
    if (g_hSection) {
        CloseHandle(g_hSection);
        g_hSection = nullptr;
    }
    KivoUnloadPowerEntryPoints(KivoPowerHolder::Service);
    return TRUE;
}

}  // extern "C"
