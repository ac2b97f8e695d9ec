// Windows across processes: the runtime entries that FindWindowW reads, and the delivery thread that
// takes requests from other processes (and the system's notifications) into this process's queues.
//
// R/run/kivo/win (sticky, writable by every user) holds
//   w<pid>-<seq>  one entry per window: "tid=", "session=", "class=" and "title=" lines (names in hex of
//                 their UTF-8). The owner keeps an open-file-description write lock on it for the
//                 window's life, so a crashed owner's entry is never taken for a live one; the entry is
//                 written under a temporary name and renamed once locked. The owner's user is the
//                 file's owner, never anything written in it.
//   p<pid>        the process's delivery socket (SOCK_SEQPACKET, one request and one reply per
//                 connection). The delivery thread takes requests only from the owner's user or root,
//                 as the kernel reports the peer (SO_PEERCRED).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kivo/platform/monitor.h"
#include "kivo/platform/root.h"
#include "kivo/platform/session.h"
#include "kivo/platform/text.h"
#include "service_internal.h"
#include "sync_internal.h"
#include "window_internal.h"

#include "lazy_lib.h"

namespace kivo::platform::win {
namespace {

using sync::Fail;

// Checked on both ends so a packet of the right size but from something else is not taken as a
// request or reply; kReplyTimeoutMs bounds how long SendRequest waits for an owner.
constexpr uint32_t kRequestMagic = 0x4B574E31u;   // "KWN1"
constexpr uint32_t kReplyMagic = 0x4B575231u;     // "KWR1"
constexpr int kReplyTimeoutMs = 5000;

// One fixed-size packet per request; pad keeps wParam 8-aligned, and the receiver accepts only a
// packet of exactly this size.
struct WireRequest {
    uint32_t magic;
    uint32_t kind;
    uint64_t hwnd;
    uint32_t msg;
    uint32_t pad;
    uint64_t wParam;
    int64_t lParam;
};
// error is a Win32 code, 0 on success; answer is used only by Iconic requests.
struct WireReply {
    uint32_t magic;
    uint32_t error;
    uint32_t answer;
};

// Called on every use, so a removed directory is recreated; chmod after mkdir gives the sticky,
// world-writable mode the umask would strip, and an existing directory keeps its mode.
std::string WinDir() {
    std::string base = RuntimeDir();
    MakeDirs(base, 0755);
    std::string dir = base + "/win";
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
    return dir;
}

// pid 1234, seq 5 gives "w1234-5", and its temporary name ".tw1234-5".
std::string EntryName(uint32_t pid, uint32_t seq) { return "w" + std::to_string(pid) + "-" + std::to_string(seq); }
std::string SocketPath(uint32_t pid) { return WinDir() + "/p" + std::to_string(pid); }

// Each UTF-8 byte becomes two lowercase hex digits, so newlines or '=' in a name cannot break the
// line format; "A" becomes "41".
std::string Hex(const std::u16string& s) {
    static const char* k = "0123456789abcdef";
    std::string out;
    for (unsigned char c : ToUtf8(s)) {
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}

// Reads digit pairs, so "41" gives "A"; a trailing odd digit is ignored.
std::u16string Unhex(const std::string& h) {
    std::string raw;
    auto val = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    for (size_t i = 0; i + 1 < h.size(); i += 2) raw += char(val(h[i]) * 16 + val(h[i + 1]));
    return ToUtf16(raw);
}

// The path must fit together with its terminating NUL, which the memset provides; the length
// counts that NUL.
bool SockAddr(const std::string& path, sockaddr_un* addr, socklen_t* len) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    *len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// ---- this process's entries and delivery thread ----

struct Delivery {
    std::mutex m;
    // The open descriptors keep each entry's write lock held; closing one lets readers treat the
    // entry as dead.
    std::map<HWND, int> entryFds;   // locked entry files of this process's windows
    std::map<HWND, std::string> entryPaths;
    bool started = false;
    uint32_t pid = 0;   // the process the thread was started in (a forked child starts its own)
    int listenFd = -1;
    // An eventfd written to interrupt the poll so a newly set signalFd joins the poll set.
    int wakeFd = -1;
    std::atomic<int> signalFd{-1};
};

Delivery& D() {
    static Delivery* d = new Delivery;
    return *d;
}

// MSG_NOSIGNAL: a sender that already hung up gives an ignored error instead of SIGPIPE.
void Reply(int fd, uint32_t err, uint32_t answer) {
    WireReply r{kReplyMagic, err, answer};
    (void)!::send(fd, &r, sizeof r, MSG_NOSIGNAL);
}

// Runs on the delivery thread, one connection at a time; the peer gets up to one second to send
// its request. Malformed packets are dropped without a reply, and only root or this process's
// effective user are served.
void HandleConnection(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (sync::PollRetry(&p, 1, 1000) <= 0) return;
    WireRequest req;
    ssize_t n = ::recv(fd, &req, sizeof req, 0);
    if (n != ssize_t(sizeof req) || req.magic != kRequestMagic) return;
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid())) {
        Reply(fd, ERROR_ACCESS_DENIED, 0);
        return;
    }
    HWND hwnd = reinterpret_cast<HWND>(uintptr_t(req.hwnd));
    LocalInfo info;
    switch (RequestKind(req.kind)) {
        case RequestKind::Post:
            if (!LookupLocal(hwnd, &info)) return Reply(fd, ERROR_INVALID_WINDOW_HANDLE, 0);
            // Answer first: the message may end this process (WM_CLOSE) before a later answer is sent.
            // A post that fails after the answer is a window that went away just after taking it.
            Reply(fd, 0, 0);
            PostQueueMessage(info.tid, MSG{hwnd, req.msg, WPARAM(req.wParam), LPARAM(req.lParam), 0});
            return;
        case RequestKind::Show:
            if (!LookupLocal(hwnd, &info)) return Reply(fd, ERROR_INVALID_WINDOW_HANDLE, 0);
            // Answered before the show is applied, for the same reason as Post: the hook or the
            // posted message may end this process.
            Reply(fd, 0, 0);
            ApplyShowRequest(hwnd, int(intptr_t(req.wParam)), true);
            return;
        case RequestKind::Iconic: {
            bool iconic = false;
            if (!LocalIconic(hwnd, &iconic)) return Reply(fd, ERROR_INVALID_WINDOW_HANDLE, 0);
            return Reply(fd, 0, iconic ? 1 : 0);
        }
        case RequestKind::Event:
            // Queued before the answer, so that the sender knows the windows have it when it returns.
            DeliverSystemEvent(SystemEvent{EventKind(req.msg), WPARAM(req.wParam), LPARAM(req.lParam)});
            return Reply(fd, 0, 0);
    }
    // Reached only for a kind outside the enum.
    Reply(fd, ERROR_INVALID_PARAMETER, 0);
}

// Drains the non-blocking signalfd. The delivery thread blocks all signals, so with no windows the
// signal's default disposition is restored, it is unblocked in this thread and raised, and SIGTERM
// or SIGHUP then ends the process; otherwise each window's owner thread is sent WM_ENDSESSION.
void OnSessionEndSignal(int sfd) {
    signalfd_siginfo si;
    while (::read(sfd, &si, sizeof si) == ssize_t(sizeof si)) {
        std::vector<HWND> windows = LocalWindows();
        if (windows.empty()) {
            // Nobody to tell: the signal ends the process as it would have without routing.
            ::signal(int(si.ssi_signo), SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, int(si.ssi_signo));
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(int(si.ssi_signo));
            continue;
        }
        for (HWND h : windows) {
            LocalInfo info;
            if (LookupLocal(h, &info)) PostQueueMessage(info.tid, MSG{h, WM_ENDSESSION, TRUE, 0, 0});
        }
    }
}

#ifdef KIVO_HAVE_LIBUDEV
// Connected drm connectors (card*-*/status) below the machine root.
int ConnectedOutputs() {
    // "disconnected" is not counted because the status must start with "connected".
    int n = 0;
    std::string dir = SysClassDir() + "/drm";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strchr(e->d_name, '-') == nullptr) continue;
            int fd = ::open((dir + "/" + e->d_name + "/status").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buf[16] = {};
            ssize_t r = ::read(fd, buf, sizeof buf - 1);
            ::close(fd);
            if (r > 0 && std::strncmp(buf, "connected", 9) == 0) ++n;
        }
        ::closedir(d);
    }
    return n;
}
#endif

// Listens on the delivery socket, the wake eventfd, the signalfd, logind and udev. The poll set is
// rebuilt each round, so a signalFd set later is picked up after a wake; logindAt and udevAt mark
// where the logind and udev descriptors start, since the earlier ones vary.
void DeliveryLoop(Delivery* d) {
    svc::LogindWatcher logind;
    bool useLogind = svc::LogindWanted() && ::access((FakeSessionDir() + "/active").c_str(), F_OK) != 0 &&
                     logind.Open("kivo-windows");
    if (useLogind) logind.ReleaseDelay();   // windows are told, they do not hold up a suspend
#ifdef KIVO_HAVE_LIBUDEV
    udev* ud = nullptr;
    udev_monitor* mon = nullptr;
    int outputs = 0;
    // Where udev runs (its control socket is there); the library is loaded only then.
    if (MachineRoot() == "/" && ::access("/run/udev/control", F_OK) == 0 && (ud = lazy::udev_new()) != nullptr) {
        mon = lazy::udev_monitor_new_from_netlink(ud, "udev");
        if (mon && lazy::udev_monitor_filter_add_match_subsystem_devtype(mon, "drm", nullptr) >= 0 &&
            lazy::udev_monitor_enable_receiving(mon) >= 0) {
            outputs = ConnectedOutputs();
        } else if (mon) {
            lazy::udev_monitor_unref(mon);
            mon = nullptr;
        }
    }
#endif
    for (;;) {
        std::vector<pollfd> fds{{d->listenFd, POLLIN, 0}, {d->wakeFd, POLLIN, 0}};
        int sfd = d->signalFd.load();
        if (sfd >= 0) fds.push_back({sfd, POLLIN, 0});
        size_t logindAt = fds.size();
        if (useLogind) {
            fds.push_back({logind.BusFd(), POLLIN, 0});
            if (logind.MonitorFd() >= 0) fds.push_back({logind.MonitorFd(), POLLIN, 0});
        }
        size_t udevAt = fds.size();
#ifdef KIVO_HAVE_LIBUDEV
        if (mon) fds.push_back({lazy::udev_monitor_get_fd(mon), POLLIN, 0});
#endif
        // Any poll failure ends the loop and the thread.
        if (sync::PollRetry(fds.data(), fds.size(), -1) < 0) return;
        if (fds[0].revents) {
            // One connection per wakeup, handled inline and closed; more pending ones keep the
            // socket readable for the next round.
            int c = ::accept4(d->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                HandleConnection(c);
                ::close(c);
            }
        }
        if (fds[1].revents) {
            // Only drains the counter; its sole purpose was waking the poll.
            uint64_t v;
            (void)!::read(d->wakeFd, &v, sizeof v);
        }
        // fds[2] is the signalfd only when sfd was pushed this round.
        if (sfd >= 0 && fds[2].revents) OnSessionEndSignal(sfd);
        bool logindReady = false;
        for (size_t i = logindAt; i < udevAt; ++i) logindReady = logindReady || fds[i].revents;
        if (logindReady) {
            std::vector<svc::ControlEvent> events;
            logind.Process(&events, nullptr);
            logind.ReleaseDelay();
            for (auto& e : events) {
                if (e.control == SERVICE_CONTROL_POWEREVENT) {
                    DeliverSystemEvent(SystemEvent{EventKind::Power, e.eventType, 0});
                } else if (e.control == SERVICE_CONTROL_SESSIONCHANGE && e.data.size() >= sizeof(WTSSESSION_NOTIFICATION)) {
                    WTSSESSION_NOTIFICATION n;
                    // Copied out with memcpy because the event's byte buffer need not be aligned
                    // for the struct.
                    std::memcpy(&n, e.data.data(), sizeof n);
                    DeliverSystemEvent(SystemEvent{EventKind::Session, e.eventType, LPARAM(n.dwSessionId)});
                }
            }
        }
#ifdef KIVO_HAVE_LIBUDEV
        // Pending udev devices are drained and the change is judged only by the connected count: 2
        // to 1 gives DBT_DEVICEREMOVECOMPLETE, while 1 to 2 or 1 to 1 gives DBT_DEVICEARRIVAL.
        if (mon && udevAt < fds.size() && fds[udevAt].revents) {
            while (udev_device* dev = lazy::udev_monitor_receive_device(mon)) lazy::udev_device_unref(dev);
            int now = ConnectedOutputs();
            DeliverSystemEvent(SystemEvent{EventKind::Device, now < outputs ? DBT_DEVICEREMOVECOMPLETE : DBT_DEVICEARRIVAL, 0});
            outputs = now;
        }
#endif
    }
}

}  // namespace

// Started once per process id: a forked child has a different pid and none of the parent's
// threads, so it starts its own.
bool EnsureDeliveryThread() {
    Delivery& d = D();
    std::lock_guard<std::mutex> lock(d.m);
    uint32_t me = GetCurrentProcessId();
    if (d.started && d.pid == me) return true;
    std::string path = SocketPath(me);
    sockaddr_un addr;
    socklen_t len;
    if (!SockAddr(path, &addr, &len)) return Fail(ERROR_FILENAME_EXCED_RANGE, false);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Win32FromErrno(errno), false);
    ::unlink(path.c_str());   // left by an earlier process with this pid
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
        DWORD err = Win32FromErrno(errno);
        ::close(fd);
        return Fail(err, false);
    }
    ::chmod(path.c_str(), 0666);   // anyone may connect; the delivery thread checks who did
    d.listenFd = fd;
    d.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d.pid = me;
    // The thread takes no signals (session-end signals reach it through the signalfd only).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(DeliveryLoop, &d).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    d.started = true;
    return true;
}

// The loop reads signalFd each round; the eventfd write makes it start a new round now. If the
// thread is not started yet, the fd is picked up on its first round.
void SetSignalFd(int fd) {
    Delivery& d = D();
    d.signalFd.store(fd);
    if (d.wakeFd >= 0) {
        uint64_t one = 1;
        (void)!::write(d.wakeFd, &one, sizeof one);
    }
}

// The entry is written under a temporary name, locked, then renamed into place, so no reader ever
// sees an unlocked or partial entry under its final name. O_EXCL and O_NOFOLLOW refuse any file or
// symlink another user left at the temporary name in the shared directory.
bool PublishWindow(HWND hwnd, DWORD tid, const std::u16string& cls, const std::u16string& title) {
    uint32_t pid, seq;
    if (!DecodeHwnd(hwnd, &pid, &seq)) return Fail(ERROR_INVALID_WINDOW_HANDLE, false);
    if (!EnsureDeliveryThread()) return false;
    DWORD session = 0;
    ProcessIdToSessionId(0, &session);
    std::string dir = WinDir();
    std::string tmp = dir + "/.t" + EntryName(pid, seq);
    std::string path = dir + "/" + EntryName(pid, seq);
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Win32FromErrno(errno), false);
    ::fchmod(fd, 0644);
    std::string text = "tid=" + std::to_string(tid) + "\nsession=" + std::to_string(session) + "\nclass=" + Hex(cls) +
                       "\ntitle=" + Hex(title) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && sync::OfdLock(fd, F_WRLCK, 0) &&
              ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // errno is taken before close and unlink can change it.
        DWORD err = Win32FromErrno(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(err ? err : ERROR_ACCESS_DENIED, false);
    }
    Delivery& d = D();
    std::lock_guard<std::mutex> lock(d.m);
    // The descriptor stays open to hold the lock for the window's life; only WithdrawWindow closes
    // it.
    d.entryFds[hwnd] = fd;
    d.entryPaths[hwnd] = path;
    return true;
}

// An unknown handle is ignored, so unpublished windows and a second withdrawal are harmless. The
// file is unlinked before the lock is released by close, so no reader ever sees it unlocked.
void WithdrawWindow(HWND hwnd) {
    Delivery& d = D();
    std::lock_guard<std::mutex> lock(d.m);
    auto it = d.entryFds.find(hwnd);
    if (it == d.entryFds.end()) return;
    ::unlink(d.entryPaths[hwnd].c_str());
    ::close(it->second);
    d.entryFds.erase(it);
    d.entryPaths.erase(hwnd);
}

namespace {

// Reads one entry file; false when it is malformed or its owner no longer holds it.
bool ReadEntryFile(const std::string& dir, const std::string& name, RemoteEntry* out) {
    unsigned long pid = 0, seq = 0;
    char tail = 0;
    // The name must match exactly; the %c conversion would make the count 3 for "w12-3x", so
    // trailing text is refused.
    if (std::sscanf(name.c_str(), "w%lu-%lu%c", &pid, &seq, &tail) != 2 || pid == 0 || seq == 0) return false;
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    // Live means a regular file with one link whose write lock another descriptor still holds;
    // O_NONBLOCK keeps the open from hanging on a FIFO planted under an entry name.
    bool alive = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                 sync::OfdHeldElsewhere(fd, F_RDLCK, 0);
    std::string text;
    if (alive) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, size_t(n));
    }
    ::close(fd);
    if (!alive) {
        // A dead owner's leftover (or anything else that is not an entry): out of everyone's way.
        if (::access(path.c_str(), F_OK) == 0) ::unlink(path.c_str());
        return false;
    }
    RemoteEntry e;
    e.hwnd = MakeHwnd(uint32_t(pid), uint32_t(seq));
    e.pid = uint32_t(pid);
    // The owner's uid comes from the file's owner, never from the text.
    e.uid = st.st_uid;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), val = line.substr(eq + 1);
        // Unknown keys are ignored; missing keys leave 0 or an empty name.
        if (key == "tid") e.tid = uint32_t(std::strtoul(val.c_str(), nullptr, 10));
        if (key == "session") e.session = uint32_t(std::strtoul(val.c_str(), nullptr, 10));
        if (key == "class") e.cls = Unhex(val);
        if (key == "title") e.title = Unhex(val);
    }
    *out = std::move(e);
    return true;
}

// Entries of every session, sorted by (pid, seq); sequence numbers only grow, so this is creation
// order per process.
std::vector<RemoteEntry> AllLiveEntries() {
    std::string dir = WinDir();
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, RemoteEntry>> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* de = ::readdir(d)) {
            if (de->d_name[0] != 'w') continue;
            RemoteEntry e;
            if (!ReadEntryFile(dir, de->d_name, &e)) continue;
            uint32_t pid, seq;
            DecodeHwnd(e.hwnd, &pid, &seq);
            found.push_back({{pid, seq}, std::move(e)});
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RemoteEntry> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace

bool ReadLiveEntry(HWND hwnd, RemoteEntry* out) {
    uint32_t pid, seq;
    if (!DecodeHwnd(hwnd, &pid, &seq)) return false;
    return ReadEntryFile(WinDir(), EntryName(pid, seq), out);
}

std::vector<RemoteEntry> LiveEntries() {
    DWORD mine = 0;
    if (!ProcessIdToSessionId(0, &mine)) mine = 0;
    std::vector<RemoteEntry> all = AllLiveEntries();
    // If the session cannot be read, mine stays 0 and every window is returned.
    if (mine == 0) return all;   // outside any session: every window
    std::vector<RemoteEntry> out;
    for (auto& e : all)
        if (e.session == mine) out.push_back(std::move(e));
    return out;
}

// An Event for this process is delivered directly without a socket. Other requests need the
// window's live entry, and the socket found by lstat must be a socket owned by the entry's user,
// so a socket another user planted under that name is refused. The owner's error code is returned
// as it is; no reply within five seconds gives ERROR_TIMEOUT.
DWORD SendRequest(uint32_t pid, RequestKind kind, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                  uint32_t* answer) {
    uint32_t ownerUid;
    if (kind == RequestKind::Event) {
        if (pid == GetCurrentProcessId()) {
            DeliverSystemEvent(SystemEvent{EventKind(msg), wParam, lParam});
            return 0;
        }
        // Events name a process, not a window, so no owner uid is compared.
        ownerUid = uint32_t(-1);
    } else {
        RemoteEntry e;
        if (!ReadLiveEntry(hwnd, &e)) return ERROR_INVALID_WINDOW_HANDLE;
        ownerUid = e.uid;
    }
    std::string path = SocketPath(pid);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return ERROR_INVALID_WINDOW_HANDLE;
    if (ownerUid != uint32_t(-1) && st.st_uid != ownerUid) return ERROR_INVALID_WINDOW_HANDLE;   // not its socket
    sockaddr_un addr;
    socklen_t len;
    if (!SockAddr(path, &addr, &len)) return ERROR_FILENAME_EXCED_RANGE;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return Win32FromErrno(errno);
    DWORD err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        err = ERROR_INVALID_WINDOW_HANDLE;   // the process is gone
    } else {
        WireRequest req{kRequestMagic, uint32_t(kind), uint64_t(reinterpret_cast<uintptr_t>(hwnd)), msg, 0,
                        uint64_t(wParam), int64_t(lParam)};
        WireReply rep{};
        pollfd p{fd, POLLIN, 0};
        if (::send(fd, &req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req)) {
            err = ERROR_INVALID_WINDOW_HANDLE;
        } else if (sync::PollRetry(&p, 1, kReplyTimeoutMs) <= 0) {
            err = ERROR_TIMEOUT;
        } else if (::recv(fd, &rep, sizeof rep, 0) != ssize_t(sizeof rep) || rep.magic != kReplyMagic) {
            err = ERROR_INVALID_WINDOW_HANDLE;
        } else {
            err = rep.error;
            if (answer) *answer = rep.answer;
        }
    }
    ::close(fd);
    return err;
}

// Uses every session's entries; the set sends each process one request, and failed sends are
// ignored.
void BroadcastSystemEvent(const SystemEvent& ev) {
    std::set<uint32_t> pids;
    for (const RemoteEntry& e : AllLiveEntries()) pids.insert(e.pid);
    for (uint32_t pid : pids) SendRequest(pid, RequestKind::Event, nullptr, UINT(ev.kind), ev.wParam, ev.lParam, nullptr);
}

}  // namespace kivo::platform::win

namespace kivo::platform {

// Runs once per process. SIGTERM and SIGHUP are blocked in the calling thread, and threads started
// after it inherit the mask, so the signalfd can read them while they are pending; the delivery
// thread then routes them.
bool RouteSessionEndSignals() {
    static std::mutex m;
    static int fd = -1;
    std::lock_guard<std::mutex> lock(m);
    if (fd >= 0) return true;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return sync::Fail(Win32FromErrno(errno), false);
    win::SetSignalFd(fd);
    return win::EnsureDeliveryThread();
}

// Removes sockets, entries and temporary entries whose process no longer exists, and returns how
// many were removed.
size_t RemoveStaleWindowObjects() {
    std::string dir = win::WinDir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    size_t removed = 0;
    while (dirent* e = ::readdir(d)) {
        // "p<pid>", "w<pid>-<n>", ".tw<pid>-<n>": the pid of the process that made it.
        const char* name = e->d_name;
        const char* digits = name[0] == 'p' || name[0] == 'w'    ? name + 1
                             : std::strncmp(name, ".tw", 3) == 0 ? name + 3
                                                                 : nullptr;
        // Names without a nonzero leading digit are skipped, among them "." and "..".
        if (!digits || *digits < '1' || *digits > '9') continue;
        char* end = nullptr;
        unsigned long pid = std::strtoul(digits, &end, 10);
        // A socket name must be all digits; for entries only the leading pid is read, so "w4321-7"
        // yields 4321.
        if (pid == 0 || pid > 0x7fffffffUL || (name[0] == 'p' && *end != '\0')) continue;
        // Only ESRCH counts as dead; EPERM means a process exists but belongs to another user.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;   // alive (or not ours to judge)
        if (::unlinkat(::dirfd(d), name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

}  // namespace kivo::platform
