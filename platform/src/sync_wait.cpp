// Waiting for any of several objects.
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "kivo/platform/root.h"
#include "sync_internal.h"

namespace kivo::platform::sync {
namespace {

thread_local int t_retryMs = 0;

// Reads everything pending; true when there was something.
bool Drain(int fd) {
    char buf[512];
    bool any = false;
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            any = true;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        return any;
    }
}

// Longest sleep between re-tries while some object is waited for by re-trying (a mutex whose lock file
// cannot be watched), and between safety re-checks while the lock files are watched.
constexpr int kBackoffMaxMs = 5;
constexpr int kWatchedSliceMs = 250;
// Re-try this soon after a lock file changed even if the try failed (see sync_mutex.cpp).
constexpr int kAfterEventMs = 2;

}  // namespace

int64_t MonoMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void RetryWithin(int ms) {
    if (t_retryMs == 0 || ms < t_retryMs) t_retryMs = ms;
}

int ThreadWaiterFd() {
    ThreadState& self = Self();
    if (self.waiterFd < 0) self.waiterFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return self.waiterFd;
}

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeoutMs, QueueWaitHook* queue) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles) || (count == 0 && !queue))
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    std::vector<std::shared_ptr<KernelObject>> objs(count);
    for (DWORD i = 0; i < count; ++i) {
        objs[i] = LookupHandle(handles[i]);
        if (!objs[i]) return WAIT_FAILED;   // last error 6
    }

    // When a poll alone shows every object's state, the wait polls first and then asks only the objects
    // the poll found readable: a service's main loop, woken once a second by its timer, then makes one
    // poll and one read instead of a read per object before the poll and again after it. Otherwise every
    // object is asked first, and all of them again after each wake.
    bool pollShows = timeoutMs != 0 && (!queue || queue->NothingHeld());
    for (DWORD i = 0; i < count && pollShows; ++i) pollShows = objs[i]->ShownByPoll();
    WaitContext ctx;
    std::vector<size_t> fdStart(count + 2, 0);   // object i's descriptors: [fdStart[i], fdStart[i + 1])
    bool polled = false;                         // the last look follows a poll of ctx.fds

    auto shown = [&](DWORD i) {
        if (!pollShows || !polled) return true;
        for (size_t k = fdStart[i]; k < fdStart[i + 1]; ++k)
            if (ctx.fds[k].revents) return true;
        return false;
    };
    auto tryAll = [&]() -> std::optional<DWORD> {
        t_retryMs = 0;
        for (DWORD i = 0; i < count; ++i) {
            if (!shown(i)) continue;
            DWORD err = 0;
            int r = objs[i]->TryWait(&err);
            if (r == 1) return WAIT_OBJECT_0 + i;
            if (r == 2) return WAIT_ABANDONED_0 + i;
            if (r < 0) return Fail(err, WAIT_FAILED);
        }
        if (queue && shown(count) && queue->Ready()) return WAIT_OBJECT_0 + count;
        return std::nullopt;
    };

    if (!pollShows) {
        if (auto r = tryAll()) return *r;
        if (timeoutMs == 0) return WAIT_TIMEOUT;
    }
    const int64_t deadline = timeoutMs == INFINITE ? -1 : MonoMs() + timeoutMs;

    ctx.waiterFd = ThreadWaiterFd();
    if (ctx.waiterFd < 0) return Fail(Win32FromErrno(errno), WAIT_FAILED);
    for (DWORD i = 0; i < count; ++i) {
        fdStart[i] = ctx.fds.size();
        objs[i]->AddPollFds(ctx);
    }
    fdStart[count] = ctx.fds.size();
    if (queue) queue->AddPollFds(ctx);
    fdStart[count + 1] = ctx.fds.size();
    // Objects that register with this thread (mutexes) are woken through its waiter fd or the lock-file
    // watch, and one released between the first look and the registration is seen only by a second look.
    // Every other object is polled through a descriptor of its own that stays readable until taken, so the
    // poll itself sees what came after the first look: no second look, no waiter fd (a service's main loop
    // then makes a handful of system calls fewer on every wake).
    const bool registered = !ctx.registered.empty() || ctx.inotifyFd >= 0 || ctx.needsBackoff;
    if (registered) ctx.Add(ctx.waiterFd);

    DWORD result = WAIT_TIMEOUT;
    int backoff = 1;
    for (bool look = registered;; look = true) {
        bool fileEvent = false;
        if (look) {
            // Drain the wake-ups first, then look: a release after the look wakes the poll below.
            if (registered) Drain(ctx.waiterFd);
            fileEvent = ctx.inotifyFd >= 0 && Drain(ctx.inotifyFd);
            if (auto r = tryAll()) {
                result = *r;
                break;
            }
        }
        int64_t left = -1;
        if (deadline >= 0) {
            left = deadline - MonoMs();
            if (left <= 0) {
                result = WAIT_TIMEOUT;
                break;
            }
        }
        int slice = left < 0 ? -1 : int(std::min<int64_t>(left, 0x7FFFFFFF));
        if (ctx.needsBackoff) {
            slice = slice < 0 ? backoff : std::min(slice, backoff);
            backoff = std::min(backoff * 2, kBackoffMaxMs);
        } else if (ctx.inotifyFd >= 0) {
            slice = slice < 0 ? kWatchedSliceMs : std::min(slice, kWatchedSliceMs);
        }
        if (fileEvent) RetryWithin(kAfterEventMs);
        if (t_retryMs > 0) slice = slice < 0 ? t_retryMs : std::min(slice, t_retryMs);
        for (auto& p : ctx.fds) p.revents = 0;
        if (PollRetry(ctx.fds.data(), ctx.fds.size(), slice) < 0) {
            result = Fail(Win32FromErrno(errno), WAIT_FAILED);
            break;
        }
        polled = true;
    }
    for (auto& o : ctx.registered) o->EndBlock(ctx);
    if (ctx.inotifyFd >= 0) ::close(ctx.inotifyFd);
    return result;
}

}  // namespace kivo::platform::sync

using namespace kivo::platform::sync;

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) { return WaitAny(1, &h, timeoutMs, nullptr); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    if (waitAll || count == 0) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    return WaitAny(count, handles, timeoutMs, nullptr);
}
