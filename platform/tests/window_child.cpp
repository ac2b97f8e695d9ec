// Helper program for the window tests, run under the test's machine root.
//
//   window_child window CLASS TITLE [notify] [signals]
//       Creates a window and runs its message loop. Prints "READY <hwnd>" once findable, then one line
//       per message the procedure gets ("MSG <hex message> <wParam> <lParam>"; device changes as
//       "DEVICE <hex event> monitor|other"). WM_CLOSE and
//       WM_ENDSESSION with TRUE destroy the window; the program then prints "GOODBYE" and exits 0.
//       notify: registers for session and monitor notifications. signals: routes SIGTERM/SIGHUP.
//   window_child post CLASS MESSAGE
//       Finds the window by class and posts the message: exit 0 when posted, 2 not found, 3 refused
//       (the error is printed as "ERROR <code>").
//   window_child find CLASS
//       Exit 0 when found, 2 when not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivo/platform/monitor.h"
#include "kivo/platform/session.h"
#include "kivo/platform/text.h"
#include "kivo/platform/window.h"

namespace {

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_CREATE && msg != WM_DESTROY && msg != WM_DEVICECHANGE) {
        std::printf("MSG %x %lu %ld\n", msg, static_cast<unsigned long>(wParam), static_cast<long>(lParam));
        std::fflush(stdout);
    }
    switch (msg) {
        case WM_DESTROY: PostQuitMessage(0); return 0;
        case WM_ENDSESSION:
            if (wParam) DestroyWindow(hwnd);
            return 0;
        case WM_DEVICECHANGE: {
            auto* b = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
            bool monitor = b && b->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
                           std::memcmp(&b->dbcc_classguid, &GUID_DEVINTERFACE_MONITOR, sizeof(GUID)) == 0;
            std::printf("DEVICE %x %s\n", unsigned(wParam), monitor ? "monitor" : "other");
            std::fflush(stdout);
            return TRUE;
        }
        default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

int RunWindow(const std::string& cls, const std::string& title, bool notify, bool signals) {
    if (signals && !kivo::platform::RouteSessionEndSignals()) return 4;
    std::u16string wcls = kivo::platform::ToUtf16(cls), wtitle = kivo::platform::ToUtf16(title);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = wcls.c_str();
    if (!RegisterClassExW(&wc)) return 5;
    HWND hwnd = CreateWindowExW(0, wcls.c_str(), wtitle.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!hwnd) {
        std::printf("CREATE FAILED %u\n", GetLastError());
        return 6;
    }
    if (notify) {
        WTSRegisterSessionNotification(hwnd, NOTIFY_FOR_ALL_SESSIONS);
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_MONITOR;
        if (!RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE)) return 7;
    }
    std::printf("READY %llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    std::printf("GOODBYE\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    std::string mode = argv[1];
    if (mode == "window" && argc >= 4) {
        bool notify = false, signals = false;
        for (int i = 4; i < argc; ++i) {
            notify = notify || std::strcmp(argv[i], "notify") == 0;
            signals = signals || std::strcmp(argv[i], "signals") == 0;
        }
        return RunWindow(argv[2], argv[3], notify, signals);
    }
    std::u16string cls = kivo::platform::ToUtf16(argv[2]);
    HWND hwnd = FindWindowW(cls.c_str(), nullptr);
    if (!hwnd) return 2;
    if (mode == "find") return 0;
    if (mode == "post" && argc >= 4) {
        if (PostMessageW(hwnd, UINT(std::strtoul(argv[3], nullptr, 0)), 0, 0)) return 0;
        std::printf("ERROR %u\n", GetLastError());
        return 3;
    }
    return 64;
}
