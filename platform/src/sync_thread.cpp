// Threads. A thread handle is an eventfd written once the thread has ended (after the thread has
// released what it owned in this layer), with the exit code kept beside it.
//
// Linux has no safe forcible termination of one thread, so TerminateThread only gives up on the
// thread: its handle is signalled with the given code at once, the thread itself is left to run to its
// end (detached), and the code it finally returns is ignored.
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <semaphore>

#include "kivo/platform/priority.h"
#include "kivo/platform/root.h"
#include "sync_internal.h"

namespace kivo::platform::sync {

struct ThreadObject : KernelObject {
    static constexpr uint64_t kEnded = uint64_t(1) << 32;
    int fd;
    std::atomic<uint64_t> state{0};   // kEnded | exit code once ended
    DWORD tid = 0;

    explicit ThreadObject(int f) : fd(f) {}
    ~ThreadObject() override { ::close(fd); }
    Kind kind() const override { return Kind::Thread; }

    bool Ended() const { return (state.load() & kEnded) != 0; }
    DWORD ExitCode() const {
        uint64_t s = state.load();
        return (s & kEnded) ? DWORD(s) : STILL_ACTIVE;
    }
    // Signals the handle with `code` unless it already is; true when this call did it.
    bool Finish(DWORD code) {
        uint64_t expected = 0;
        if (!state.compare_exchange_strong(expected, kEnded | code)) return false;
        uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        return true;
    }
    int TryWait(DWORD*) override { return Ended() ? 1 : 0; }
    void AddPollFds(WaitContext& ctx) override { ctx.Add(fd); }
    bool ShownByPoll() const override { return true; }
};

namespace {

std::shared_ptr<ThreadObject> NewThreadObject() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Fail(Win32FromErrno(errno), std::shared_ptr<ThreadObject>());
    return std::make_shared<ThreadObject>(fd);
}

struct StartBlock {
    std::shared_ptr<ThreadObject> obj;
    LPTHREAD_START_ROUTINE start;
    void* context;
    std::binary_semaphore started{0};
};

void* ThreadMain(void* arg) {
    auto* sb = static_cast<StartBlock*>(arg);
    std::shared_ptr<ThreadObject> obj = sb->obj;
    LPTHREAD_START_ROUTINE start = sb->start;
    void* context = sb->context;
    obj->tid = CachedThreadId();
    Self().self = obj;
    sb->started.release();   // sb belongs to the creator from here on
    DWORD code = start(context);
    // The handle is signalled by the thread-local cleanup, the last thing the thread does.
    ThreadState& st = Self();
    st.exitCode = code;
    st.signalSelfAtExit = true;
    return nullptr;
}

std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE h) {
    auto obj = LookupHandle(h);
    if (!obj) return nullptr;
    if (obj->kind() != Kind::Thread) return Fail(ERROR_INVALID_HANDLE, std::shared_ptr<ThreadObject>());
    return std::static_pointer_cast<ThreadObject>(obj);
}

}  // namespace

// The thread object of the calling thread. For threads this layer did not start it is made on demand
// and signalled (exit code 0) when the thread ends.
std::shared_ptr<KernelObject> CurrentThreadObject() {
    ThreadState& st = Self();
    if (!st.self) {
        st.self = NewThreadObject();
        if (!st.self) return nullptr;
        st.self->tid = CachedThreadId();
        st.signalSelfAtExit = true;
    }
    return st.self;
}

ThreadState::~ThreadState() {
    ThreadExitCleanup();
    if (waiterFd >= 0) ::close(waiterFd);
    waiterFd = -1;
    if (self && signalSelfAtExit) self->Finish(exitCode);
    self.reset();
}

void ThreadExitCleanup() {
    DestroyThreadQueue();
    AbandonThreadMutexes();
}

}  // namespace kivo::platform::sync

using namespace kivo::platform::sync;

HANDLE CreateThread(const void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* context,
                    DWORD flags, DWORD* threadId) {
    if (!start) return Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    if (flags & CREATE_SUSPENDED) return Fail(ERROR_NOT_SUPPORTED, HANDLE(nullptr));
    auto obj = NewThreadObject();
    if (!obj) return nullptr;
    HANDLE h = InsertHandle(obj);
    if (!h) return nullptr;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize > 0) {
        size_t page = size_t(::sysconf(_SC_PAGESIZE));
        size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    StartBlock sb{obj, start, context};
    pthread_t th;
    int rc = pthread_create(&th, &attr, ThreadMain, &sb);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        CloseHandle(h);
        return Fail(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : kivo::platform::Win32FromErrno(rc), HANDLE(nullptr));
    }
    sb.started.acquire();   // the id is the kernel's, known once the thread runs
    if (threadId) *threadId = obj->tid;
    return h;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
    if (!exitCode) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto t = ThreadFromHandle(thread);
    if (!t) return FALSE;
    *exitCode = t->ExitCode();
    return TRUE;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    auto t = ThreadFromHandle(thread);
    if (!t) return FALSE;
    t->Finish(exitCode);
    return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (thread != nullptr && thread != GetCurrentThread()) return Fail(ERROR_NOT_SUPPORTED, FALSE);
    int nice;
    switch (priority) {
        case THREAD_PRIORITY_IDLE: nice = 19; break;
        case THREAD_PRIORITY_LOWEST: nice = 10; break;
        case THREAD_PRIORITY_BELOW_NORMAL: nice = 5; break;
        case THREAD_PRIORITY_NORMAL: nice = 0; break;
        case THREAD_PRIORITY_ABOVE_NORMAL: nice = -5; break;
        case THREAD_PRIORITY_HIGHEST: nice = -10; break;
        case THREAD_PRIORITY_TIME_CRITICAL: nice = -15; break;
        default: return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // On Linux a nice value belongs to one thread when set through its kernel thread id.
    if (::setpriority(PRIO_PROCESS, id_t(GetCurrentThreadId()), nice) != 0)
        return Fail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : kivo::platform::Win32FromErrno(errno), FALSE);
    return TRUE;
}
