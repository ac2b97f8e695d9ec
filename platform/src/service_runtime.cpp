// Service manager: names, the runtime folder (status file, lock), the control channel's plumbing and
// the mapping of system events to control codes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kivo/platform/clock.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "service_internal.h"

namespace kivo::platform {
namespace svc {

// Accepts 1 to 256 UTF-16 units and rejects "." and "..", control characters (below 0x20 and 0x7F)
// and both slash kinds, so the name can stand as one path component under the runtime folder; e.g.
// u"a/b" fails at the '/'.
bool ValidServiceName(std::u16string_view name) {
    if (name.empty() || name.size() > 256) return false;
    if (name == u"." || name == u"..") return false;
    for (char16_t c : name) {
        if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return false;
    }
    return true;
}

// Case-insensitive match against kBuiltinWmi; QueryRuntimeStatus reports such a name as running
// without looking at any runtime folder.
bool IsBuiltinService(std::u16string_view name) { return U16CompareNoCase(name, kBuiltinWmi) == 0; }

// Folds only ASCII A to Z before converting to UTF-8, so names that differ only in ASCII case
// share one folder; e.g. u"MySvc" becomes "mysvc", while other characters keep their case.
std::string FolderName(std::u16string_view name) {
    std::u16string lower(name);
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    }
    return ToUtf8(lower);
}

// An invalid name gives an empty string, which MakeServiceDir turns into ERROR_INVALID_NAME;
// otherwise the path is RuntimeDir() + "/svc/" + the folded name.
std::string RuntimeDirFor(std::u16string_view name) {
    if (!ValidServiceName(name)) return std::string();
    return RuntimeDir() + "/svc/" + FolderName(name);
}

// Creates the parent first, then the service folder, and stops at the first error; the chmod
// results are ignored, so ERROR_SUCCESS only says both folders exist.
DWORD MakeServiceDir(const std::string& dir) {
    if (dir.empty()) return ERROR_INVALID_NAME;
    // The parent is everything before the last '/', e.g. ".../svc/mysvc" gives ".../svc".
    std::string parent = dir.substr(0, dir.rfind('/'));
    DWORD err = MakeDirs(parent, 0755);
    if (err == 0) err = MakeDirs(dir, 0755);
    if (err != 0) return err;
    // Readable by every querier whatever the umask (only the owner can change the modes).
    ::chmod(parent.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    return ERROR_SUCCESS;
}

// Plain concatenation: the name is neither validated nor case-folded here, unlike RuntimeDirFor.
std::u16string EntryKeyPath(std::u16string_view name) {
    return std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + std::u16string(name);
}

// ---- Status file ----

std::string FormatStatus(const StatusRecord& rec) {
    // Nine "key=value" lines with 32-bit decimal values come to under 200 bytes, so 512 leaves
    // room; ParseStatus accepts the keys in any order.
    char buf[512];
    const SERVICE_STATUS& s = rec.status;
    std::snprintf(buf, sizeof buf,
                  "state=%u\ntype=%u\naccepted=%u\nexit=%u\nspecific=%u\ncheckpoint=%u\nwaithint=%u\npid=%u\n"
                  "connected=%u\n",
                  s.dwCurrentState, s.dwServiceType, s.dwControlsAccepted, s.dwWin32ExitCode,
                  s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, rec.pid, rec.connected ? 1u : 0u);
    return buf;
}

// Lines without '=' and unknown keys are skipped, but one malformed value rejects the whole text;
// keys that are absent keep StatusRecord's defaults, and *rec is written only on success.
bool ParseStatus(const std::string& text, StatusRecord* rec) {
    StatusRecord r;
    bool haveState = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // For a last line with no newline, pos becomes size() + 1 and the loop ends.
        pos = end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        char* stop = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(line.c_str() + eq + 1, &stop, 10);
        // Rejects an empty value, trailing characters (including '\r') and anything above
        // 0xFFFFFFFF; e.g. "pid=12x" fails because stop points at 'x'.
        if (errno != 0 || stop == line.c_str() + eq + 1 || *stop != '\0' || v > 0xFFFFFFFFul) return false;
        DWORD d = DWORD(v);
        if (key == "state") {
            r.status.dwCurrentState = d;
            haveState = true;
        } else if (key == "type") {
            r.status.dwServiceType = d;
        } else if (key == "accepted") {
            r.status.dwControlsAccepted = d;
        } else if (key == "exit") {
            r.status.dwWin32ExitCode = d;
        } else if (key == "specific") {
            r.status.dwServiceSpecificExitCode = d;
        } else if (key == "checkpoint") {
            r.status.dwCheckPoint = d;
        } else if (key == "waithint") {
            r.status.dwWaitHint = d;
        } else if (key == "pid") {
            r.pid = d;
        } else if (key == "connected") {
            r.connected = d != 0;
        }
    }
    // A record counts only with a state line inside SERVICE_STOPPED..SERVICE_PAUSED, the seven
    // states ServiceStateName names.
    if (!haveState || r.status.dwCurrentState < SERVICE_STOPPED || r.status.dwCurrentState > SERVICE_PAUSED)
        return false;
    *rec = r;
    return true;
}

// Writes a temporary file named by process and thread, then renames it over "status", so a reader
// sees either the old or the new whole record; after any failure the temporary file is removed.
DWORD WriteStatusFile(const std::string& dir, const StatusRecord& rec) {
    std::string text = FormatStatus(rec);
    std::string tmp = dir + "/.status." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Win32FromErrno(errno);
    ::fchmod(fd, 0644);
    DWORD err = 0;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = Win32FromErrno(errno);
            break;
        }
        done += size_t(n);
    }
    // A close error is reported only when no write error came first.
    if (::close(fd) != 0 && err == 0) err = Win32FromErrno(errno);
    if (err == 0 && ::rename(tmp.c_str(), (dir + "/status").c_str()) != 0) err = Win32FromErrno(errno);
    if (err != 0) ::unlink(tmp.c_str());
    return err;
}

// ERROR_FILE_NOT_FOUND means no status file exists yet. A single read of at most 1023 bytes is
// taken, more than FormatStatus produces.
DWORD ReadStatusFile(const std::string& dir, StatusRecord* rec) {
    int fd = ::open((dir + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno);
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    // errno is saved because close may overwrite it.
    int e = errno;
    ::close(fd);
    if (n < 0) return Win32FromErrno(e);
    return ParseStatus(std::string(buf, size_t(n)), rec) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// ---- Liveness ----

bool LockHeld(const std::string& dir) {
    // Only tests the lock: F_OFD_GETLK reports whether a write lock over the whole file (l_len 0
    // means to the end) would conflict. A missing lock file or a failing fcntl counts as not held.
    int fd = ::open((dir + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    bool held = false;
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0) held = fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// Takes the whole-file write lock without waiting. The lock lasts while the returned descriptor
// stays open, so the caller owns *fdOut and keeps it for the service's lifetime. A conflict maps
// to ERROR_SERVICE_ALREADY_RUNNING.
DWORD OpenAndLock(const std::string& dir, int* fdOut) {
    *fdOut = -1;
    int fd = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Win32FromErrno(errno);
    ::fchmod(fd, 0644);   // every querier must be able to test the lock, whatever the umask
    // Zero-initialising gives l_start 0 and l_len 0 (the whole file) and the l_pid of 0 that OFD
    // lock requests require.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int e = errno;
        ::close(fd);
        return (e == EAGAIN || e == EACCES) ? ERROR_SERVICE_ALREADY_RUNNING : Win32FromErrno(e);
    }
    *fdOut = fd;
    return ERROR_SUCCESS;
}

// A held lock means a live service process, and the file's values are reported; with no lock
// holder the state is always STOPPED, and the exit code depends on what the file last recorded.
void QueryRuntimeStatus(std::u16string_view name, SERVICE_STATUS_PROCESS* out) {
    *out = SERVICE_STATUS_PROCESS{};
    out->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    if (IsBuiltinService(name)) {
        out->dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
        out->dwCurrentState = SERVICE_RUNNING;
        return;
    }
    std::string dir = RuntimeDirFor(name);
    StatusRecord rec;
    bool have = ReadStatusFile(dir, &rec) == ERROR_SUCCESS;
    // Read the record first: a service that ends between the two reads then shows as stopped rather
    // than as running with a dead pid.
    if (LockHeld(dir)) {
        if (have) {
            // A zero type in the record falls back to own-process.
            out->dwServiceType = rec.status.dwServiceType ? rec.status.dwServiceType : SERVICE_WIN32_OWN_PROCESS;
            out->dwCurrentState = rec.status.dwCurrentState;
            out->dwControlsAccepted = rec.status.dwControlsAccepted;
            out->dwWin32ExitCode = rec.status.dwWin32ExitCode;
            out->dwServiceSpecificExitCode = rec.status.dwServiceSpecificExitCode;
            out->dwCheckPoint = rec.status.dwCheckPoint;
            out->dwWaitHint = rec.status.dwWaitHint;
            out->dwProcessId = rec.pid;
        } else {
            // The lock is held but there is no readable record: the process has started but has
            // not yet written a status, so it shows as starting, with kStartTimeoutMs as the wait
            // hint.
            out->dwCurrentState = SERVICE_START_PENDING;
            out->dwWaitHint = kStartTimeoutMs;
        }
        return;
    }
    out->dwCurrentState = SERVICE_STOPPED;
    // No file means never started; a recorded STOPPED keeps its exit codes; any other recorded
    // state means the process ended without reporting a stop, e.g. RUNNING with no lock gives
    // ERROR_PROCESS_ABORTED.
    if (!have) {
        out->dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
    } else if (rec.status.dwCurrentState == SERVICE_STOPPED) {
        out->dwWin32ExitCode = rec.status.dwWin32ExitCode;
        out->dwServiceSpecificExitCode = rec.status.dwServiceSpecificExitCode;
    } else {
        out->dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    }
}

// ---- Control channel ----

bool ControlAddress(const std::string& dir, void* addrOut, unsigned* len, int* dirFd) {
    *dirFd = -1;
    // If dir + "/control" does not fit sun_path, the folder is opened with O_PATH and the socket
    // is addressed as /proc/self/fd/N/control. That descriptor is returned in *dirFd, and the
    // caller must keep it open through bind or connect, then close it.
    auto* addr = static_cast<sockaddr_un*>(addrOut);
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::string path = dir + "/control";
    if (path.size() >= sizeof addr->sun_path) {
        int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        path = "/proc/self/fd/" + std::to_string(fd) + "/control";
        if (path.size() >= sizeof addr->sun_path) {
            ::close(fd);
            return false;
        }
        *dirFd = fd;
    }
    // Copies the terminating NUL too; the length below counts it.
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *len = unsigned(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Gives the SERVICE_ACCEPT bit a service must have set to receive a control; INTERROGATE,
// DEVICEEVENT and unknown codes give 0.
DWORD AcceptFlagFor(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
        case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
        case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
        case SERVICE_CONTROL_NETBINDADD:
        case SERVICE_CONTROL_NETBINDREMOVE:
        case SERVICE_CONTROL_NETBINDENABLE:
        case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_ACCEPT_NETBINDCHANGE;
        case SERVICE_CONTROL_HARDWAREPROFILECHANGE: return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
        case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
        case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
        case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
        case SERVICE_CONTROL_TIMECHANGE: return SERVICE_ACCEPT_TIMECHANGE;
        case SERVICE_CONTROL_TRIGGEREVENT: return SERVICE_ACCEPT_TRIGGEREVENT;
        default: return 0;
    }
}

namespace {

// Waits until an absolute GetTickCount64 deadline and recomputes the remaining time after EINTR.
// Any readiness, including error or hangup, returns success and leaves the following recv or send
// to report the problem.
DWORD WaitFd(int fd, short events, ULONGLONG deadline) {
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return ERROR_TIMEOUT;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, int(deadline - now));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Win32FromErrno(errno);
        }
        if (r == 0) return ERROR_TIMEOUT;
        return ERROR_SUCCESS;
    }
}

}  // namespace

// One deadline covers the whole transfer, not each piece. A peer that closes or resets gives
// ERROR_BROKEN_PIPE; e.g. asking for 8 bytes when the peer sends 5 and closes ends with recv
// returning 0.
DWORD ReadFull(int fd, void* buf, size_t n, DWORD timeoutMs) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        DWORD w = WaitFd(fd, POLLIN, deadline);
        if (w != 0) return w;
        // MSG_DONTWAIT makes a spurious wakeup return EAGAIN and go back to WaitFd instead of
        // blocking past the deadline.
        ssize_t r = ::recv(fd, p + done, n - done, MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32FromErrno(errno);
        }
        if (r == 0) return ERROR_BROKEN_PIPE;
        done += size_t(r);
    }
    return ERROR_SUCCESS;
}

// Same deadline rule as ReadFull; MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE,
// which maps to ERROR_BROKEN_PIPE.
DWORD WriteFull(int fd, const void* buf, size_t n, DWORD timeoutMs) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        DWORD w = WaitFd(fd, POLLOUT, deadline);
        if (w != 0) return w;
        ssize_t r = ::send(fd, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return (errno == EPIPE || errno == ECONNRESET) ? ERROR_BROKEN_PIPE : Win32FromErrno(errno);
        }
        done += size_t(r);
    }
    return ERROR_SUCCESS;
}

// ---- System events ----

namespace {

// A power event carries only its type; data stays at its default.
ControlEvent PowerEvent(DWORD type) {
    ControlEvent e;
    e.control = SERVICE_CONTROL_POWEREVENT;
    e.eventType = type;
    return e;
}

}  // namespace

// The start of sleep gives one suspend event; the end gives an automatic resume followed by a user
// resume, in that order.
std::vector<ControlEvent> EventsForSleep(bool start) {
    if (start) return {PowerEvent(PBT_APMSUSPEND)};
    return {PowerEvent(PBT_APMRESUMEAUTOMATIC), PowerEvent(PBT_APMRESUMESUSPEND)};
}

// Only the start of shutdown yields an event; its end yields none.
std::vector<ControlEvent> EventsForShutdown(bool start) {
    if (!start) return {};
    ControlEvent e;
    e.control = SERVICE_CONTROL_SHUTDOWN;
    return {e};
}

// Decimal ids up to 0x7FFFFFFF are used as they are, e.g. "3" gives 3. Other ids, including larger
// numbers such as "2147483648", are hashed with the top bit forced on, so they cannot collide with
// numeric ids. A null or empty id gives 0xFFFFFFFF.
DWORD SessionIdFromLogind(const char* id) {
    if (!id || !*id) return 0xFFFFFFFFu;
    bool digits = true;
    uint64_t v = 0;
    for (const char* p = id; *p; ++p) {
        if (*p < '0' || *p > '9') {
            digits = false;
            break;
        }
        v = v * 10 + uint64_t(*p - '0');
        // Checking after each digit stops v before it can overflow.
        if (v > 0x7FFFFFFFu) {
            digits = false;
            break;
        }
    }
    if (digits) return DWORD(v);
    uint32_t h = 2166136261u;   // FNV-1a
    for (const char* p = id; *p; ++p) h = (h ^ uint8_t(*p)) * 16777619u;
    return h | 0x80000000u;
}

ControlEvent EventForSession(DWORD wtsEvent, const char* sessionId) {
    ControlEvent e;
    e.control = SERVICE_CONTROL_SESSIONCHANGE;
    e.eventType = wtsEvent;
    // The notification holds its own size and the session id, and is copied byte for byte as the
    // event's payload.
    WTSSESSION_NOTIFICATION n{sizeof(WTSSESSION_NOTIFICATION), SessionIdFromLogind(sessionId)};
    e.data.resize(sizeof n);
    std::memcpy(e.data.data(), &n, sizeof n);
    return e;
}

// A change of console session gives a disconnect for the old session before a connect for the new
// one. An empty side means no session; e.g. "" to "2" yields only a CONNECT for session 2, and
// equal ids yield nothing.
std::vector<ControlEvent> EventsForActiveSession(const std::string& from, const std::string& to) {
    std::vector<ControlEvent> out;
    if (from == to) return out;
    if (!from.empty()) out.push_back(EventForSession(WTS_CONSOLE_DISCONNECT, from.c_str()));
    if (!to.empty()) out.push_back(EventForSession(WTS_CONSOLE_CONNECT, to.c_str()));
    return out;
}

}  // namespace svc

// A null name gives an empty string, as an invalid name does.
std::string ServiceRuntimeDir(const char16_t* name) {
    if (!name) return std::string();
    return svc::RuntimeDirFor(name);
}

// An unknown code gives an empty string, never null.
const char* ServiceControlName(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP: return "STOP";
        case SERVICE_CONTROL_PAUSE: return "PAUSE";
        case SERVICE_CONTROL_CONTINUE: return "CONTINUE";
        case SERVICE_CONTROL_INTERROGATE: return "INTERROGATE";
        case SERVICE_CONTROL_SHUTDOWN: return "SHUTDOWN";
        case SERVICE_CONTROL_PARAMCHANGE: return "PARAMCHANGE";
        case SERVICE_CONTROL_NETBINDADD: return "NETBINDADD";
        case SERVICE_CONTROL_NETBINDREMOVE: return "NETBINDREMOVE";
        case SERVICE_CONTROL_NETBINDENABLE: return "NETBINDENABLE";
        case SERVICE_CONTROL_NETBINDDISABLE: return "NETBINDDISABLE";
        case SERVICE_CONTROL_DEVICEEVENT: return "DEVICEEVENT";
        case SERVICE_CONTROL_HARDWAREPROFILECHANGE: return "HARDWAREPROFILECHANGE";
        case SERVICE_CONTROL_POWEREVENT: return "POWEREVENT";
        case SERVICE_CONTROL_SESSIONCHANGE: return "SESSIONCHANGE";
        case SERVICE_CONTROL_PRESHUTDOWN: return "PRESHUTDOWN";
        case SERVICE_CONTROL_TIMECHANGE: return "TIMECHANGE";
        case SERVICE_CONTROL_TRIGGEREVENT: return "TRIGGEREVENT";
        default: return "";
    }
}

// An unknown state gives an empty string, never null.
const char* ServiceStateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case SERVICE_PAUSED: return "PAUSED";
        default: return "";
    }
}

}  // namespace kivo::platform
