// Thread message queues and timers.
//
// A queue belongs to one thread and is made on that thread's first look at it. Other threads append
// posted messages under the queue's lock and write its eventfd; the owner's waits poll that eventfd,
// the timers' timerfds and the attached message sources. A timer is "pending" once its timerfd has
// expired at least once since its last WM_TIMER was removed, so however many periods pass unread the
// queue holds one WM_TIMER for it. A toolkit with its own event loop waits on the queue's wake fd: an
// epoll set (made on request) over the eventfd, the timerfds and the sources' fds.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <unordered_map>

#include "kivo/platform/clock.h"
#include "kivo/platform/root.h"
#include "sync_internal.h"

namespace kivo::platform::sync {

struct Timer {
    HANDLE hwnd;
    UINT_PTR id;
    int fd;
    TIMERPROC proc;
    bool pending;
};

struct Source {
    int fd;
    std::function<void()> onReadable;
};

struct Queue {
    DWORD tid = 0;
    int notifyFd = -1;
    // Set after every write of notifyFd, so the owner reads it only when a post may have written it: a
    // wake by a timer or a handle then costs no read of an empty eventfd. Whenever the eventfd is
    // readable the flag is (or is about to be) set, so a look never leaves it readable for good.
    std::atomic<bool> notified{false};
    // Shared with posting threads:
    std::mutex m;
    std::deque<MSG> posted;
    bool quit = false;
    int quitCode = 0;
    // The owner thread's alone:
    std::vector<Timer> timers;
    std::vector<Source> sources;
    int wakeFd = -1;   // the epoll set of MessageQueueFd, once asked for

    ~Queue() {
        for (auto& t : timers) ::close(t.fd);
        if (notifyFd >= 0) ::close(notifyFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }
    // Keeps the wake set (when there is one) in step with the fds a wait looks at.
    void Watch(int fd) {
        if (wakeFd < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(wakeFd, EPOLL_CTL_ADD, fd, &ev);
    }
    void Unwatch(int fd) {
        if (wakeFd >= 0) ::epoll_ctl(wakeFd, EPOLL_CTL_DEL, fd, nullptr);
    }
    void Notify() {
        uint64_t one = 1;
        while (::write(notifyFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        notified.store(true);
    }
    // The owner's look: clears the eventfd if a post wrote it since the last look. A post after this
    // writes it again.
    void TakeNotify() {
        if (!notified.exchange(false)) return;
        uint64_t v;
        while (::read(notifyFd, &v, sizeof v) > 0 || errno == EINTR) {
        }
    }
};

namespace {

constexpr size_t kMaxPosted = 10000;
constexpr UINT kTimerMinMs = 10;
constexpr UINT kTimerMaxMs = 0x7FFFFFFF;
const HANDLE kThreadOnly = reinterpret_cast<HANDLE>(intptr_t(-1));

struct Registry {
    std::mutex m;
    std::unordered_map<DWORD, std::shared_ptr<Queue>> byTid;
};

Registry& Queues() {
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<Queue> FindQueue(DWORD tid) {
    Registry& r = Queues();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.byTid.find(tid);
    return it == r.byTid.end() ? nullptr : it->second;
}

// The calling thread's queue, made on first use. Null with last error on failure.
Queue* EnsureQueue() {
    if (Self().queue) return Self().queue.get();
    auto q = std::make_shared<Queue>();
    q->notifyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q->notifyFd < 0) return Fail(Win32FromErrno(errno), static_cast<Queue*>(nullptr));
    q->tid = CachedThreadId();
    {
        Registry& r = Queues();
        std::lock_guard<std::mutex> lock(r.m);
        r.byTid[q->tid] = q;
    }
    Self().queue = std::move(q);
    return Self().queue.get();
}

bool InRange(UINT msg, UINT min, UINT max) { return (min == 0 && max == 0) || (msg >= min && msg <= max); }

bool WindowMatches(HANDLE filter, HANDLE msgWnd) {
    if (filter == nullptr) return true;
    if (filter == kThreadOnly) return msgWnd == nullptr;
    return filter == msgWnd;
}

// Runs the callbacks of the sources whose fd is readable now.
void RunReadySources(Queue& q) {
    if (q.sources.empty()) return;
    std::vector<pollfd> fds;
    for (auto& s : q.sources) fds.push_back(pollfd{s.fd, POLLIN, 0});
    if (PollRetry(fds.data(), fds.size(), 0) <= 0) return;
    for (auto& p : fds) {
        if (!p.revents) continue;
        for (auto& s : q.sources) {
            if (s.fd == p.fd) {
                auto cb = s.onReadable;   // the callback may remove its own source
                if (cb) cb();
                break;
            }
        }
    }
}

constexpr DWORD kWantPosted = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;

// Finds (and with `remove` takes) the next message in retrieval order that passes the filters.
bool FindMessage(Queue& q, MSG* out, HANDLE hwnd, UINT min, UINT max, DWORD mask, bool remove) {
    if (mask & kWantPosted) {
        std::lock_guard<std::mutex> lock(q.m);
        for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
            if (InRange(it->message, min, max) && WindowMatches(hwnd, it->hwnd)) {
                if (out) *out = *it;
                if (remove) q.posted.erase(it);
                return true;
            }
        }
        if (q.quit && InRange(WM_QUIT, min, max) && (hwnd == nullptr || hwnd == kThreadOnly)) {
            if (out) *out = MSG{nullptr, WM_QUIT, WPARAM(q.quitCode), 0, GetTickCount()};
            if (remove) q.quit = false;
            return true;
        }
    }
    if ((mask & QS_TIMER) && InRange(WM_TIMER, min, max)) {
        for (auto& t : q.timers) {
            if (!WindowMatches(hwnd, t.hwnd)) continue;
            if (!t.pending) {
                uint64_t expirations;
                ssize_t r;
                do {
                    r = ::read(t.fd, &expirations, sizeof expirations);
                } while (r < 0 && errno == EINTR);
                if (r == ssize_t(sizeof expirations)) t.pending = true;
            }
            if (t.pending) {
                if (out) *out = MSG{t.hwnd, WM_TIMER, t.id, LPARAM(t.proc), GetTickCount()};
                if (remove) t.pending = false;
                return true;
            }
        }
    }
    return false;
}

// A blocking look at the calling thread's queue, for WaitAny.
struct QueueHook : QueueWaitHook {
    Queue& q;
    HANDLE hwnd;
    UINT min, max;
    DWORD mask;
    QueueHook(Queue& queue, HANDLE h, UINT mn, UINT mx, DWORD mk) : q(queue), hwnd(h), min(mn), max(mx), mask(mk) {}

    bool Ready() override {
        // Sources first: what their callbacks post is taken by this look, not left to wake the next.
        RunReadySources(q);
        q.TakeNotify();
        return FindMessage(q, nullptr, hwnd, min, max, mask, false);
    }
    void AddPollFds(WaitContext& ctx) override {
        ctx.Add(q.notifyFd);
        if (mask & QS_TIMER)
            for (auto& t : q.timers) ctx.Add(t.fd);
        for (auto& s : q.sources) ctx.Add(s.fd);
    }
    bool NothingHeld() override {
        for (auto& t : q.timers)
            if (t.pending) return false;
        std::lock_guard<std::mutex> lock(q.m);
        return q.posted.empty() && !q.quit;
    }
};

Timer* FindTimer(Queue& q, HANDLE hwnd, UINT_PTR id) {
    for (auto& t : q.timers)
        if (t.hwnd == hwnd && t.id == id) return &t;
    return nullptr;
}

bool ArmTimer(int fd, UINT ms) {
    itimerspec its{};
    its.it_value.tv_sec = ms / 1000;
    its.it_value.tv_nsec = long(ms % 1000) * 1000000L;
    its.it_interval = its.it_value;
    return ::timerfd_settime(fd, 0, &its, nullptr) == 0;
}

std::atomic<UINT_PTR> g_nextTimerId{1};

}  // namespace

void DestroyThreadQueue() {
    std::shared_ptr<Queue> q = std::move(Self().queue);
    Self().queue.reset();
    if (!q) return;
    Registry& r = Queues();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.byTid.find(q->tid);
    if (it != r.byTid.end() && it->second == q) r.byTid.erase(it);
}

void DropWindowMessages(HANDLE hwnd) {
    Queue* q = Self().queue.get();
    if (!q || hwnd == nullptr) return;
    for (auto it = q->timers.begin(); it != q->timers.end();) {
        if (it->hwnd == hwnd) {
            q->Unwatch(it->fd);
            ::close(it->fd);
            it = q->timers.erase(it);
        } else {
            ++it;
        }
    }
    std::lock_guard<std::mutex> lock(q->m);
    for (auto it = q->posted.begin(); it != q->posted.end();) it = it->hwnd == hwnd ? q->posted.erase(it) : it + 1;
}

void QueueForkPrepare() { Queues().m.lock(); }
void QueueForkParent() { Queues().m.unlock(); }
void QueueForkChild() {
    Registry& r = Queues();
    r.byTid.clear();
    r.m.unlock();
    // The copied queue shares its timers with the parent: the child starts with a queue of its own.
    if (Self().queue) new std::shared_ptr<Queue>(std::move(Self().queue));
    Self().queue.reset();
}

}  // namespace kivo::platform::sync

using namespace kivo::platform::sync;

namespace kivo::platform {

BOOL PostQueueMessage(DWORD threadId, const MSG& msg) {
    auto q = FindQueue(threadId);
    if (!q) return Fail(ERROR_INVALID_THREAD_ID, FALSE);
    {
        std::lock_guard<std::mutex> lock(q->m);
        if (q->posted.size() >= kMaxPosted) return Fail(ERROR_NOT_ENOUGH_QUOTA, FALSE);
        MSG m = msg;
        m.time = GetTickCount();
        q->posted.push_back(m);
    }
    q->Notify();
    return TRUE;
}

bool AddMessageSource(int fd, std::function<void()> onReadable) {
    if (fd < 0 || !onReadable) return Fail(ERROR_INVALID_PARAMETER, false);
    Queue* q = EnsureQueue();
    if (!q) return false;
    for (auto& s : q->sources) {
        if (s.fd == fd) {
            s.onReadable = std::move(onReadable);
            return true;
        }
    }
    q->sources.push_back(Source{fd, std::move(onReadable)});
    q->Watch(fd);
    return true;
}

int MessageQueueFd() {
    Queue* q = EnsureQueue();
    if (!q) return -1;
    if (q->wakeFd >= 0) return q->wakeFd;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return Fail(Win32FromErrno(errno), -1);
    q->wakeFd = ep;
    q->Watch(q->notifyFd);
    for (auto& t : q->timers) q->Watch(t.fd);
    for (auto& s : q->sources) q->Watch(s.fd);
    return ep;
}

void RemoveMessageSource(int fd) {
    if (!Self().queue) return;
    auto& v = Self().queue->sources;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->fd == fd) {
            Self().queue->Unwatch(fd);
            v.erase(it);
            return;
        }
    }
}

}  // namespace kivo::platform

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    return kivo::platform::PostQueueMessage(threadId, MSG{nullptr, msg, wParam, lParam, 0});
}

void PostQuitMessage(int exitCode) {
    Queue* q = EnsureQueue();
    if (!q) return;
    {
        std::lock_guard<std::mutex> lock(q->m);
        q->quit = true;
        q->quitCode = exitCode;
    }
    q->Notify();
}

BOOL PeekMessageW(MSG* msg, HANDLE hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
    if (!msg) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    Queue* q = EnsureQueue();
    if (!q) return FALSE;
    RunReadySources(*q);
    q->TakeNotify();
    return FindMessage(*q, msg, hwnd, filterMin, filterMax, kWantPosted | QS_TIMER, (removeMsg & PM_REMOVE) != 0)
               ? TRUE
               : FALSE;
}

BOOL GetMessageW(MSG* msg, HANDLE hwnd, UINT filterMin, UINT filterMax) {
    if (!msg) return Fail(ERROR_INVALID_PARAMETER, BOOL(-1));
    Queue* q = EnsureQueue();
    if (!q) return BOOL(-1);
    QueueHook hook(*q, hwnd, filterMin, filterMax, kWantPosted | QS_TIMER);
    for (;;) {
        if (PeekMessageW(msg, hwnd, filterMin, filterMax, PM_REMOVE)) return msg->message == WM_QUIT ? FALSE : TRUE;
        if (WaitAny(0, nullptr, INFINITE, &hook) == WAIT_FAILED) return BOOL(-1);
    }
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs, DWORD wakeMask) {
    if (waitAll || count >= MAXIMUM_WAIT_OBJECTS) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    Queue* q = EnsureQueue();
    if (!q) return WAIT_FAILED;
    QueueHook hook(*q, nullptr, 0, 0, wakeMask);
    return WaitAny(count, handles, timeoutMs, &hook);
}

UINT_PTR SetTimer(HANDLE hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
    Queue* q = EnsureQueue();
    if (!q) return 0;
    UINT ms = elapseMs < kTimerMinMs ? kTimerMinMs : (elapseMs > kTimerMaxMs ? kTimerMaxMs : elapseMs);
    Timer* t = (hwnd != nullptr || id != 0) ? FindTimer(*q, hwnd, id) : nullptr;
    if (t) {
        if (!ArmTimer(t->fd, ms)) return Fail(kivo::platform::Win32FromErrno(errno), UINT_PTR(0));
        t->proc = proc;
        t->pending = false;
        return id;
    }
    if (hwnd == nullptr) {
        do {
            id = g_nextTimerId.fetch_add(1);
        } while (id == 0 || FindTimer(*q, nullptr, id));
    }
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return Fail(kivo::platform::Win32FromErrno(errno), UINT_PTR(0));
    if (!ArmTimer(fd, ms)) {
        DWORD err = kivo::platform::Win32FromErrno(errno);
        ::close(fd);
        return Fail(err, UINT_PTR(0));
    }
    q->timers.push_back(Timer{hwnd, id, fd, proc, false});
    q->Watch(fd);
    return id != 0 ? id : 1;
}

BOOL KillTimer(HANDLE hwnd, UINT_PTR id) {
    if (!Self().queue) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto& v = Self().queue->timers;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->hwnd == hwnd && it->id == id) {
            Self().queue->Unwatch(it->fd);
            ::close(it->fd);
            v.erase(it);
            return TRUE;
        }
    }
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
}
