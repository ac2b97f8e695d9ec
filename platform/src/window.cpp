// Windows of this process: classes, creation and destruction, the window procedure dispatch,
// SendMessageW, show state, and the routing of messages to windows of other processes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "kivo/platform/clock.h"
#include "kivo/platform/monitor.h"
#include "sync_internal.h"
#include "sysfs.h"
#include "window_internal.h"

namespace kivo::platform::win {
namespace {

// Private message ids (from the range Windows hands out for registered messages, so programs never
// use them themselves): a message sent from another thread, and a show request without a hook.
constexpr UINT kSentMessage = 0xFFF0u;

// Registration of one class, keyed by its name; windows counts the class's live windows so
// UnregisterClassW can refuse while any remain, and it is raised in CreateWindowExW and lowered by
// DestroyWindow and the thread-exit guard.
struct ClassRec {
    WNDCLASSEXW cls;
    std::u16string name;
    int windows = 0;
};

// One window of this process. tid is the creating thread, the only one that DestroyWindow accepts
// and for which DispatchMessageW calls proc directly; visible and iconic are kept by
// ApplyShowRequest, and the two notify flags choose which system events DeliverSystemEvent posts
// here.
struct WindowRec {
    HWND hwnd = nullptr;
    DWORD tid = 0;
    std::u16string cls, title;
    WNDPROC proc = nullptr;
    bool visible = false;
    bool iconic = false;
    bool sessionNotify = false;
    bool deviceNotify = false;
};

// A message sent from another thread of this process, waiting for the owner thread to run it.
struct SentCall {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    // Written by the dispatching thread under m and read by the waiting sender once done is seen,
    // so both fields must change under the same lock.
    LRESULT result = 0;
    bool done = false;
    std::mutex m;
    std::condition_variable cv;
};

// All window bookkeeping behind the one mutex m. Window procedures, show hooks and queue posts are
// always reached after it is released, so a procedure may call back into these functions without
// deadlock.
struct State {
    std::mutex m;
    std::map<std::u16string, ClassRec> classes;
    std::map<HWND, WindowRec> windows;
    std::function<void(const WindowShowRequest&)> showHandler;
    // Messages sent from other threads, by the id carried in the queued message. The sender and the
    // dispatch each hold a reference, so neither depends on the other's timing.
    std::map<uint64_t, std::shared_ptr<SentCall>> sent;
    // Ids only grow from 1, so an id never matches a call whose queued message is still travelling
    // after it was forgotten.
    uint64_t nextSent = 1;
    std::atomic<uint32_t> nextSeq{1};
    // Device broadcasts handed to window procedures in lParam; kept for the last kKeep events so that
    // a procedure reading its lParam never reads freed memory.
    static constexpr size_t kKeep = 64;
    // Ring of kKeep broadcasts; slot i is refilled by the (i + kKeep)th later device event, so a
    // procedure holding an older lParam reads a reused slot, not freed memory.
    DEV_BROADCAST_DEVICEINTERFACE_W broadcasts[kKeep];
    size_t nextBroadcast = 0;
};

// Allocated once and never deleted, so thread-exit guards and late calls during process exit still
// find the tables.
State& S() {
    static State* s = new State;
    return *s;
}

// Windows die with their thread: when a thread that created windows ends, those still open are
// withdrawn (no longer found, posts fail with 1400), as if destroyed without WM_DESTROY.
struct ThreadWindows {
    // Written only so the thread_local is constructed, which makes its destructor run when the
    // thread ends.
    bool armed = false;
    // Handles are gathered under the lock, then each is withdrawn with the lock released and
    // looked up again, since it may have been destroyed in between; no WM_DESTROY is sent.
    ~ThreadWindows() {
        State& s = S();
        DWORD tid = GetCurrentThreadId();
        std::vector<HWND> mine;
        {
            std::lock_guard<std::mutex> lock(s.m);
            for (auto& [h, w] : s.windows)
                if (w.tid == tid) mine.push_back(h);
        }
        for (HWND h : mine) {
            // Takes the delivery layer's own mutex, so it is called without s.m held and the two
            // locks are never nested.
            WithdrawWindow(h);
            std::lock_guard<std::mutex> lock(s.m);
            auto it = s.windows.find(h);
            if (it == s.windows.end()) continue;
            auto c = s.classes.find(it->second.cls);
            if (c != s.classes.end()) c->second.windows--;
            s.windows.erase(it);
        }
    }
};
thread_local ThreadWindows t_windows;

// A null title or name becomes an empty string.
std::u16string Str(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// Show commands that leave the window minimized; ApplyShowRequest consults this only for commands
// other than SW_HIDE.
bool IsIconicCmd(int cmd) { return cmd == SW_SHOWMINIMIZED || cmd == SW_MINIMIZE || cmd == 7 || cmd == 11; }

// A null result means the handle is not a live window of this process; IsWindow, PostMessageW and
// SendMessageW's wait use it as the liveness test.
WNDPROC ProcOf(HWND hwnd, DWORD* tid) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return nullptr;
    if (tid) *tid = it->second.tid;
    return it->second.proc;
}

}  // namespace

// Bit 63 keeps every handle non-null; pid 1234 and seq 5 give 0x8000004D20000005.
HWND MakeHwnd(uint32_t pid, uint32_t seq) {
    uint64_t v = (uint64_t(1) << 63) | (uint64_t(pid & 0xFFFFFFFFu) << 28) | uint64_t(seq & 0x0FFFFFFFu);
    return reinterpret_cast<HWND>(uintptr_t(v));
}

// Fails without bit 63, for the all-ones value and when pid or seq is 0; 0x8000004D20000005
// decodes back to pid 1234, seq 5.
bool DecodeHwnd(HWND hwnd, uint32_t* pid, uint32_t* seq) {
    uint64_t v = reinterpret_cast<uintptr_t>(hwnd);
    if (!(v >> 63) || v == ~uint64_t(0)) return false;
    *pid = uint32_t((v >> 28) & 0x7FFFFFFFFull);
    *seq = uint32_t(v & 0x0FFFFFFFu);
    return *pid != 0 && *seq != 0;
}

// Copies what a delivery needs under the lock, so the caller can post afterwards without holding
// it.
bool LookupLocal(HWND hwnd, LocalInfo* info) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return false;
    info->tid = it->second.tid;
    info->sessionNotify = it->second.sessionNotify;
    info->deviceNotify = it->second.deviceNotify;
    return true;
}

// A snapshot: a window may be destroyed before the caller uses it, which is why callers look each
// one up again.
std::vector<HWND> LocalWindows() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    std::vector<HWND> out;
    for (auto& [h, w] : s.windows) out.push_back(h);
    return out;
}

// A negative cmdShow (SetForegroundWindow passes -1) changes no state but still reaches the hook.
// SW_HIDE clears visible and leaves iconic as it was; any other command sets visible and
// recomputes iconic. The hook is copied under the lock and run after it is released. Without a
// hook, WM_SHOWWINDOW is posted only for requests from other processes; a local request without a
// hook just records the state.
bool ApplyShowRequest(HWND hwnd, int cmdShow, bool fromOtherProcess) {
    State& s = S();
    std::function<void(const WindowShowRequest&)> handler;
    DWORD tid = 0;
    {
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.windows.find(hwnd);
        if (it == s.windows.end()) return sync::Fail(ERROR_INVALID_WINDOW_HANDLE, false);
        WindowRec& w = it->second;
        if (cmdShow >= 0) {
            w.visible = cmdShow != SW_HIDE;
            if (cmdShow != SW_HIDE) w.iconic = IsIconicCmd(cmdShow);
        }
        handler = s.showHandler;
        tid = w.tid;
    }
    if (handler) {
        handler(WindowShowRequest{hwnd, cmdShow});
    } else if (fromOtherProcess) {
        // wParam is TRUE for every command except SW_HIDE; the command itself travels in lParam,
        // so a foreground request arrives as wParam 1, lParam -1.
        PostQueueMessage(tid, MSG{hwnd, WM_SHOWWINDOW, WPARAM(cmdShow != SW_HIDE), LPARAM(cmdShow), 0});
    }
    return true;
}

bool LocalIconic(HWND hwnd, bool* iconic) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return false;
    *iconic = it->second.iconic;
    return true;
}

// An unknown handle is ignored without an error.
void SetSessionNotify(HWND hwnd, bool on) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.windows.find(hwnd);
    if (it != s.windows.end()) it->second.sessionNotify = on;
}

void SetDeviceNotify(HWND hwnd, bool on) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.windows.find(hwnd);
    if (it != s.windows.end()) it->second.deviceNotify = on;
}

// Power events go to every window; session and device events only to windows whose flag is set.
// Targets are collected under the lock and posted after it is released.
void DeliverSystemEvent(const SystemEvent& ev) {
    if (ev.kind == EventKind::Device) sysfs::Rescan();   // devices came or went: kept sysfs files are looked up again
    State& s = S();
    std::vector<std::pair<HWND, DWORD>> targets;
    LPARAM lParam = ev.lParam;
    UINT msg = 0;
    {
        std::lock_guard<std::mutex> lock(s.m);
        for (auto& [h, w] : s.windows) {
            bool takes = ev.kind == EventKind::Power || (ev.kind == EventKind::Session && w.sessionNotify) ||
                         (ev.kind == EventKind::Device && w.deviceNotify);
            if (takes) targets.emplace_back(h, w.tid);
        }
        // With no taker, nothing is posted and no broadcast slot is used.
        if (targets.empty()) return;
        if (ev.kind == EventKind::Device) {
            // nextBroadcast only grows; the 65th device event (index 64) reuses slot 0. The
            // caller's lParam is replaced by a pointer to this slot.
            DEV_BROADCAST_DEVICEINTERFACE_W& b = s.broadcasts[s.nextBroadcast++ % State::kKeep];
            b = DEV_BROADCAST_DEVICEINTERFACE_W{};
            b.dbcc_size = sizeof b;
            b.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            b.dbcc_classguid = GUID_DEVINTERFACE_MONITOR;
            lParam = reinterpret_cast<LPARAM>(&b);
        }
    }
    switch (ev.kind) {
        case EventKind::Session: msg = WM_WTSSESSION_CHANGE; break;
        case EventKind::Device: msg = WM_DEVICECHANGE; break;
        case EventKind::Power: msg = WM_POWERBROADCAST; break;
    }
    // Post results are ignored: a window destroyed since the snapshot just misses the event.
    for (auto& [h, tid] : targets) PostQueueMessage(tid, MSG{h, msg, ev.wParam, lParam, 0});
}

}  // namespace kivo::platform::win

using namespace kivo::platform;
using namespace kivo::platform::win;
using kivo::platform::sync::Fail;

namespace kivo::platform {
// Replacing the hook with an empty function brings back the WM_SHOWWINDOW fallback for requests
// from other processes.
void SetWindowShowHandler(std::function<void(const WindowShowRequest&)> handler) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.showHandler = std::move(handler);
}
}  // namespace kivo::platform

// Classes are looked up only by name in this layer; the returned atom is a counter and identifies
// nothing later.
WORD RegisterClassExW(const WNDCLASSEXW* cls) {
    if (!cls || cls->cbSize != sizeof(WNDCLASSEXW) || !cls->lpfnWndProc || !cls->lpszClassName ||
        !*cls->lpszClassName)
        return Fail(ERROR_INVALID_PARAMETER, WORD(0));
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    std::u16string name = cls->lpszClassName;
    if (s.classes.count(name)) return Fail(ERROR_CLASS_ALREADY_EXISTS, WORD(0));
    static WORD nextAtom = 0xC000;
    ClassRec rec{*cls, name, 0};
    s.classes.emplace(name, rec);
    // The stored copy's name points at the map's own string (map nodes never move), because the
    // caller's string need not outlive the call; the menu name is not copied and is cleared.
    auto& stored = s.classes[name];
    stored.cls.lpszClassName = stored.name.c_str();
    stored.cls.lpszMenuName = nullptr;
    // Atoms run 0xC000 to 0xFFFF; when the WORD counter wraps to 0 it restarts at 0xC000.
    WORD atom = nextAtom++;
    if (nextAtom == 0) nextAtom = 0xC000;
    return atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    if (!className) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.classes.find(className);
    if (it == s.classes.end()) return Fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    // Refused while any window of the class still exists.
    if (it->second.windows > 0) return Fail(ERROR_CLASS_HAS_WINDOWS, FALSE);
    s.classes.erase(it);
    return TRUE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HANDLE menu, HINSTANCE instance, void* param) {
    if (!className) return Fail(ERROR_INVALID_PARAMETER, HWND(nullptr));
    State& s = S();
    HWND hwnd;
    WindowRec rec;
    {
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.classes.find(className);
        if (it == s.classes.end()) return Fail(ERROR_CLASS_DOES_NOT_EXIST, HWND(nullptr));
        // The counter is masked to 28 bits; when it reaches a multiple of 0x10000000 the masked
        // value is 0, which DecodeHwnd rejects, so the next number is taken instead, e.g.
        // 0x10000000 gives 0, then 0x10000001 gives 1.
        uint32_t seq = s.nextSeq.fetch_add(1) & 0x0FFFFFFFu;
        if (seq == 0) seq = s.nextSeq.fetch_add(1) & 0x0FFFFFFFu;
        hwnd = MakeHwnd(GetCurrentProcessId(), seq);
        rec.hwnd = hwnd;
        rec.tid = GetCurrentThreadId();
        rec.cls = it->second.name;
        rec.title = Str(windowName);
        rec.proc = it->second.cls.lpfnWndProc;
        it->second.windows++;
        // Inserted before WM_CREATE so the procedure can already use its handle with SendMessageW
        // and the other calls.
        s.windows.emplace(hwnd, rec);
    }
    t_windows.armed = true;   // constructs the thread's guard
    // The owner thread's queue exists from now on, so posts to the window never fail for want of it.
    MSG probe;
    PeekMessageW(&probe, hwnd, WM_NULL, WM_NULL, PM_NOREMOVE);
    // Aggregate order follows CREATESTRUCTW's layout, which lists the arguments in reverse:
    // lpCreateParams first, dwExStyle last.
    CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, LONG(style), windowName, className, exStyle};
    // -1 from WM_CREATE aborts creation: DestroyWindow sends WM_DESTROY and removes the record.
    if (rec.proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return Fail(ERROR_INVALID_PARAMETER, HWND(nullptr));
    }
    // Published only after WM_CREATE succeeds, so other processes never find a half-created
    // window.
    if (!PublishWindow(hwnd, rec.tid, rec.cls, rec.title)) {
        // Read before DestroyWindow can overwrite the error code.
        DWORD err = GetLastError();
        DestroyWindow(hwnd);
        return Fail(err ? err : ERROR_ACCESS_DENIED, HWND(nullptr));
    }
    return hwnd;
}

// Only the owner thread may destroy. Order: withdraw the entry so other processes stop finding and
// posting, send WM_DESTROY while the record still exists so the procedure can still use its
// handle, then erase and drop queued messages.
BOOL DestroyWindow(HWND hwnd) {
    State& s = S();
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.windows.find(hwnd);
        if (it == s.windows.end()) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        if (it->second.tid != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED, FALSE);
        proc = it->second.proc;
    }
    WithdrawWindow(hwnd);   // no longer found or reachable from other processes
    proc(hwnd, WM_DESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> lock(s.m);
        // Looked up again because WM_DESTROY handling may already have removed the record.
        auto it = s.windows.find(hwnd);
        if (it != s.windows.end()) {
            auto c = s.classes.find(it->second.cls);
            if (c != s.classes.end()) c->second.windows--;
            s.windows.erase(it);
        }
    }
    sync::DropWindowMessages(hwnd);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    uint32_t pid, seq;
    if (!DecodeHwnd(hwnd, &pid, &seq)) return FALSE;
    if (pid == GetCurrentProcessId()) return ProcOf(hwnd, nullptr) ? TRUE : FALSE;
    RemoteEntry e;
    return ReadLiveEntry(hwnd, &e) ? TRUE : FALSE;
}

// WM_CLOSE destroys the window, which fails with ERROR_ACCESS_DENIED when called from a thread
// other than the owner; WM_QUERYENDSESSION agrees; everything else answers 0.
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
    switch (msg) {
        case WM_CLOSE: DestroyWindow(hwnd); return 0;
        case WM_QUERYENDSESSION: return TRUE;
        default: return 0;
    }
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg) return 0;
    // A WM_TIMER carrying a nonzero lParam is a timer callback, called with the current tick count
    // whatever hwnd holds.
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
        proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (msg->hwnd == nullptr) return 0;
    DWORD tid = 0;
    WNDPROC proc = ProcOf(msg->hwnd, &tid);
    // lParam holds the SentCall id. Removing the entry under the lock makes each call run at most
    // once; if the window is gone the result is 0, but the sender is still woken.
    if (msg->message == kSentMessage) {
        std::shared_ptr<SentCall> call;
        {
            State& s = S();
            std::lock_guard<std::mutex> lock(s.m);
            auto it = s.sent.find(uint64_t(msg->lParam));
            if (it == s.sent.end()) return 0;   // the sender gave up (the window was gone)
            call = it->second;
            s.sent.erase(it);
        }
        LRESULT r = proc ? proc(msg->hwnd, call->msg, call->wParam, call->lParam) : 0;
        // done is set under call->m so the sender's wait predicate cannot miss it.
        std::lock_guard<std::mutex> lock(call->m);
        call->result = r;
        call->done = true;
        call->cv.notify_all();
        return r;
    }
    // Ordinary messages reach the procedure only on the owner thread; elsewhere they are swallowed
    // with result 0.
    if (!proc || tid != GetCurrentThreadId()) return 0;
    return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL TranslateMessage(const MSG*) { return TRUE; }

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    DWORD tid = 0;
    WNDPROC proc = ProcOf(hwnd, &tid);
    if (!proc) return Fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT(0));
    // Same thread: a plain call, no queueing.
    if (tid == GetCurrentThreadId()) return proc(hwnd, msg, wParam, lParam);
    auto call = std::make_shared<SentCall>();
    call->msg = msg;
    call->wParam = wParam;
    call->lParam = lParam;
    uint64_t id;
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.m);
        id = s.nextSent++;
        s.sent[id] = call;
    }
    // After forget, a still-queued kSentMessage finds no entry and is skipped by DispatchMessageW.
    auto forget = [id] {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.m);
        s.sent.erase(id);
    };
    if (!PostQueueMessage(tid, MSG{hwnd, kSentMessage, 0, LPARAM(id), 0})) {
        forget();
        return 0;
    }
    // Wait until answered or the window is gone (its queued message is then dropped or ignored).
    std::unique_lock<std::mutex> lock(call->m);
    // Waits in 50 ms slices; between slices call->m is released before ProcOf takes s.m, so the
    // two locks are never held together. If the window is gone and no answer came, the call is
    // forgotten and fails.
    while (!call->done) {
        if (call->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return call->done; })) break;
        lock.unlock();
        bool alive = ProcOf(hwnd, nullptr) != nullptr;
        lock.lock();
        if (!alive && !call->done) {
            forget();
            return Fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT(0));
        }
    }
    return call->result;
}

// Searches the live entries of this session, this process's own windows included; a null criterion
// matches anything, and the first match in (pid, seq) order wins.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    for (const RemoteEntry& e : LiveEntries()) {
        if (className && e.cls != className) continue;
        if (windowName && e.title != windowName) continue;
        return e.hwnd;
    }
    return Fail(ERROR_FILE_NOT_FOUND, HWND(nullptr));
}

// A null handle posts a thread message to the caller. Windows of this process are posted to their
// owner thread's queue; others go through the owner's delivery thread, which answers before
// queueing.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (hwnd == nullptr) return PostThreadMessageW(GetCurrentThreadId(), msg, wParam, lParam);
    uint32_t pid, seq;
    if (!DecodeHwnd(hwnd, &pid, &seq)) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (pid == GetCurrentProcessId()) {
        DWORD tid = 0;
        if (!ProcOf(hwnd, &tid)) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        return PostQueueMessage(tid, MSG{hwnd, msg, wParam, lParam, 0});
    }
    DWORD err = SendRequest(pid, RequestKind::Post, hwnd, msg, wParam, lParam, nullptr);
    return err == 0 ? TRUE : Fail(err, FALSE);
}

// The process id comes from the handle bits; the thread id from the table or the live entry file.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
    uint32_t pid, seq;
    if (!DecodeHwnd(hwnd, &pid, &seq)) return Fail(ERROR_INVALID_WINDOW_HANDLE, DWORD(0));
    DWORD tid = 0;
    if (pid == GetCurrentProcessId()) {
        if (!ProcOf(hwnd, &tid)) return Fail(ERROR_INVALID_WINDOW_HANDLE, DWORD(0));
    } else {
        RemoteEntry e;
        if (!ReadLiveEntry(hwnd, &e)) return Fail(ERROR_INVALID_WINDOW_HANDLE, DWORD(0));
        tid = e.tid;
    }
    if (processId) *processId = pid;
    return tid;
}

namespace {

BOOL ShowRequest(HWND hwnd, int cmd) {
    uint32_t pid, seq;
    if (!DecodeHwnd(hwnd, &pid, &seq)) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (pid == GetCurrentProcessId()) return ApplyShowRequest(hwnd, cmd, false) ? TRUE : FALSE;
    // The command goes through intptr_t so -1 keeps its sign on the wire and comes back as -1 in
    // HandleConnection.
    DWORD err = SendRequest(pid, RequestKind::Show, hwnd, 0, WPARAM(intptr_t(cmd)), 0, nullptr);
    return err == 0 ? TRUE : Fail(err, FALSE);
}

}  // namespace

// For a window of this process, returns whether it was visible before the request; for another
// process's window, only whether the request was delivered.
BOOL ShowWindow(HWND hwnd, int cmdShow) {
    State& s = S();
    bool wasVisible = false;
    {
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.windows.find(hwnd);
        if (it != s.windows.end()) wasVisible = it->second.visible;
    }
    uint32_t pid, seq;
    if (DecodeHwnd(hwnd, &pid, &seq) && pid != GetCurrentProcessId()) return ShowRequest(hwnd, cmdShow);
    if (!ShowRequest(hwnd, cmdShow)) return FALSE;
    return wasVisible ? TRUE : FALSE;
}

// -1 changes no recorded state; it only reaches the hook or, from another process, becomes
// WM_SHOWWINDOW with lParam -1.
BOOL SetForegroundWindow(HWND hwnd) { return ShowRequest(hwnd, -1); }

BOOL IsIconic(HWND hwnd) {
    uint32_t pid, seq;
    if (!DecodeHwnd(hwnd, &pid, &seq)) return FALSE;
    if (pid == GetCurrentProcessId()) {
        bool iconic = false;
        return LocalIconic(hwnd, &iconic) && iconic ? TRUE : FALSE;
    }
    uint32_t answer = 0;
    // Any failure to reach the owner counts as not iconic.
    return SendRequest(pid, RequestKind::Iconic, hwnd, 0, 0, 0, &answer) == 0 && answer ? TRUE : FALSE;
}
