// Windows: message targets that other processes find by class name and title, and the window
// procedure dispatch on top of the thread message queues of sync.h.
//
// A window belongs to the thread that created it (and is withdrawn when that thread ends without
// destroying it); messages posted to it (from this or another
// process) arrive in that thread's queue with msg.hwnd set and reach the window procedure through
// DispatchMessageW. Timers on a window (SetTimer with a window handle, sync.h) arrive the same way.
// A window is registered in the runtime folder (R/run/kivo/win) under its class name and title so
// that FindWindowW works across processes. Rules:
//  - a window of a process that has died is never found;
//  - a caller inside a login session finds only windows of its own session, a caller outside any
//    session (a root service, package scripts) finds all;
//  - a window takes posted messages only from its owner's user or root (others: FALSE, last error 5).
// Only posted messages cross processes; SendMessageW works within the process (on the owner thread it
// calls the procedure directly, from another thread it posts and waits for the result).
//
// A window handle names one window on the whole machine: the same value in every process (it carries
// the owner's process id), never reused while that process lives, and never equal to a kernel-object
// handle. Messages from other processes travel over one Unix socket per process (R/run/kivo/win/p<pid>)
// to a delivery thread of the layer that checks the sender's credentials (SO_PEERCRED) and appends
// them to the owner thread's queue; lParam/wParam are carried as numbers (pointers mean nothing there).
#pragma once

#include <cstddef>

#include "kivo/platform/sync.h"
#include "kivo/platform/types.h"

typedef HANDLE HWND;
typedef HANDLE HINSTANCE;
typedef LPARAM LRESULT;
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

#define WM_CREATE 0x0001u
#define WM_QUERYENDSESSION 0x0011u
#define WM_ENDSESSION 0x0016u
#define WM_SHOWWINDOW 0x0018u
#define WM_POWERBROADCAST 0x0218u
#define WM_DEVICECHANGE 0x0219u
#define WM_WTSSESSION_CHANGE 0x02B1u

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_RESTORE 9

typedef struct tagWNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HANDLE hIcon;
    HANDLE hCursor;
    HANDLE hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HANDLE hIconSm;
} WNDCLASSEXW;

// What WM_CREATE carries in lParam; lpCreateParams is the last argument of CreateWindowExW.
typedef struct tagCREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HANDLE hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW;

// Registers a class in this process. Non-zero atom, or 0 (183 when the class exists, 87 bad arguments).
WORD RegisterClassExW(const WNDCLASSEXW* cls);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);

// Creates a window of a registered class owned by the calling thread (creating its message queue)
// and makes it findable. WM_CREATE (lParam: a CREATESTRUCTW) is sent before it returns (a procedure returning -1 fails the
// creation). Styles, position and parent are kept but mean nothing here. Null on failure.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HANDLE menu, HINSTANCE instance, void* param);
// Owner thread only: sends WM_DESTROY, withdraws the registration, drops its timers and queued
// messages. FALSE (5) from another thread, (6) for an unknown window.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the procedure of msg->hwnd (when it is a window of this thread); WM_TIMER with a TIMERPROC in
// lParam calls the proc instead. Returns what the procedure returned.
LRESULT DispatchMessageW(const MSG* msg);
BOOL TranslateMessage(const MSG* msg);   // no-op, TRUE
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Finds a window by class name and/or title (null = any), in this process or another, under the
// visibility rules above. A handle of another process's window is usable with PostMessageW,
// ShowWindow, SetForegroundWindow, IsWindow and GetWindowThreadProcessId only.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
// Posts to the owner thread's queue (any process). FALSE with 1400 for a window that is gone, 5 when
// the caller may not post to it.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);

// Show state and foreground requests. For a window of another process these are posted to its owner
// as WM_SHOWWINDOW-style requests that a GUI toolkit on the owner thread carries out (see
// kivo::platform::SetWindowShowHandler); without a handler the state is only recorded.
BOOL ShowWindow(HWND hwnd, int cmdShow);
BOOL SetForegroundWindow(HWND hwnd);
BOOL IsIconic(HWND hwnd);

#ifdef __cplusplus
#include <functional>

namespace kivo::platform {

// A show or foreground request for a window of this process (ShowWindow / SetForegroundWindow called
// here or in another process). cmdShow is the SW_* value, or -1 for a foreground request.
struct WindowShowRequest {
    HWND hwnd;
    int cmdShow;
};
// Installs the hook a GUI toolkit uses to carry out show and foreground requests (null removes it).
// The layer records the show state (IsIconic) first, then calls the hook: for requests from this
// process on the calling thread, for requests from other processes on the layer's delivery thread
// (the toolkit queues the work to its own thread). Without a hook the owner thread receives
// WM_SHOWWINDOW (wParam TRUE unless SW_HIDE, lParam the SW_* value or -1) in its queue.
void SetWindowShowHandler(std::function<void(const WindowShowRequest&)> handler);

// Routes the signals that end a login session (SIGTERM, SIGHUP) to the windows of this process as
// WM_ENDSESSION with wParam TRUE (lParam 0), posted to each window's owner thread. Call it once, on the
// main thread before any other thread is started: the signals are blocked in every thread and read
// from a signalfd by the delivery thread (nothing runs in a signal handler). While the process has no
// window the signal takes its default action (the process ends). False when it cannot be set up.
bool RouteSessionEndSignals();

// Removes what processes that no longer exist left in the machine's window folder (R/run/kivo/win):
// their message sockets "p<pid>", window entries "w<pid>-<n>" and half-written entries. A process that
// still runs keeps everything. Returns how many were removed. The service calls it when it starts and
// when it stops.
size_t RemoveStaleWindowObjects();

}  // namespace kivo::platform
#endif
