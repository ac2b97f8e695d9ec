// Service manager, service side: the dispatcher (control loop), the control handler registration and
// status reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kivo/platform/clock.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "service_internal.h"
#include "sysfs.h"

namespace kivo::platform::svc {
namespace {

// The one state shared by the dispatcher loop, the service thread, the connection threads and the
// service-side API calls. Every field is read and written under m, except lockFd, which only
// StartServiceCtrlDispatcherW touches.
struct Dispatcher {
    std::mutex m;
    bool active = false;   // a thread is inside StartServiceCtrlDispatcherW
    // The table entry's spelling of the service name, compared without case by
    // RegisterServiceCtrlHandlerExW.
    std::u16string name;
    // The runtime folder holding the status file and the control socket; WriteOwnStatus writes
    // here.
    std::string dir;
    // The last status the service reported, or the start-pending status set when a run begins;
    // replies to senders carry it.
    SERVICE_STATUS status{};
    // Null until the service registers, so controls that arrive earlier get
    // ERROR_SERVICE_CANNOT_ACCEPT_CTRL from Deliver.
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    // Set by the first STOPPED report, or by the cleanup after the loop. From then on Deliver
    // refuses every control and the loop starts its 5-second wait for the service thread.
    bool stoppedReported = false;
    // Set by ServiceThread when the service's main function returns; the loop ends on its next
    // pass.
    bool threadDone = false;
    // The eventfd the loop polls. It is -1 outside a run, so WakeLocked then does nothing.
    int wakeFd = -1;
    int lockFd = -1;   // kept until the process ends: the service counts as alive while it runs
};

// The single instance; its address doubles as the status handle.
Dispatcher g_disp;
// Self-pipe that carries SIGTERM from the signal handler to the loop. Both ends are non-blocking,
// and -1 outside a run.
int g_signalPipe[2] = {-1, -1};

// There is one status handle per process, and SetServiceStatus recognises it by comparing
// pointers.
SERVICE_STATUS_HANDLE StatusHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&g_disp); }

// Called with g_disp.m held.
void WakeLocked() {
    // Each write adds 1 to the eventfd counter and the loop reads it back to 0. A failed write is
    // ignored because any nonzero counter already wakes poll.
    if (g_disp.wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t ignored = ::write(g_disp.wakeFd, &one, sizeof one);
    (void)ignored;
}

// Only a pipe write happens here, because it is async-signal-safe. errno is restored so the
// interrupted code sees its own value; the loop turns each byte into a pending stop.
void OnTerminateSignal(int) {
    int saved = errno;
    char c = 'T';
    ssize_t ignored = ::write(g_signalPipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

// Status written by the dispatcher itself carries connected = true and this pid, which is what
// WaitConnected in the starter waits for.
DWORD WriteOwnStatus(const SERVICE_STATUS& s) {
    StatusRecord rec;
    rec.status = s;
    rec.pid = DWORD(::getpid());
    rec.connected = true;
    return WriteStatusFile(g_disp.dir, rec);
}

// Hands one control code to the registered handler, as the manager would. 0 when the handler ran.
DWORD Deliver(DWORD control, DWORD eventType, void* data, DWORD dataSize, DWORD* handlerResult,
              SERVICE_STATUS* after) {
    // The snapshot is taken under the lock and the handler runs without it held, because the
    // handler may call SetServiceStatus, which takes the same mutex.
    LPHANDLER_FUNCTION_EX handler;
    void* context;
    SERVICE_STATUS st;
    {
        std::lock_guard<std::mutex> lock(g_disp.m);
        handler = g_disp.handler;
        context = g_disp.context;
        st = g_disp.status;
        // Once STOPPED has been reported, the snapshot reads STOPPED even if the service later
        // reports another state, so every further control is refused.
        if (g_disp.stoppedReported) st.dwCurrentState = SERVICE_STOPPED;
    }
    *after = st;
    *handlerResult = 0;
    // Control codes are one byte, so 0 and anything above 255 fail before the state check. *after
    // already holds the current status.
    if (control == 0 || control > 255) return ERROR_INVALID_PARAMETER;
    if (st.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    DWORD flag = AcceptFlagFor(control);
    // For example, SERVICE_CONTROL_STOP needs SERVICE_ACCEPT_STOP in dwControlsAccepted. Codes for
    // which AcceptFlagFor returns 0 pass whenever a handler is registered.
    if (!handler || (flag && !(st.dwControlsAccepted & flag))) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (control == SERVICE_CONTROL_DEVICEEVENT) sysfs::Rescan();   // what the handler reads next is current
    *handlerResult = handler(control, eventType, dataSize ? data : nullptr, context);
    // The status is read again after the handler, so the reply carries whatever the handler just
    // reported.
    std::lock_guard<std::mutex> lock(g_disp.m);
    *after = g_disp.status;
    return ERROR_SUCCESS;
}

// SO_PEERCRED gives the sender's uid at connect time. Root, or the same effective uid as this
// process, may send controls; a failed lookup denies.
bool PeerAllowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == ::geteuid();
}

// Controls reach the handler one at a time, as from the manager's one dispatcher thread, whichever
// connection or system event they came from.
std::mutex g_deliverMutex;

// g_deliverMutex is held across the handler call, so a slow handler also delays system events and
// the loop's SIGTERM delivery.
DWORD DeliverOne(DWORD control, DWORD eventType, void* data, DWORD dataSize, DWORD* handlerResult,
                 SERVICE_STATUS* after) {
    std::lock_guard<std::mutex> lock(g_deliverMutex);
    return Deliver(control, eventType, data, dataSize, handlerResult, after);
}

// Returns the reported status without the STOPPED override that Deliver applies. It is used for
// replies to requests that never reach the handler.
SERVICE_STATUS CurrentStatus() {
    std::lock_guard<std::mutex> lock(g_disp.m);
    return g_disp.status;
}

// Connections being served on threads of their own. The dispatcher stops accepting while the limit is
// reached (senders then wait in the listen queue, or are told busy when it is full) and waits for every
// connection thread before it returns.
struct ConnectionPool {
    std::mutex m;
    std::condition_variable idle;
    // Connections accepted and not yet closed, bounded by kMaxControlConnections through
    // PoolHasRoom.
    unsigned inFlight = 0;
};
ConnectionPool g_pool;

// The answer is only a snapshot. Only the dispatcher loop increments inFlight, so the count cannot
// rise between this check and ServeOnThread.
bool PoolHasRoom() {
    std::lock_guard<std::mutex> lock(g_pool.m);
    return g_pool.inFlight < kMaxControlConnections;
}

// The connection is counted before its thread starts, so the loop's next PoolHasRoom already sees
// it. The thread owns fd and closes it.
void ServeOnThread(int fd) {
    {
        std::lock_guard<std::mutex> lock(g_pool.m);
        ++g_pool.inFlight;
    }
    // The thread is detached and tracked only through inFlight, which WaitForConnections waits on
    // before the dispatcher tears down.
    std::thread([fd] {
        ControlPeer peer{PeerAllowed, DeliverOne, CurrentStatus};
        ServeControlConnection(fd, kControlConnectionMs, peer);
        ::close(fd);
        // The decrement and the notify happen under g_pool.m, so WaitForConnections cannot miss
        // the last thread.
        std::lock_guard<std::mutex> lock(g_pool.m);
        --g_pool.inFlight;
        g_pool.idle.notify_all();
        std::lock_guard<std::mutex> wake(g_disp.m);
        WakeLocked();   // the dispatcher may accept again
    }).detach();
}

// Called after the listen socket is closed, so no new connection threads can start while it waits
// for the count to reach 0.
void WaitForConnections() {
    std::unique_lock<std::mutex> lock(g_pool.m);
    g_pool.idle.wait(lock, [] { return g_pool.inFlight == 0; });
}

}  // namespace

// True only during a dispatcher run, and only for this process's own status handle.
bool IsOwnStatusHandle(const void* recipient) {
    std::lock_guard<std::mutex> lock(g_disp.m);
    return g_disp.active && recipient == static_cast<const void*>(StatusHandle());
}

// The handler's result and the status after it are dropped; only the delivery error is returned.
DWORD DeliverToOwnService(DWORD control, DWORD eventType, void* data, DWORD dataSize) {
    DWORD result = 0;
    SERVICE_STATUS after;
    return DeliverOne(control, eventType, data, dataSize, &result, &after);
}

void ServeControlConnection(int fd, DWORD timeoutMs, const ControlPeer& peer) {
    // The deadline is fixed on entry, so reading the header, reading the data and writing the
    // reply share one budget; left() returns 0 once it has passed.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    auto left = [&]() -> DWORD {
        ULONGLONG now = GetTickCount64();
        return now >= deadline ? 0 : DWORD(deadline - now);
    };
    ControlRequest req{};
    ControlReply reply{};
    reply.magic = kReplyMagic;
    if (ReadFull(fd, &req, sizeof req, left()) != 0) return;
    // With a wrong magic or too much data, the data is never read and the reply goes out at once
    // with the current status.
    if (req.magic != kRequestMagic || req.dataSize > kMaxControlData) {
        reply.error = ERROR_INVALID_PARAMETER;
        reply.status = peer.status();
    } else {
        // The buffer is sized for the maximum; only dataSize bytes are filled and passed on.
        alignas(16) uint8_t data[kMaxControlData];
        if (req.dataSize && ReadFull(fd, data, req.dataSize, left()) != 0) return;
        // The peer check runs after the whole request has been read, so a denied sender still gets
        // a reply in the normal format.
        if (!peer.allowed(fd)) {
            reply.error = ERROR_ACCESS_DENIED;
            reply.status = peer.status();
        } else {
            reply.error = peer.deliver(req.control, req.eventType, data, req.dataSize, &reply.handlerResult,
                                       &reply.status);
        }
    }
    // At least 1 ms is allowed so that a reply can still be sent after the reads used the whole
    // budget. A failed write is ignored, and the sender then sees a closed or timed-out
    // connection.
    WriteFull(fd, &reply, sizeof reply, std::max<DWORD>(left(), 1));
}

namespace {

int Listen(const std::string& dir, DWORD* err) {
    // A socket file left from an earlier run is removed first, because bind fails on an existing
    // path.
    std::string path = dir + "/control";
    ::unlink(path.c_str());
    sockaddr_un addr;
    unsigned len = 0;
    int dirFd = -1;
    // ControlAddress may open dirFd for long paths. It must stay open until bind has returned, so
    // it is closed only afterwards, on both the failure path and the success path.
    if (!ControlAddress(dir, &addr, &len, &dirFd)) {
        *err = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    // Non-blocking, so the accept loop can drain pending connections and stop at EAGAIN.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Backlog 16: while the pool is full, further senders wait here. Past that, their non-blocking
    // connect fails with EAGAIN and SendServiceControl retries.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
        *err = Win32FromErrno(errno);
        if (fd >= 0) ::close(fd);
        if (dirFd >= 0) ::close(dirFd);
        return -1;
    }
    if (dirFd >= 0) ::close(dirFd);
    // Only the owner (and root) may connect; the dispatcher checks the peer as well.
    ::chmod(path.c_str(), 0755);
    return fd;
}

// The lock the starter handed over as descriptor KIVO_SVC_LOCKFD, if it really is this service's lock.
int InheritedLock(const std::string& dir) {
    const char* v = std::getenv("KIVO_SVC_LOCKFD");
    if (!v || !*v) return -1;
    char* end = nullptr;
    // Only a complete decimal number is accepted; trailing text or an empty value gives -1.
    long fd = std::strtol(v, &end, 10);
    if (*end != '\0' || fd < 0 || fd > 1000000) return -1;
    struct stat a, b;
    // The descriptor must be the same file as dir/lock (same device and inode). Any other
    // inherited descriptor is ignored, and the dispatcher then takes the lock itself.
    if (::fstat(int(fd), &a) != 0 || ::stat((dir + "/lock").c_str(), &b) != 0) return -1;
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return -1;
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    return int(fd);
}

// argv[0] is the service name, followed by KIVO_SVC_ARG1 to ARGn, with at most 63 of them. A
// missing variable becomes an empty string.
void ServiceThread(LPSERVICE_MAIN_FUNCTIONW proc, std::u16string name) {
    std::vector<std::u16string> args{name};
    const char* argc = std::getenv("KIVO_SVC_ARGC");
    // A missing or non-numeric KIVO_SVC_ARGC gives no arguments beyond the name.
    long n = argc ? std::strtol(argc, nullptr, 10) : 0;
    for (long i = 1; i <= n && i < 64; ++i) {
        const char* a = std::getenv(("KIVO_SVC_ARG" + std::to_string(i)).c_str());
        args.push_back(ToUtf16(a ? a : ""));
    }
    std::vector<LPWSTR> argv;
    // argv points into args, which lives until proc returns; the array ends with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    proc(DWORD(args.size()), argv.data());
    // Marking done and waking the loop ends the dispatcher even when the service never reported
    // STOPPED.
    std::lock_guard<std::mutex> lock(g_disp.m);
    g_disp.threadDone = true;
    WakeLocked();
}

}  // namespace
}  // namespace kivo::platform::svc

using namespace kivo::platform;
using namespace kivo::platform::svc;

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    // Runs the dispatcher loop on the calling thread until the service's main function returns, or
    // until 5 s after it reported STOPPED.
    if (!table) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* envName = std::getenv("KIVO_SVC_NAME");
    // Without KIVO_SVC_NAME the process was not started as a service, and the call fails at once.
    if (!envName || !*envName) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    std::u16string name = ToUtf16(envName);
    const SERVICE_TABLE_ENTRYW* entry = nullptr;
    // The table ends at the first entry with a null name. The match ignores case and skips entries
    // without a procedure.
    for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName; ++e) {
        if (U16CompareNoCase(e->lpServiceName, name) == 0 && e->lpServiceProc) {
            entry = e;
            break;
        }
    }
    if (!entry || !ValidServiceName(name)) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return FALSE;
    }
    std::string dir = RuntimeDirFor(name);
    {
        std::lock_guard<std::mutex> lock(g_disp.m);
        // Refuses a second call, whether concurrent or nested. From here on, leave clears active
        // again on every failure.
        if (g_disp.active) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        g_disp.active = true;
    }
    auto leave = [](DWORD err) {
        std::lock_guard<std::mutex> lock(g_disp.m);
        g_disp.active = false;
        SetLastError(err);
        return FALSE;
    };

    DWORD err = MakeServiceDir(dir);
    if (err != 0) return leave(err);
    // The lock is kept across runs, so a later call in the same process reuses the descriptor it
    // already holds.
    if (g_disp.lockFd < 0) {
        g_disp.lockFd = InheritedLock(dir);
        if (g_disp.lockFd < 0) {
            // Started by systemd (or by hand with the variable set): take the lock ourselves.
            err = OpenAndLock(dir, &g_disp.lockFd);
            if (err != 0) return leave(err);
        }
    }

    int listenFd = Listen(dir, &err);
    if (listenFd < 0) return leave(err);
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Both descriptors are non-blocking, so the drain loops after poll end as soon as they are
    // empty.
    if (wakeFd < 0 || ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = Win32FromErrno(errno);
        ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
        return leave(err);
    }
    {
        std::lock_guard<std::mutex> lock(g_disp.m);
        g_disp.name = std::u16string(entry->lpServiceName);
        g_disp.dir = dir;
        // Every run starts from a fresh start-pending status with kStartTimeoutMs as its wait
        // hint. Writing it marks the status file connected.
        g_disp.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, kStartTimeoutMs};
        g_disp.handler = nullptr;
        g_disp.context = nullptr;
        g_disp.stoppedReported = false;
        g_disp.threadDone = false;
        g_disp.wakeFd = wakeFd;
        WriteOwnStatus(g_disp.status);
    }

    struct sigaction sa {}, oldTerm {};
    sa.sa_handler = OnTerminateSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets interrupted calls on other threads resume. A poll interrupted here returns
    // EINTR, which the loop tolerates.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &oldTerm);

    LogindWatcher logind;
    // logind events are optional; without them the loop's poll waits without a timeout.
    bool haveLogind = LogindWanted() && logind.Open(ToUtf8(name));
    bool shuttingDown = false;
    bool pendingTerm = false;

    // The service's main function runs on its own thread while this thread dispatches.
    std::thread worker(ServiceThread, entry->lpServiceProc, std::u16string(entry->lpServiceName));
    ULONGLONG stoppedAt = 0;
    bool workerDone = false;
    for (;;) {
        bool stopped;
        {
            std::lock_guard<std::mutex> lock(g_disp.m);
            stopped = g_disp.stoppedReported;
            workerDone = g_disp.threadDone;
        }
        if (workerDone) break;
        if (stopped) {
            // stoppedAt is taken on the first pass that sees STOPPED. 5000 ms later the loop ends
            // even if the service thread is still running.
            if (stoppedAt == 0) stoppedAt = GetTickCount64();
            if (GetTickCount64() - stoppedAt > 5000) break;   // reported stopped but never returned
        }
        // SIGTERM becomes a stop, or a shutdown once logind has announced one. It is retried on
        // every pass while the handler cannot accept it yet (for example before registration), and
        // dropped on any other result.
        if (pendingTerm) {
            DWORD result = 0;
            SERVICE_STATUS after;
            DWORD code = shuttingDown ? SERVICE_CONTROL_SHUTDOWN : SERVICE_CONTROL_STOP;
            DWORD e = DeliverOne(code, 0, nullptr, 0, &result, &after);
            if (e != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) pendingTerm = false;
        }

        pollfd fds[5];
        nfds_t n = 0;
        // While the pool is full the listen socket is polled for no events, so pending connections
        // do not make poll spin.
        fds[n++] = {listenFd, short(PoolHasRoom() ? POLLIN : 0), 0};
        fds[n++] = {wakeFd, POLLIN, 0};
        fds[n++] = {g_signalPipe[0], POLLIN, 0};
        if (haveLogind && logind.BusFd() >= 0) fds[n++] = {logind.BusFd(), POLLIN, 0};
        if (haveLogind && logind.MonitorFd() >= 0) fds[n++] = {logind.MonitorFd(), POLLIN, 0};
        // 100 ms while waiting for the stopped service thread or retrying a pending SIGTERM, 1000
        // ms with logind so its input is processed, otherwise no timeout.
        int timeout = (stopped || pendingTerm) ? 100 : (haveLogind ? 1000 : -1);
        int r = ::poll(fds, n, timeout);
        // EINTR is expected when SIGTERM arrives. Any other poll error ends the loop, and the
        // cleanup then reports STOPPED.
        if (r < 0 && errno != EINTR) break;

        uint64_t drain;
        // Empties the eventfd so the next poll blocks until a new wake.
        while (::read(wakeFd, &drain, sizeof drain) > 0) {
        }
        // Each byte is one SIGTERM; several of them collapse into a single pending stop.
        char sig;
        while (::read(g_signalPipe[0], &sig, 1) > 0) pendingTerm = true;

        if (haveLogind) {
            std::vector<ControlEvent> events;
            // Process can set shuttingDown, which turns a later SIGTERM into
            // SERVICE_CONTROL_SHUTDOWN.
            logind.Process(&events, &shuttingDown);
            bool delayed = false;
            for (auto& ev : events) {
                DWORD result = 0;
                SERVICE_STATUS after;
                DeliverOne(ev.control, ev.eventType, ev.data.empty() ? nullptr : ev.data.data(), DWORD(ev.data.size()),
                        &result, &after);
                // logind is let go on (ReleaseDelay) only after every event of this pass has been
                // handed to the handler, so a suspend or shutdown waits for it.
                delayed = delayed || ev.control == SERVICE_CONTROL_SHUTDOWN ||
                          (ev.control == SERVICE_CONTROL_POWEREVENT && ev.eventType == PBT_APMSUSPEND);
            }
            if (delayed) logind.ReleaseDelay();
        }

        // Each connection on a thread of its own, so that a sender that stalls holds up nobody else.
        while (PoolHasRoom()) {
            // accept stops at EAGAIN or on any error; the remaining connections are taken on a
            // later pass.
            int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            ServeOnThread(c);
        }
    }

    // No more controls.
    ::close(listenFd);
    // Connection threads finish before the socket file is unlinked and the handler is cleared, so
    // none of them still reads the handler afterwards.
    WaitForConnections();
    ::unlink((dir + "/control").c_str());
    // The service thread is joined only when it returned. One that reported STOPPED but did not
    // return within 5 s is detached and keeps running.
    if (workerDone) {
        worker.join();
    } else {
        worker.detach();
    }
    {
        std::lock_guard<std::mutex> lock(g_disp.m);
        if (!g_disp.stoppedReported) {
            // The service thread returned without saying so: it has stopped all the same.
            g_disp.status.dwCurrentState = SERVICE_STOPPED;
            g_disp.status.dwControlsAccepted = 0;
            g_disp.status.dwCheckPoint = 0;
            g_disp.status.dwWaitHint = 0;
            g_disp.stoppedReported = true;
            WriteOwnStatus(g_disp.status);
        }
        g_disp.handler = nullptr;
        g_disp.context = nullptr;
        // wakeFd is set to -1 under the lock before the descriptor is closed, so a late WakeLocked
        // never writes to a closed or reused number.
        g_disp.wakeFd = -1;
        g_disp.active = false;
    }
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    // Reset to -1 so a SIGTERM arriving after this run writes nowhere valid instead of into a
    // reused descriptor.
    g_signalPipe[0] = g_signalPipe[1] = -1;
    ::close(wakeFd);

    // Removal requested while we ran.
    ServiceEntry e;
    // DeleteService on a running service only sets DeleteFlag; the entry is removed here once the
    // run is over.
    if (ReadServiceEntry(name, &e) == 0 && e.deleteFlag) RemoveServiceEntry(e.name);
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID context) {
    // Registration works only during a run and only for the name from the table. A later call
    // replaces the handler, and the same handle comes back each time.
    std::lock_guard<std::mutex> lock(g_disp.m);
    if (!g_disp.active) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (!name || !handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (U16CompareNoCase(name, g_disp.name) != 0) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    g_disp.handler = handler;
    g_disp.context = context;
    return StatusHandle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only states in the range STOPPED to PAUSED are accepted.
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD err;
    {
        std::lock_guard<std::mutex> lock(g_disp.m);
        // The handle must be this process's status handle and a run must be active, so calls after
        // the run ends fail with ERROR_INVALID_HANDLE.
        if (handle != StatusHandle() || !g_disp.active) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The status is stored even when the file write fails. The call then reports the error,
        // and the file may lag behind the in-memory status.
        g_disp.status = *status;
        err = WriteOwnStatus(g_disp.status);
        // The first STOPPED report wakes the loop, which then gives the service thread up to 5 s
        // to return.
        if (status->dwCurrentState == SERVICE_STOPPED && !g_disp.stoppedReported) {
            g_disp.stoppedReported = true;
            WakeLocked();
        }
    }
    if (err != 0) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}
