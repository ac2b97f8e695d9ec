// Events: an eventfd (not in semaphore mode) whose counter is 0 while clear and non-zero while set.
//
// A manual-reset event is signalled while the counter is non-zero and waits leave it alone. An
// auto-reset event is consumed by the waiter whose non-blocking read returns the counter (a read takes
// the whole counter at once, so however often it was set exactly one reader gets it; the others see
// EAGAIN and keep waiting). ResetEvent is the same read.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "kivo/platform/root.h"
#include "sync_internal.h"

namespace kivo::platform::sync {
namespace {

struct EventObject : KernelObject {
    int fd;
    bool manual;

    EventObject(int f, bool m) : fd(f), manual(m) {}
    ~EventObject() override { ::close(fd); }
    Kind kind() const override { return Kind::Event; }

    bool IsSet() {
        pollfd p{fd, POLLIN, 0};
        return PollRetry(&p, 1, 0) > 0 && (p.revents & POLLIN);
    }
    // Reads the counter to 0; true when it was set.
    bool Consume() {
        uint64_t v;
        for (;;) {
            ssize_t r = ::read(fd, &v, sizeof v);
            if (r == sizeof v) return true;
            if (r < 0 && errno == EINTR) continue;
            return false;   // EAGAIN: clear
        }
    }
    void Set() {
        uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    int TryWait(DWORD*) override {
        if (manual) return IsSet() ? 1 : 0;
        return Consume() ? 1 : 0;
    }
    void AddPollFds(WaitContext& ctx) override { ctx.Add(fd); }
    bool ShownByPoll() const override { return true; }
};

std::shared_ptr<EventObject> EventFromHandle(HANDLE h) {
    auto obj = LookupHandle(h);
    if (!obj) return nullptr;
    if (obj->kind() != Kind::Event) return Fail(ERROR_INVALID_HANDLE, std::shared_ptr<EventObject>());
    return std::static_pointer_cast<EventObject>(obj);
}

}  // namespace
}  // namespace kivo::platform::sync

using namespace kivo::platform::sync;

HANDLE CreateEventW(const void* security, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name && *name) return Fail(ERROR_NOT_SUPPORTED, HANDLE(nullptr));
    int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Fail(kivo::platform::Win32FromErrno(errno), HANDLE(nullptr));
    HANDLE h = InsertHandle(std::make_shared<EventObject>(fd, manualReset != FALSE));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL SetEvent(HANDLE event) {
    auto e = EventFromHandle(event);
    if (!e) return FALSE;
    e->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto e = EventFromHandle(event);
    if (!e) return FALSE;
    e->Consume();
    return TRUE;
}
