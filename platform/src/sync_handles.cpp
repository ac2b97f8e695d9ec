// The process-wide handle table, last error, ids, and fd-backed handles.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "kivo/platform/root.h"
#include "sync_internal.h"

namespace kivo::platform::sync {
namespace {

// Both pseudo handles have one of their two low bits set, so Decode rejects them and they never
// reach the table; only kCurrentThread is given meaning, in LookupHandle.
constexpr uintptr_t kCurrentProcess = uintptr_t(-1);
constexpr uintptr_t kCurrentThread = uintptr_t(-2);

// A handle is ((generation << 32) | (slot + 1) << 2): never null, never a pseudo handle, and a closed
// handle does not name the object that later reuses its slot.
struct HandleTable {
    // gen outlives the object: it stays in the slot after CloseHandle and is bumped by the next
    // InsertHandle, so a stale handle's generation no longer matches.
    struct Entry {
        std::shared_ptr<KernelObject> obj;
        uint32_t gen = 0;
    };
    std::mutex m;
    std::vector<Entry> slots;
    std::vector<uint32_t> freeSlots;
};

HandleTable& Table() {
    static HandleTable* t = new HandleTable;   // never destroyed: threads may outlive static teardown
    return *t;
}

// Reverses InsertHandle: generation 3 in slot 0 gives 0x300000004, whose low 32 bits shifted right
// by 2 give 1, hence slot 0 and gen 3. A zero slot field cannot come from InsertHandle.
bool Decode(HANDLE h, uint32_t* slot, uint32_t* gen) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || (v & 3) != 0) return false;
    uint64_t w = v;
    *gen = uint32_t(w >> 32);
    uint64_t s = (w & 0xFFFFFFFFull) >> 2;
    if (s == 0) return false;
    *slot = uint32_t(s - 1);
    return true;
}

thread_local DWORD t_lastError = 0;
thread_local DWORD t_threadId = 0;
// Zero means not yet read; ForkChild resets it so a child asks getpid again instead of reporting
// its parent's id.
std::atomic<DWORD> g_processId{0};

struct FdObject : KernelObject {
    int fd;
    bool closeFd;
    FdObject(int f, bool c) : fd(f), closeFd(c) {}
    ~FdObject() override {
        if (closeFd && fd >= 0) ::close(fd);
    }
    Kind kind() const override { return Kind::Fd; }
    // Readable counts as signalled; a closed or invalid descriptor (POLLNVAL) fails the wait
    // instead of leaving it pending forever.
    int TryWait(DWORD* err) override {
        pollfd p{fd, POLLIN, 0};
        int r = PollRetry(&p, 1, 0);
        if (r < 0) {
            *err = Win32FromErrno(errno);
            return -1;
        }
        if (p.revents & POLLNVAL) {
            *err = ERROR_INVALID_HANDLE;
            return -1;
        }
        return r > 0 ? 1 : 0;
    }
    void AddPollFds(WaitContext& ctx) override { ctx.Add(fd); }
    bool ShownByPoll() const override { return true; }
};

// A forked child has one thread; the tables must not be held by a thread that does not exist there.
void ForkPrepare() {
    MutexForkPrepare();
    QueueForkPrepare();
    Table().m.lock();
}
void ForkParent() {
    Table().m.unlock();
    QueueForkParent();
    MutexForkParent();
}
void ForkChild() {
    Table().m.unlock();
    // The child's single thread has a new kernel thread id; zero forces CachedThreadId to fetch it
    // again.
    t_threadId = 0;
    g_processId = 0;
    QueueForkChild();
    MutexForkChild();
}

// Registers the fork handlers during static initialisation, before any thread can fork.
[[maybe_unused]] const int g_atfork = pthread_atfork(ForkPrepare, ForkParent, ForkChild);

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> obj) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.m);
    uint32_t slot;
    if (!t.freeSlots.empty()) {
        slot = t.freeSlots.back();
        t.freeSlots.pop_back();
    } else {
        // Caps slots at 2^28, so (slot + 1) << 2 stays within the low 32 bits and never spills
        // into the generation.
        if (t.slots.size() >= (1u << 28)) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
        slot = uint32_t(t.slots.size());
        t.slots.emplace_back();
    }
    auto& e = t.slots[slot];
    // Generations stay in 31 bits and skip 0: 0x7FFFFFFF wraps to 0, which becomes 1.
    e.gen = (e.gen + 1) & 0x7FFFFFFFu;
    if (e.gen == 0) e.gen = 1;
    e.obj = std::move(obj);
    uint64_t v = (uint64_t(e.gen) << 32) | (uint64_t(slot + 1) << 2);
    return reinterpret_cast<HANDLE>(uintptr_t(v));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
    if (reinterpret_cast<uintptr_t>(h) == kCurrentThread) return CurrentThreadObject();
    uint32_t slot, gen;
    if (!Decode(h, &slot, &gen)) return Fail(ERROR_INVALID_HANDLE, std::shared_ptr<KernelObject>());
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.m);
    if (slot >= t.slots.size() || t.slots[slot].gen != gen || !t.slots[slot].obj)
        return Fail(ERROR_INVALID_HANDLE, std::shared_ptr<KernelObject>());
    return t.slots[slot].obj;
}

ThreadState& Self() {
    static thread_local ThreadState state;
    return state;
}

DWORD CachedThreadId() {
    if (t_threadId == 0) t_threadId = DWORD(::syscall(SYS_gettid));
    return t_threadId;
}

DWORD CachedProcessId() {
    // Relaxed order is enough: racing threads store the same getpid value.
    DWORD pid = g_processId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = DWORD(::getpid());
        g_processId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// With a zero timeout an interrupted poll is not retried and reports 0; with a negative one it
// retries and waits without end.
int PollRetry(pollfd* fds, size_t n, int timeoutMs) {
    if (timeoutMs <= 0) {
        int r;
        do {
            r = ::poll(fds, n, timeoutMs < 0 ? -1 : 0);
        } while (r < 0 && errno == EINTR && timeoutMs != 0);
        if (r < 0 && errno == EINTR) r = 0;
        return r;
    }
    // A positive timeout is shortened after each interruption: 100 ms interrupted after 40 polls
    // again for the 60 left.
    int64_t deadline = MonoMs() + timeoutMs;
    for (;;) {
        int r = ::poll(fds, n, timeoutMs);
        if (r >= 0 || errno != EINTR) return r;
        int64_t left = deadline - MonoMs();
        if (left <= 0) return 0;
        timeoutMs = int(left);
    }
}

}  // namespace kivo::platform::sync

using namespace kivo::platform::sync;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

DWORD GetCurrentThreadId() { return CachedThreadId(); }
DWORD GetCurrentProcessId() { return CachedProcessId(); }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(kCurrentProcess); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(kCurrentThread); }

BOOL CloseHandle(HANDLE h) {
    uint32_t slot, gen;
    if (!Decode(h, &slot, &gen)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    std::shared_ptr<KernelObject> victim;   // destroyed outside the table lock
    {
        HandleTable& t = Table();
        std::lock_guard<std::mutex> lock(t.m);
        if (slot >= t.slots.size() || t.slots[slot].gen != gen || !t.slots[slot].obj)
            return Fail(ERROR_INVALID_HANDLE, FALSE);
        victim = std::move(t.slots[slot].obj);
        t.slots[slot].obj.reset();
        // The slot is reused but keeps its generation until the next InsertHandle bumps it.
        t.freeSlots.push_back(slot);
    }
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) {
    auto isSelf = [](HANDLE p) {
        return p == nullptr || reinterpret_cast<uintptr_t>(p) == kCurrentProcess;
    };
    // Only this process, named by null or the pseudo handle, can be source or target.
    if (!isSelf(sourceProcess) || !isSelf(targetProcess)) return Fail(ERROR_NOT_SUPPORTED, FALSE);
    if (!target) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto obj = LookupHandle(source);
    if (!obj) return FALSE;
    // The new handle shares the same object, which lives until every handle to it is closed. The
    // source is closed only after this succeeds, so a failure leaves it valid.
    HANDLE h = InsertHandle(obj);
    if (!h) return FALSE;
    if ((options & DUPLICATE_CLOSE_SOURCE) && reinterpret_cast<uintptr_t>(source) != kCurrentThread)
        CloseHandle(source);
    *target = h;
    return TRUE;
}

namespace kivo::platform {

// With closeFd false the caller keeps the descriptor and must keep it open while the handle is
// used.
HANDLE CreateFdHandle(int fd, bool closeFd) {
    if (fd < 0) return Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    return InsertHandle(std::make_shared<FdObject>(fd, closeFd));
}

}  // namespace kivo::platform
