// Mutexes. A named mutex is a lock file R/run/kivo/mutex/<encoded name>:
//
//   byte kOwnByte       exclusive open-file-description lock held by the owning process;
//   byte kGuardByte     exclusive lock held for a moment while a handle is created or opened;
//   byte kPresenceByte  shared lock held by every process that has the mutex open (so "already exists"
//                       means "another process has it open", as with a kernel object);
//   byte kWaitByte      shared lock held by every process with a thread blocked on it;
//   bytes 0..19         State: held is 1 from acquisition to release, so an owner that acquires and
//                       finds it 1 knows the previous owner ended without releasing (abandoned).
//
// The kernel drops a dead process's locks, which is what frees a mutex whose owner died. Within one
// process all handles of a name share one MutexObject and one open file description; the owning thread
// and the recursion count are kept here (threads of one process are told apart in-process, processes by
// the kernel lock). Blocked waiters hold a shared lock on kWaitByte (see the hand-off below). A waiter blocks in poll: releases in this process write the waiters' eventfds, and
// releases or deaths elsewhere modify or close the lock file, which inotify reports (IN_MODIFY,
// IN_CLOSE_WRITE). The kernel reports a dying process's close before it drops its locks, so a waiter
// re-tries shortly after every such event even when its first try failed. Should inotify be
// unavailable the wait re-tries on a short growing slice (<= 5 ms).
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "sync_internal.h"

namespace kivo::platform::sync {
namespace {

constexpr off_t kOwnByte = off_t(1) << 30;
constexpr off_t kGuardByte = kOwnByte + 1;
constexpr off_t kPresenceByte = kOwnByte + 2;
constexpr off_t kWaitByte = kOwnByte + 3;
constexpr uint32_t kMagic = 0x4D564B31;   // "1KVM"
constexpr size_t kMaxNameChars = 260;
// Longest time a releaser leaves the mutex to the waiters it saw before taking it again itself.
constexpr int64_t kHandoffMs = 50;
constexpr int kHandoffRetryMs = 1;

struct State {
    uint32_t magic;
    uint32_t held;           // 1 from acquisition to release
    uint32_t pid;            // owner (diagnostics)
    uint32_t tid;
    uint32_t acquisitions;   // counts every acquisition, so a releaser sees whether a waiter got it
};

void WriteState(int fd, uint32_t held, uint32_t tid, uint32_t acquisitions) {
    State st{kMagic, held, held ? CachedProcessId() : 0u, tid, acquisitions};
    ssize_t r;
    do {
        r = ::pwrite(fd, &st, sizeof st, 0);
    } while (r < 0 && errno == EINTR);
}

State ReadState(int fd) {
    State st{};
    ssize_t r;
    do {
        r = ::pread(fd, &st, sizeof st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < ssize_t(sizeof st)) st = State{};
    return st;
}

// Wakes other processes' waiters (inotify IN_MODIFY) once the lock is free: the state is written while
// the lock is still held, so a waiter woken by that write may find it taken and needs this second call.
constexpr off_t kPokeOffset = 64;
void PokeWatchers(int fd) {
    uint32_t any = 1;
    while (::pwrite(fd, &any, sizeof any, kPokeOffset) < 0 && errno == EINTR) {
    }
}

void Wake(int fd) {
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Fairness: a mutex released while others wait for it is left to them for a moment. Without this a
// thread (or process) that releases and at once waits again would mostly win against waiters that
// still have to wake up, and a waiter could starve until its time-out. Each process's blocked waiters
// hold a shared lock on kWaitByte; a releaser that sees one elsewhere does not take the mutex again
// until the acquisition count moved on, the waiters are gone, or kHandoffMs passed. The same holds
// between the threads of one process.
struct MutexObject : KernelObject {
    std::string path;   // empty for an unnamed mutex
    int fd = -1;        // the lock file (named only)
    std::mutex m;
    DWORD ownerTid = 0;
    uint32_t count = 0;
    bool abandonedLocal = false;   // unnamed: the owner thread ended holding it
    std::vector<int> waiters;      // eventfds of this process's threads blocked on it
    uint32_t fileAcq = 0;          // acquisitions count of our current ownership (named)
    uint64_t localAcq = 0;         // acquisitions in this process
    // Hand-off to other processes after our release:
    int64_t deferUntil = 0;
    uint32_t deferSeq = 0;
    // Hand-off to other threads of this process:
    DWORD localDeferTid = 0;
    uint64_t localDeferSeq = 0;
    int64_t localDeferUntil = 0;

    MutexObject() = default;
    MutexObject(std::string p, int f) : path(std::move(p)), fd(f) {}
    ~MutexObject() override {
        if (fd >= 0) ::close(fd);
    }
    Kind kind() const override { return Kind::Mutex; }

    void WakeWaitersLocked() {
        for (int w : waiters) Wake(w);
    }

    int TryWait(DWORD* err) override {
        const DWORD me = CachedThreadId();
        std::unique_lock<std::mutex> lock(m);
        if (ownerTid == me) {
            ++count;
            return 1;
        }
        if (ownerTid != 0) return 0;
        if (localDeferTid == me) {
            if (localAcq == localDeferSeq && !waiters.empty() && MonoMs() < localDeferUntil) {
                RetryWithin(kHandoffRetryMs);
                return 0;
            }
            localDeferTid = 0;
        }
        bool abandoned = abandonedLocal;
        if (fd >= 0) {
            if (deferUntil != 0) {
                if (MonoMs() < deferUntil && ReadState(fd).acquisitions == deferSeq &&
                    OfdHeldElsewhere(fd, F_WRLCK, kWaitByte)) {
                    RetryWithin(kHandoffRetryMs);
                    return 0;
                }
                deferUntil = 0;
            }
            if (!OfdLock(fd, F_WRLCK, kOwnByte)) {
                if (errno == EAGAIN) return 0;
                *err = Win32FromErrno(errno);
                return -1;
            }
            State st = ReadState(fd);
            if (st.held) abandoned = true;
            fileAcq = st.acquisitions + 1;
            WriteState(fd, 1, me, fileAcq);
        }
        abandonedLocal = false;
        ownerTid = me;
        count = 1;
        ++localAcq;
        lock.unlock();
        Self().owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
        return abandoned ? 2 : 1;
    }

    bool Release() {
        const DWORD me = CachedThreadId();
        {
            std::lock_guard<std::mutex> lock(m);
            if (ownerTid != me || count == 0) return false;
            if (--count > 0) return true;
            ownerTid = 0;
            if (fd >= 0) {
                WriteState(fd, 0, 0, fileAcq);
                const bool othersWait = OfdHeldElsewhere(fd, F_WRLCK, kWaitByte);
                if (othersWait) {
                    deferSeq = fileAcq;
                    deferUntil = MonoMs() + kHandoffMs;
                }
                OfdUnlock(fd, kOwnByte);
                if (othersWait) PokeWatchers(fd);
            }
            if (!waiters.empty()) {
                localDeferTid = me;
                localDeferSeq = localAcq;
                localDeferUntil = MonoMs() + kHandoffMs;
            }
            WakeWaitersLocked();
        }
        auto& v = Self().owned;
        auto it = std::find_if(v.begin(), v.end(), [this](const auto& p) { return p.get() == this; });
        if (it != v.end()) v.erase(it);
        return true;
    }

    // The owner thread ends without releasing: the next owner gets WAIT_ABANDONED_0.
    void Abandon(DWORD tid) {
        std::lock_guard<std::mutex> lock(m);
        if (ownerTid != tid) return;
        ownerTid = 0;
        count = 0;
        if (fd >= 0) {
            WriteState(fd, 1, tid, fileAcq);   // held stays 1
            OfdUnlock(fd, kOwnByte);
            PokeWatchers(fd);
        } else {
            abandonedLocal = true;
        }
        WakeWaitersLocked();
    }

    void AddPollFds(WaitContext& ctx) override {
        {
            std::lock_guard<std::mutex> lock(m);
            waiters.push_back(ctx.waiterFd);
            if (waiters.size() == 1 && fd >= 0) OfdLock(fd, F_RDLCK, kWaitByte);
        }
        ctx.registered.push_back(shared_from_this());
        if (fd < 0) return;
        if (ctx.inotifyFd < 0) {
            ctx.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (ctx.inotifyFd < 0) {
                ctx.needsBackoff = true;   // e.g. the per-user instance limit: fall back to re-trying
                return;
            }
            ctx.Add(ctx.inotifyFd);
        }
        if (::inotify_add_watch(ctx.inotifyFd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0)
            ctx.needsBackoff = true;
    }

    void EndBlock(WaitContext& ctx) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = std::find(waiters.begin(), waiters.end(), ctx.waiterFd);
        if (it != waiters.end()) waiters.erase(it);
        if (waiters.empty() && fd >= 0) OfdUnlock(fd, kWaitByte);
    }
};

namespace {

// Named mutexes open in this process, by lock-file path.
struct NameTable {
    std::mutex m;
    std::unordered_map<std::string, std::weak_ptr<MutexObject>> byPath;
    size_t sweepAt = 64;

    std::shared_ptr<MutexObject> Find(const std::string& path) {
        auto it = byPath.find(path);
        return it == byPath.end() ? nullptr : it->second.lock();
    }
    void Put(const std::string& path, const std::shared_ptr<MutexObject>& obj) {
        if (byPath.size() >= sweepAt) {
            for (auto it = byPath.begin(); it != byPath.end();) it = it->second.expired() ? byPath.erase(it) : ++it;
            sweepAt = std::max<size_t>(64, byPath.size() * 2);
        }
        byPath[path] = obj;
    }
};

NameTable& Names() {
    static NameTable* t = new NameTable;
    return *t;
}

std::shared_ptr<MutexObject> MutexFromHandle(HANDLE h) {
    auto obj = LookupHandle(h);
    if (!obj) return nullptr;
    if (obj->kind() != Kind::Mutex) return Fail(ERROR_INVALID_HANDLE, std::shared_ptr<MutexObject>());
    return std::static_pointer_cast<MutexObject>(obj);
}

// Creates or opens the named mutex. *existed tells whether another handle (here or in another
// process) had it open. Null with last error on failure.
std::shared_ptr<MutexObject> OpenNamed(LPCWSTR name, bool create, bool initialOwner, bool* existed) {
    size_t len = U16LenMax(name, kMaxNameChars + 1);
    if (len > kMaxNameChars) return Fail(ERROR_FILENAME_EXCED_RANGE, std::shared_ptr<MutexObject>());
    std::string path = RuntimeSubdir("mutex") + "/" + EncodeObjectName(std::u16string_view(name, len));

    NameTable& names = Names();
    std::shared_ptr<MutexObject> obj;
    std::lock_guard<std::mutex> lock(names.m);
    if ((obj = names.Find(path))) {
        *existed = true;
        return obj;
    }
    bool created = false;
    DWORD err = 0;
    int fd = OpenObjectFile(path, create, true, &created, &err);
    if (fd < 0) return Fail(err, std::shared_ptr<MutexObject>());
    bool guarded = OfdLockWait(fd, F_WRLCK, kGuardByte, kGuardWaitMs);
    if (!guarded && errno != ETIMEDOUT) {
        err = Win32FromErrno(errno);
        ::close(fd);
        return Fail(err, std::shared_ptr<MutexObject>());
    }
    // A guard held past kGuardWaitMs is held by someone who should not: go on without it.
    *existed = OfdHeldElsewhere(fd, F_WRLCK, kPresenceByte);
    if (!*existed && !create) {
        ::close(fd);   // a lock file nobody has open: the mutex does not exist
        return Fail(ERROR_FILE_NOT_FOUND, std::shared_ptr<MutexObject>());
    }
    // Only an exclusive lock keeps the shared one from being taken, and no opener takes one: whoever holds
    // it should not, and the mutex works on without this process's presence (it exists all the same).
    if (!OfdLock(fd, F_RDLCK, kPresenceByte) && errno != EAGAIN) {
        err = Win32FromErrno(errno);
        ::close(fd);
        return Fail(err, std::shared_ptr<MutexObject>());
    }
    obj = std::make_shared<MutexObject>(path, fd);
    if (!*existed) {
        WriteState(fd, 0, 0, 0);   // a new mutex: free, and not abandoned by an earlier life of the name
        if (initialOwner) {
            DWORD ignored;
            obj->TryWait(&ignored);
        }
    }
    if (guarded) OfdUnlock(fd, kGuardByte);
    names.Put(path, obj);
    return obj;
}

}  // namespace

void AbandonThreadMutexes() {
    auto owned = std::move(Self().owned);
    Self().owned.clear();
    const DWORD me = CachedThreadId();
    for (auto& o : owned) o->Abandon(me);
}

void MutexForkPrepare() { Names().m.lock(); }
void MutexForkParent() { Names().m.unlock(); }
void MutexForkChild() {
    NameTable& names = Names();
    names.byPath.clear();   // the child opens its own descriptions (and so its own locks)
    names.m.unlock();
    // The parent's ownerships are the parent's: never release them from the child.
    auto* leaked = new std::vector<std::shared_ptr<MutexObject>>(std::move(Self().owned));
    (void)leaked;
    Self().owned.clear();
}

}  // namespace kivo::platform::sync

using namespace kivo::platform::sync;

HANDLE CreateMutexW(const void* security, BOOL initialOwner, LPCWSTR name) {
    std::shared_ptr<MutexObject> obj;
    bool existed = false;
    if (!name || !*name) {
        obj = std::make_shared<MutexObject>();
        if (initialOwner) {
            DWORD ignored;
            obj->TryWait(&ignored);
        }
    } else {
        obj = OpenNamed(name, true, initialOwner != FALSE, &existed);
        if (!obj) return nullptr;
    }
    HANDLE h = InsertHandle(obj);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name) {
    if (!name || !*name) return Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    bool existed = false;
    auto obj = OpenNamed(name, false, false, &existed);
    if (!obj) return nullptr;
    return InsertHandle(obj);
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto obj = MutexFromHandle(mutex);
    if (!obj) return FALSE;
    if (!obj->Release()) return Fail(ERROR_NOT_OWNER, FALSE);
    return TRUE;
}
