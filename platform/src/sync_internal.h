// Private parts of the kernel-object layer shared by the sync_*.cpp sources.
//
// Every waitable object is a KernelObject kept alive by shared_ptr in the process-wide handle table
// (a handle is a small tagged integer, never a pointer). A wait first asks each object to be satisfied
// without blocking (TryWait, in index order), and only when none is asks each to add its file
// descriptors to one poll set (AddPollFds); it then polls, and retries after every wake.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivo/platform/sync.h"

namespace kivo::platform::sync {

enum class Kind { Event, Mutex, Thread, Section, Fd };

// The state of one blocking wait: the poll set and what has to be undone afterwards.
struct WaitContext {
    std::vector<pollfd> fds;
    int waiterFd = -1;            // this thread's wake-up eventfd (mutex releases in this process)
    int inotifyFd = -1;           // watches the lock files of named mutexes (releases elsewhere)
    bool needsBackoff = false;    // some object can only be re-tried on a time slice
    std::vector<std::shared_ptr<struct KernelObject>> registered;   // objects to call EndBlock on

    void Add(int fd, short events = POLLIN) { fds.push_back(pollfd{fd, events, 0}); }
};

struct KernelObject : std::enable_shared_from_this<KernelObject> {
    virtual ~KernelObject() = default;
    virtual Kind kind() const = 0;
    // Satisfies a wait without blocking: 0 not signalled, 1 signalled (and consumed/acquired),
    // 2 acquired but abandoned, -1 failure (*err set).
    virtual int TryWait(DWORD* err) {
        *err = ERROR_INVALID_HANDLE;
        return -1;
    }
    // Adds what a blocked waiter must poll. Objects that register themselves somewhere push
    // themselves onto ctx.registered and undo it in EndBlock.
    virtual void AddPollFds(WaitContext& ctx) {}
    virtual void EndBlock(WaitContext& ctx) {}
    // True when the descriptors AddPollFds adds are readable whenever the object is signalled, so that a
    // poll alone tells whether TryWait can succeed (events, threads, descriptor handles).
    virtual bool ShownByPoll() const { return false; }
};

// ---- per-thread state ----
struct Queue;          // sync_msgqueue.cpp
struct MutexObject;    // sync_mutex.cpp
struct ThreadObject;   // sync_thread.cpp

// Everything the layer keeps per thread, in one thread-local object so that its cleanup at thread
// exit runs in one fixed order (queue, owned mutexes, then the thread's handle is signalled).
struct ThreadState {
    std::shared_ptr<Queue> queue;                        // made on the first look at the queue
    std::vector<std::shared_ptr<MutexObject>> owned;     // mutexes this thread owns
    std::shared_ptr<ThreadObject> self;                  // this thread's handle object, once needed
    bool signalSelfAtExit = false;                       // signal `self` when the thread ends
    DWORD exitCode = 0;                                  // ... with this exit code
    int waiterFd = -1;                                   // wake-up eventfd for waits on mutexes
    ~ThreadState();                                      // sync_thread.cpp
};
ThreadState& Self();   // sync_handles.cpp

// ---- handle table (sync_handles.cpp) ----
HANDLE InsertHandle(std::shared_ptr<KernelObject> obj);
// The object behind a handle, or null (last error 6).
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
// The calling thread's own thread object (created lazily for threads not started by CreateThread).
std::shared_ptr<KernelObject> CurrentThreadObject();

// ---- waits (sync_wait.cpp) ----
// What MsgWaitForMultipleObjects adds to a wait: the calling thread's message queue.
struct QueueWaitHook {
    virtual ~QueueWaitHook() = default;
    // A message of the wake mask is waiting (runs the callbacks of readable message sources first).
    virtual bool Ready() = 0;
    virtual void AddPollFds(WaitContext& ctx) = 0;
    // True when the queue keeps nothing its descriptors do not show (no message left from an earlier
    // look, no timer already read and not yet taken).
    virtual bool NothingHeld() { return false; }
};
DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeoutMs, QueueWaitHook* queue);
// This thread's wake-up eventfd (created once per thread, closed at thread exit).
int ThreadWaiterFd();
// Called from TryWait: the object declined for now but should be re-tried within `ms` even without a
// wake-up (the poll slice of the current wait is shortened accordingly).
void RetryWithin(int ms);
// Monotonic milliseconds (never the test clock).
int64_t MonoMs();
// poll() restarted on EINTR; returns its result (-1 with errno on failure).
int PollRetry(pollfd* fds, size_t n, int timeoutMs);

// ---- threads (sync_thread.cpp) ----
// Releases everything the calling thread owns in this layer (its message queue and timers; the mutexes
// it holds become abandoned). Runs from the thread-local cleanup at thread exit, before the thread's
// handle is signalled.
void ThreadExitCleanup();
void DestroyThreadQueue();              // sync_msgqueue.cpp
// Drops the calling thread's timers of hwnd and the messages for hwnd still in its queue (a window
// being destroyed). Messages sent from other threads (SendMessageW) are answered with 0 by their
// senders once the window is gone.
void DropWindowMessages(HANDLE hwnd);   // sync_msgqueue.cpp
void AbandonThreadMutexes();            // sync_mutex.cpp
// fork(): the tables are locked around it and a child starts with no queues and no named objects open
// (it must open its own; handles copied from the parent must not be used in the child).
void MutexForkPrepare();                // sync_mutex.cpp
void MutexForkParent();
void MutexForkChild();
void QueueForkPrepare();                // sync_msgqueue.cpp
void QueueForkParent();
void QueueForkChild();
DWORD CachedThreadId();
DWORD CachedProcessId();

// ---- named objects on files (sync_names.cpp) ----
// The file name for an object name: bytes outside [A-Za-z0-9_.-] (and a leading '.') are written as %XX;
// very long names end in a hash. Never contains '/' and is never "." or "..".
std::string EncodeObjectName(std::u16string_view name);
// R/run/kivo/<sub> for sub "mutex", "shm", "cells" or "claims" (created, with its siblings, writable by every user: 1777).
std::string RuntimeSubdir(const char* sub);
// Removes what is at `path` (lstat as `st`) to make room for an object of the caller's own: files, links
// and sockets are unlinked, an empty folder removed, another account's non-empty folder moved aside as
// PATH.taken-PID-INODE; a folder of the caller's (`ours`) is left (183). 0 or a Win32 code (5 when the
// caller may not remove it).
uint32_t RemoveInPlace(const std::string& path, const struct stat& st, bool ours);
// Opens (creating when `create`) a regular file below the runtime folder without following links;
// a file created here gets mode 0666. Returns the fd or -1 with *err set (2 when absent and !create).
// `writable` false opens read-only. *created tells whether this call made the file.
int OpenObjectFile(const std::string& path, bool create, bool writable, bool* created, DWORD* err);

// Open-file-description byte locks (one byte at `offset`).
// Non-blocking: true when obtained; false with errno EAGAIN when held elsewhere.
bool OfdLock(int fd, short type, off_t offset);
// Waits at most timeoutMs for the lock; false with errno ETIMEDOUT when it stayed taken, else the
// error of the lock call. The object files are open to every user, so no wait on them may be endless.
bool OfdLockWait(int fd, short type, off_t offset, int timeoutMs);
// How long opening a named object waits for its guard byte. The guard is held for a moment by a
// process opening the object; one held longer is held by someone who should not, and the opener goes
// on without it.
constexpr int kGuardWaitMs = 1000;
void OfdUnlock(int fd, off_t offset);
// True when another open file description holds a lock on the byte that conflicts with `type`.
bool OfdHeldElsewhere(int fd, short type, off_t offset);

// Sets the thread's last error and returns the value given (for one-line failure returns).
template <typename T>
inline T Fail(DWORD err, T value) {
    SetLastError(err);
    return value;
}

}  // namespace kivo::platform::sync
