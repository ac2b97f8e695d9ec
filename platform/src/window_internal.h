// Private parts of the window layer shared by window.cpp (windows of this process), window_remote.cpp
// (runtime entries, delivery across processes) and the notification sources (sessions, devices, power).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kivo/platform/window.h"

namespace kivo::platform::win {

// ---- Handles ----
// bit 63 set, the owner's pid in bits 28..59, a per-process sequence number in bits 0..27 (never 0).
HWND MakeHwnd(uint32_t pid, uint32_t seq);
bool DecodeHwnd(HWND hwnd, uint32_t* pid, uint32_t* seq);

// ---- Windows of this process (window.cpp) ----
// What a delivery needs to know about one window of this process.
struct LocalInfo {
    DWORD tid = 0;
    bool sessionNotify = false;   // WTSRegisterSessionNotification
    bool deviceNotify = false;    // RegisterDeviceNotificationW (monitor interface class)
};
bool LookupLocal(HWND hwnd, LocalInfo* info);
std::vector<HWND> LocalWindows();
// Records a show request and hands it to the installed hook (or posts WM_SHOWWINDOW).
// False (1400) for a window that is not this process's.
bool ApplyShowRequest(HWND hwnd, int cmdShow, bool fromOtherProcess);
bool LocalIconic(HWND hwnd, bool* iconic);
void SetSessionNotify(HWND hwnd, bool on);
void SetDeviceNotify(HWND hwnd, bool on);

// What a machine-wide event turns into for the windows of this process.
enum class EventKind : uint32_t { Session = 1, Device = 2, Power = 3 };
struct SystemEvent {
    EventKind kind;
    WPARAM wParam;   // WTS_* event, DBT_* event, PBT_* event
    LPARAM lParam;   // the session id (Session), else 0
};
// Posts the event to every window of this process that takes it: session events to windows registered
// for session notifications, device events to windows registered for device notifications, power events
// to all. Device events carry a DEV_BROADCAST_DEVICEINTERFACE_W of the monitor class in lParam.
void DeliverSystemEvent(const SystemEvent& ev);

// ---- Runtime entries and delivery (window_remote.cpp) ----
// Writes the entry of a new window of this process (and starts the delivery thread).
bool PublishWindow(HWND hwnd, DWORD tid, const std::u16string& cls, const std::u16string& title);
void WithdrawWindow(HWND hwnd);

struct RemoteEntry {
    HWND hwnd = nullptr;
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint32_t uid = 0;       // from the entry file's owner, never from its text
    uint32_t session = 0;
    std::u16string cls, title;
};
// The live entry of a window of any process (false when it is gone or its process died).
bool ReadLiveEntry(HWND hwnd, RemoteEntry* out);
// All live entries, in creation order per process.
std::vector<RemoteEntry> LiveEntries();

// Requests carried to another process's delivery thread.
enum class RequestKind : uint32_t { Post = 1, Show = 2, Iconic = 3, Event = 4 };
// Sends one request to the process owning hwnd (or, for Event, to process pid). 0 or a Win32 code;
// *answer gets the owner's answer value (IsIconic).
DWORD SendRequest(uint32_t pid, RequestKind kind, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                  uint32_t* answer);
// Hands a machine-wide event to every process that has a window, this one included (delivered under
// each process's own rules). Processes the caller may not post to are skipped.
void BroadcastSystemEvent(const SystemEvent& ev);
// Hands a control code to every running service of the built-in manager (those that do not take it
// refuse it; nothing is reported back), as logind's events reach them.
void NotifyServices(DWORD control, DWORD eventType, const void* data, DWORD dataSize);
// Starts the delivery thread if it is not running. False when it cannot be started.
bool EnsureDeliveryThread();
// The fd the delivery thread reads session-end signals from (set once by RouteSessionEndSignals).
void SetSignalFd(int fd);

}  // namespace kivo::platform::win
