// Login sessions from the fake below the machine root, logind, or utmp (in that order; see session.h),
// per-session object names, and session notifications to windows.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kivo/platform/root.h"
#include "kivo/platform/session.h"
#include "kivo/platform/text.h"
#include "service_internal.h"
#include "sync_internal.h"
#include "window_internal.h"

#include "lazy_lib.h"

namespace kivo::platform {
namespace {

using sync::Fail;

// Session number meaning "no session", returned for example when no console session is active. It
// is distinct from session 0.
constexpr DWORD kNoSession = 0xFFFFFFFFu;

// Reads in 4 KiB chunks and stops once 1 MiB has been gathered, so the last chunk may pass that by
// up to 4 KiB. Returns false only on an open or read error, and errno is kept across close.
bool ReadSmallFile(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n;
    out->clear();
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out->size() < 1 << 20) out->append(buf, size_t(n));
    int e = errno;
    ::close(fd);
    errno = e;
    return n >= 0;
}

// Strips newlines, carriage returns and spaces from the end, and only spaces from the start; tabs
// are kept.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

// Returns the decimal value, or none for empty text, "none" or trailing non-digits. For example "
// 3\n" gives 3 and "3a" gives none.
DWORD ParseId(const std::string& text, DWORD none) {
    std::string t = Trim(text);
    if (t.empty() || t == "none") return none;
    char* end = nullptr;
    unsigned long v = std::strtoul(t.c_str(), &end, 10);
    return (end && *end == 0) ? DWORD(v) : none;
}

// The fake is in force while FakeSessionDir()/active exists, whatever it contains.
bool FakeActive() { return ::access((FakeSessionDir() + "/active").c_str(), F_OK) == 0; }

// logind is used only on the real root, with /run/systemd/seats present and the systemd library
// loadable at run time.
bool UseLogind() {
#ifdef KIVO_HAVE_LIBSYSTEMD
    return MachineRoot() == "/" && ::access("/run/systemd/seats", F_OK) == 0 &&
           lazy::Available(lazy::Library::kSystemd);
#else
    return false;
#endif
}

bool ProcessExists(DWORD pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// ---- utmp ----

std::string ActiveVt() {
    // The file names the foreground console, such as "tty2". An unreadable file gives empty text,
    // which VtNumber turns into 0.
    std::string t;
    if (!ReadSmallFile(SysClassDir() + "/tty/tty0/active", &t)) return std::string();
    return Trim(t);
}

// Scans the utmp file under the machine root for a USER_PROCESS entry on line, such as "tty2", and
// copies the user of the first match. ut_line and ut_user are fixed-size fields that need not end
// in NUL, hence strnlen.
bool UtmpUserOnLine(const std::string& line, std::string* user) {
    std::string path = UnderRoot("var/run/utmp");
    if (utmpxname(path.c_str()) != 0) return false;
    setutxent();
    bool found = false;
    while (utmpx* u = getutxent()) {
        if (u->ut_type == USER_PROCESS && line == std::string(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line))) {
            if (user) *user = std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
            found = true;
            break;
        }
    }
    endutxent();
    return found;
}

// Number of a "ttyN" line, or 0 for any other shape: "tty3" gives 3, while "tty" and "pts/1" give
// 0.
DWORD VtNumber(const std::string& line) {
    if (line.compare(0, 3, "tty") != 0 || line.size() < 4) return 0;
    return ParseId(line.substr(3), 0);
}

// The active console counts as a session only if someone is logged in on it. For example tty2 with
// a utmp login gives 2, and a bare login prompt on tty2 gives kNoSession.
DWORD UtmpActive() {
    std::string vt = ActiveVt();
    DWORD n = VtNumber(vt);
    return n != 0 && UtmpUserOnLine(vt, nullptr) ? n : kNoSession;
}

// Under utmp the session number is the process's controlling virtual console, or 0 when its
// terminal is not one.
bool UtmpProcessSession(DWORD pid, DWORD* id) {
    std::string stat;
    if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
    // Searches from the last ')' because the command name in parentheses may itself contain ')' or
    // spaces.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // Fields after the name: state ppid pgrp session tty_nr
    char state;
    int ppid, pgrp, sid;
    unsigned ttyNr = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d %u", &state, &ppid, &pgrp, &sid, &ttyNr) != 5) return false;
    // tty_nr holds the major number in bits 8 to 19 and the minor in bits 0 to 7 plus 20 to 31.
    // Major 4 with minor 1 to 63 is ttyN, so 0x0402 (major 4, minor 2) gives session 2; a
    // pseudo-terminal or no terminal gives 0.
    unsigned major = (ttyNr >> 8) & 0xFFF, minor = (ttyNr & 0xFF) | ((ttyNr >> 12) & 0xFFF00);
    *id = (major == 4 && minor >= 1 && minor <= 63) ? minor : 0;
    return true;
}

// ---- logind ----

#ifdef KIVO_HAVE_LIBSYSTEMD
DWORD LogindActive() {
    // seat0's active logind session, numbered by SessionIdFromLogind; no active session gives
    // kNoSession.
    char* s = nullptr;
    DWORD id = kNoSession;
    if (lazy::sd_seat_get_active("seat0", &s, nullptr) >= 0 && s) id = svc::SessionIdFromLogind(s);
    std::free(s);
    return id;
}

// The logind id of a session number ("" when there is none).
std::string LogindIdOf(DWORD id) {
    // The first session whose number equals id wins, but every entry is still freed. A negative
    // count skips the loop.
    char** sessions = nullptr;
    int n = lazy::sd_get_sessions(&sessions);
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (out.empty() && svc::SessionIdFromLogind(sessions[i]) == id) out = sessions[i];
        std::free(sessions[i]);
    }
    std::free(sessions);
    return out;
}
#endif

// Reentrant lookup. An unknown uid, or an entry too large for the 4 KiB buffer, gives empty text.
std::string UserOfUid(uid_t uid) {
    passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
    return std::string();
}

// "DOMAIN\user" or "user" of a session; false when the session has no user.
bool SessionUser(DWORD id, std::string* user) {
    // Under the fake, FakeSessionDir()/<id>.user is read first. Failing that, a non-zero session
    // equal to this process's own is given the effective user.
    if (id == kNoSession) return false;
    if (FakeActive()) {
        std::string t;
        if (ReadSmallFile(FakeSessionDir() + "/" + std::to_string(id) + ".user", &t) && !Trim(t).empty()) {
            *user = Trim(t);
            return true;
        }
        DWORD mine = 0;
        if (id != 0 && ProcessIdToSessionId(0, &mine) && mine == id) {
            *user = UserOfUid(::geteuid());
            return !user->empty();
        }
        return false;
    }
#ifdef KIVO_HAVE_LIBSYSTEMD
    // The number is mapped back to a logind id, and that session's uid gives the user.
    if (UseLogind()) {
        std::string sid = LogindIdOf(id);
        uid_t uid;
        if (sid.empty() || lazy::sd_session_get_uid(sid.c_str(), &uid) < 0) return false;
        *user = UserOfUid(uid);
        return !user->empty();
    }
#endif
    // Under utmp, session N is the login on ttyN, and session 0 never has a user.
    return id != 0 && UtmpUserOnLine("tty" + std::to_string(id), user);
}

// Host name up to its first dot, in upper case: "build01.lan" gives "BUILD01". One byte less than
// the buffer is passed, so a truncated name still ends in NUL.
std::string HostDomain() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string h = host;
    size_t dot = h.find('.');
    if (dot != std::string::npos) h.resize(dot);
    for (char& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
    return h;
}

// A buffer the caller frees with WTSFreeMemory.
LPWSTR AllocText(const std::u16string& s, DWORD* bytes) {
    // The terminator is copied too and counted in *bytes, so "ab" reports 6.
    size_t n = (s.size() + 1) * sizeof(char16_t);
    auto* p = static_cast<char16_t*>(std::malloc(n));
    if (!p) return nullptr;
    std::memcpy(p, s.c_str(), n);
    if (bytes) *bytes = DWORD(n);
    return p;
}

bool ScopedName(std::u16string_view name) {
    return name.substr(0, 6) == u"Local\\" || name == u"KIVOViewerTool_MW_Mutex" || name == u"KIVOViewerTool_AP_Mutex";
}

}  // namespace

std::string FakeSessionDir() { return RuntimeDir() + "/session"; }

// A scoped name gets the calling process's session as a prefix, so Local\x in session 2 becomes
// Session\2\Local\x. Other names pass unchanged.
std::u16string SessionScopedObjectName(std::u16string_view name) {
    if (!ScopedName(name)) return std::u16string(name);
    DWORD id = 0;
    if (!ProcessIdToSessionId(0, &id)) id = 0;
    return u"Session\\" + ToUtf16(std::to_string(id)) + u"\\" + std::u16string(name);
}

// Writes the fake active session, storing kNoSession as "none", through a temporary file named
// with the pid and then a rename. If the session changed, it notifies services and windows with a
// console disconnect for the old session, followed by a console connect for the new one.
DWORD SwitchFakeActiveSession(DWORD id) {
    DWORD from = WTSGetActiveConsoleSessionId();
    std::string dir = FakeSessionDir();
    DWORD err = MakeDirs(dir, 0755);
    if (err != 0) return err;
    std::string tmp = dir + "/.active." + std::to_string(::getpid());
    std::string text = id == kNoSession ? "none\n" : std::to_string(id) + "\n";
    // O_NOFOLLOW makes open fail instead of writing through a symlink at the temporary name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Win32FromErrno(errno);
    ::fchmod(fd, 0644);
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), (dir + "/active").c_str()) != 0) {
        err = Win32FromErrno(errno);
        ::unlink(tmp.c_str());
        // errno may be 0 after a short write, so a zero code becomes ERROR_WRITE_FAULT.
        return err ? err : ERROR_WRITE_FAULT;
    }
    if (from == id) return ERROR_SUCCESS;
    auto notify = [](DWORD event, DWORD session) {
        WTSSESSION_NOTIFICATION n{sizeof(WTSSESSION_NOTIFICATION), session};
        win::NotifyServices(SERVICE_CONTROL_SESSIONCHANGE, event, &n, sizeof n);
        win::BroadcastSystemEvent(win::SystemEvent{win::EventKind::Session, event, LPARAM(session)});
    };
    if (from != kNoSession) notify(WTS_CONSOLE_DISCONNECT, from);
    if (id != kNoSession) notify(WTS_CONSOLE_CONNECT, id);
    return ERROR_SUCCESS;
}

}  // namespace kivo::platform

using namespace kivo::platform;
using kivo::platform::sync::Fail;

// Checks the sources in the file's order: the fake while it is active, then logind, then utmp.
DWORD WTSGetActiveConsoleSessionId() {
    if (FakeActive()) {
        std::string t;
        if (!ReadSmallFile(FakeSessionDir() + "/active", &t)) return kNoSession;
        return ParseId(t, kNoSession);
    }
#ifdef KIVO_HAVE_LIBSYSTEMD
    if (UseLogind()) return LogindActive();
#endif
    return UtmpActive();
}

// pid 0 means the caller. Under the fake, or while the caller has KIVO_SESSION set, the session is
// that variable's value, or 0 when it is absent. For another process the value is read from
// /proc/<pid>/environ, and the last assignment wins.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    if (!sessionId) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    bool self = processId == 0 || processId == GetCurrentProcessId();
    DWORD pid = self ? GetCurrentProcessId() : processId;
    if (!self && !ProcessExists(pid)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (FakeActive() || std::getenv("KIVO_SESSION")) {
        // The fake: the number in the process's KIVO_SESSION.
        if (self) {
            const char* v = std::getenv("KIVO_SESSION");
            *sessionId = v ? ParseId(v, 0) : 0;
            return TRUE;
        }
        std::string env;
        if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/environ", &env))
            return Fail(errno == ENOENT ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED, FALSE);
        *sessionId = 0;
        size_t pos = 0;
        while (pos < env.size()) {
            size_t end = env.find('\0', pos);
            if (end == std::string::npos) end = env.size();
            if (env.compare(pos, 13, "KIVO_SESSION=") == 0) *sessionId = ParseId(env.substr(pos + 13, end - pos - 13), 0);
            pos = end + 1;
        }
        return TRUE;
    }
#ifdef KIVO_HAVE_LIBSYSTEMD
    if (UseLogind()) {
        char* s = nullptr;
        int r = lazy::sd_pid_get_session(pid_t(pid), &s);
        *sessionId = r >= 0 && s ? svc::SessionIdFromLogind(s) : 0;
        std::free(s);
        return TRUE;
    }
#endif
    if (!UtmpProcessSession(pid, sessionId)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    return TRUE;
}

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                 DWORD* bytesReturned) {
    if (server != WTS_CURRENT_SERVER_HANDLE || !buffer) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (sessionId == WTS_CURRENT_SESSION && !ProcessIdToSessionId(0, &sessionId)) return FALSE;
    auto dword = [&](DWORD v) {
        auto* p = static_cast<DWORD*>(std::malloc(sizeof(DWORD)));
        if (!p) return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        *p = v;
        *buffer = reinterpret_cast<LPWSTR>(p);
        if (bytesReturned) *bytesReturned = sizeof(DWORD);
        return TRUE;
    };
    switch (infoClass) {
        case WTSSessionId: return dword(sessionId);
        case WTSConnectState:
            // Only the active console session is reported active; every other id, existing or not,
            // reports disconnected.
            return dword(sessionId == WTSGetActiveConsoleSessionId() ? DWORD(WTSActive) : DWORD(WTSDisconnected));
        case WTSUserName:
        case WTSDomainName: {
            std::string user;
            if (!SessionUser(sessionId, &user)) {
                // A session without a user (or no such session) answers empty text, as for session 0.
                user.clear();
            }
            std::string domain = HostDomain();
            size_t bs = user.find('\\');
            if (bs != std::string::npos) {
                domain = user.substr(0, bs);
                user = user.substr(bs + 1);
            }
            LPWSTR p = AllocText(ToUtf16(infoClass == WTSUserName ? user : domain), bytesReturned);
            if (!p) return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
            *buffer = p;
            return TRUE;
        }
        default: return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
}

void WTSFreeMemory(void* memory) { std::free(memory); }

// Lists each numeric /proc entry with its session and the base name of its executable, or comm
// when exe cannot be read. The result is one allocated block holding the array and then all names
// back to back, so a single WTSFreeMemory frees both.
BOOL WTSEnumerateProcessesW(HANDLE server, DWORD reserved, DWORD version, WTS_PROCESS_INFOW** info, DWORD* count) {
    if (server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 || version != 1 || !info || !count)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    struct Proc {
        DWORD pid, session;
        std::u16string name;
    };
    std::vector<Proc> procs;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            unsigned long pid = std::strtoul(e->d_name, &end, 10);
            if (!end || *end || pid == 0) continue;
            std::string base = std::string("/proc/") + e->d_name;
            char exe[4096];
            ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
            std::string name;
            if (n > 0) {
                name.assign(exe, size_t(n));
                const std::string deleted = " (deleted)";
                // A replaced binary's link ends in " (deleted)", so "/usr/bin/foo (deleted)"
                // yields "foo".
                if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
                    name.resize(name.size() - deleted.size());
                // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole name is
                // kept.
                name = name.substr(name.rfind('/') + 1);
            } else if (ReadSmallFile(base + "/comm", &name)) {
                name = Trim(name);
            } else {
                continue;   // gone meanwhile
            }
            DWORD session = 0;
            // A process whose session cannot be read is listed in session 0.
            if (!ProcessIdToSessionId(DWORD(pid), &session)) session = 0;
            procs.push_back(Proc{DWORD(pid), session, ToUtf16(name)});
        }
        ::closedir(d);
    }
    size_t bytes = procs.size() * sizeof(WTS_PROCESS_INFOW);
    for (auto& p : procs) bytes += (p.name.size() + 1) * sizeof(char16_t);
    // An empty list still allocates one byte, so the caller always gets a pointer it can free.
    auto* block = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
    if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    auto* arr = reinterpret_cast<WTS_PROCESS_INFOW*>(block);
    auto* text = reinterpret_cast<char16_t*>(block + procs.size() * sizeof(WTS_PROCESS_INFOW));
    for (size_t i = 0; i < procs.size(); ++i) {
        arr[i] = WTS_PROCESS_INFOW{procs[i].session, procs[i].pid, text, nullptr};
        std::memcpy(text, procs[i].name.c_str(), (procs[i].name.size() + 1) * sizeof(char16_t));
        text += procs[i].name.size() + 1;
    }
    *info = arr;
    *count = DWORD(procs.size());
    return TRUE;
}

// Only windows found by LookupLocal are accepted. The flags argument is ignored, and notification
// is switched on for the window.
BOOL WTSRegisterSessionNotification(HWND hwnd, DWORD) {
    kivo::platform::win::LocalInfo info;
    if (!kivo::platform::win::LookupLocal(hwnd, &info)) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    kivo::platform::win::SetSessionNotify(hwnd, true);
    return TRUE;
}

BOOL WTSUnRegisterSessionNotification(HWND hwnd) {
    kivo::platform::win::LocalInfo info;
    if (!kivo::platform::win::LookupLocal(hwnd, &info)) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    kivo::platform::win::SetSessionNotify(hwnd, false);
    return TRUE;
}
