// Service manager, manager side: service entries in the registry, starting the service process,
// queries and controls.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "kivo/platform/clock.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "service_internal.h"

// The caller's environment, filtered into the service's environment before fork.
extern char** environ;

// The object an SC_HANDLE points to. Manager handles have an empty name; service handles carry the
// service name, or kBuiltinWmi for the built-in one.
struct KivoScHandle {
    bool manager = false;
    DWORD access = 0;
    std::u16string name;   // services only
};

namespace kivo::platform::svc {
namespace {

// Every live handle. ValidHandle looks a pointer up here before the pointer is dereferenced, so
// closed or foreign pointers are rejected rather than read.
std::mutex g_handleMutex;
std::unordered_set<const KivoScHandle*> g_handles;

// Allocated with new and freed only by CloseServiceHandle.
SC_HANDLE NewHandle(bool manager, DWORD access, std::u16string name) {
    auto* h = new KivoScHandle;
    h->manager = manager;
    h->access = access;
    h->name = std::move(name);
    std::lock_guard<std::mutex> lock(g_handleMutex);
    g_handles.insert(h);
    return h;
}

// Also checks the handle's kind, so a manager handle is rejected where a service handle is
// expected, and the other way round.
bool ValidHandle(SC_HANDLE h, bool manager) {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    return h && g_handles.count(h) && h->manager == manager;
}

template <typename T>
T Fail(DWORD err, T value) {
    // Sets the thread's last error and returns value, so a failure path fits on one line.
    SetLastError(err);
    return value;
}

// ---- Registry values ----

LONG ReadString(HKEY key, const char16_t* name, std::u16string* out) {
    DWORD type = 0, size = 0;
    // The first query returns only the type and byte size; value types other than strings are
    // rejected before anything is read.
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return LONG(ERROR_INVALID_DATA);
    // size/2+1 characters keeps room for a terminator when the stored value lacks one. For
    // example, 10 bytes get 6 characters, cut back to 5 after the read.
    std::u16string buf(size / 2 + 1, u'\0');
    rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    if (rc != ERROR_SUCCESS) return rc;
    buf.resize(size / 2);
    // For REG_SZ and REG_EXPAND_SZ the value ends at the first NUL. REG_MULTI_SZ keeps its inner
    // NULs for SplitMultiSz.
    if (type != REG_MULTI_SZ) {
        size_t nul = buf.find(u'\0');
        if (nul != std::u16string::npos) buf.resize(nul);
    }
    *out = std::move(buf);
    return ERROR_SUCCESS;
}

LONG ReadDword(HKEY key, const char16_t* name, DWORD* out) {
    DWORD type = 0, v = 0, size = sizeof v;
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    if (rc != ERROR_SUCCESS) return rc;
    // A value of another type or size fails and leaves *out untouched, so callers keep their
    // defaults.
    if (type != REG_DWORD || size != sizeof v) return LONG(ERROR_INVALID_DATA);
    *out = v;
    return ERROR_SUCCESS;
}

LONG SetString(HKEY key, const char16_t* name, DWORD type, std::u16string_view value) {
    std::u16string v(value);
    // The size includes the terminating NUL; for example, u"ab" is stored as 6 bytes.
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                          DWORD((v.size() + 1) * sizeof(char16_t)));
}

LONG SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Length in characters of a double-NUL-terminated list, both terminators included (0 for null/empty).
size_t MultiSzChars(const char16_t* list) {
    // For example, u"a\0bc\0\0": the walk moves past "a" to 2, past "bc" to 5, stops at the NUL
    // there, and returns 5+1 = 6.
    if (!list || !*list) return 0;
    const char16_t* p = list;
    while (*p) p += U16Len(p) + 1;
    return size_t(p - list) + 1;
}

std::vector<std::u16string> SplitMultiSz(const std::u16string& s) {
    std::vector<std::u16string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(u'\0', pos);
        if (end == std::u16string::npos) end = s.size();
        // The list ends at the first empty string, so u"a\0\0b" yields only "a".
        if (end == pos) break;
        out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// ---- Runtime folder ----

void RemoveRuntimeFiles(const std::string& dir) {
    // Removes the files the starter and the dispatcher create, then the folder. rmdir fails
    // quietly if other files remain.
    for (const char* f : {"status", "control", "log", "log.1", "lock"}) ::unlink((dir + "/" + f).c_str());
    ::rmdir(dir.c_str());
}

// A status written by the starter has connected false and pid 0. START_PENDING gets
// kStartTimeoutMs as its wait hint; other states get 0.
StatusRecord PendingRecord(DWORD state, DWORD exitCode) {
    StatusRecord rec;
    rec.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    rec.status.dwCurrentState = state;
    rec.status.dwWin32ExitCode = exitCode;
    rec.status.dwWaitHint = state == SERVICE_START_PENDING ? kStartTimeoutMs : 0;
    return rec;
}

// ---- Starting the process ----

struct SpawnMsg {
    // The intermediate process sends 'P' with the service's pid, or 'E' if its fork failed. The
    // service process sends 'E' if a dup or exec failed.
    char tag;   // 'P' pid of the service process, 'E' errno of a failed step
    int value;
};

std::string StripQuotes(std::u16string path) {
    // Only a path quoted at both ends loses its quotes.
    if (path.size() >= 2 && path.front() == u'"' && path.back() == u'"') path = path.substr(1, path.size() - 2);
    return NativePath(path);
}

bool IsOurVariable(const char* kv) {
    // These variables are dropped from the inherited environment so the service sees only the
    // values Spawn sets.
    return std::strncmp(kv, "KIVO_ROOT=", 10) == 0 || std::strncmp(kv, "KIVO_SVC_", 9) == 0;
}

// Moves fd to number 10 or above with close-on-exec, so the child's dup2 onto 0 to 4 cannot
// overwrite a source before it has been copied. The original is closed.
int HighFd(int fd) {
    if (fd < 0) return -1;
    int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return h;
}

// Runs the image detached: new session, stdin from /dev/null, stdout and stderr appended to dir/log,
// the lock as descriptor 3 (KIVO_SVC_LOCKFD), nothing else inherited. The intermediate process ends
// at once so the service never becomes our zombie. *pid gets the service's pid.
DWORD Spawn(const std::string& image, const std::string& dir, std::u16string_view name, int lockFd,
            const std::vector<std::string>& args, pid_t* pid) {
    *pid = 0;
    ::rename((dir + "/log").c_str(), (dir + "/log.1").c_str());
    // The previous log is kept as log.1, one generation deep, and the new log is opened for
    // appending.
    int logFd = HighFd(::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
    int nullFd = HighFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The caller keeps lockFd. This copy is what the service process places on descriptor 3.
    int lockHigh = ::fcntl(lockFd, F_DUPFD_CLOEXEC, 10);
    int pipeFds[2] = {-1, -1};
    DWORD err = ERROR_SUCCESS;
    // The first failure's errno is kept and fork is skipped, but the closes below still run.
    if (logFd < 0 || nullFd < 0 || lockHigh < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) err = Win32FromErrno(errno);
    // Only the write end is moved high, because the children need it. The parent reads from
    // pipeFds[0].
    int pipeHigh = err == 0 ? HighFd(pipeFds[1]) : -1;
    if (err == 0 && pipeHigh < 0) err = Win32FromErrno(errno);

    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    std::vector<std::string> envStore;
    // The environment strings are built before fork, because the children only make
    // async-signal-safe calls.
    for (char** e = environ; e && *e; ++e) {
        if (!IsOurVariable(*e)) envStore.emplace_back(*e);
    }
    envStore.push_back("KIVO_ROOT=" + MachineRoot());
    envStore.push_back("KIVO_SVC_NAME=" + ToUtf8(name));
    // Matches the dup2 onto descriptor 3 below; InheritedLock in the dispatcher checks that it
    // really is the lock.
    envStore.push_back("KIVO_SVC_LOCKFD=3");
    envStore.push_back("KIVO_SVC_ARGC=" + std::to_string(args.size()));
    // Numbered from 1, the way ServiceThread reads them back.
    for (size_t i = 0; i < args.size(); ++i) envStore.push_back("KIVO_SVC_ARG" + std::to_string(i + 1) + "=" + args[i]);
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string imageCopy = image;
    // The image path is the only command-line argument; service arguments travel in the
    // environment.
    char* argv[] = {imageCopy.data(), nullptr};

    pid_t mid = -1;
    if (err == 0) {
        // _Fork runs no fork handlers, in line with doing only async-signal-safe work in the
        // children.
        mid = ::_Fork();
        if (mid < 0) err = Win32FromErrno(errno);
    }
    if (mid == 0) {
        // Intermediate process.
        ::setsid();
        pid_t g = ::_Fork();
        if (g != 0) {
            // The intermediate reports the service's pid, or the fork errno, and exits at once.
            SpawnMsg m{g > 0 ? 'P' : 'E', g > 0 ? int(g) : errno};
            ssize_t ignored = ::write(pipeHigh, &m, sizeof m);
            (void)ignored;
            ::_exit(0);
        }
        // The service process.
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        // Ignored signals and the blocked mask survive execve, so both are reset here; SIGTERM
        // must reach the dispatcher's handler.
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) ::signal(s, SIG_DFL);
        // Layout: 0 is /dev/null, 1 and 2 are the log, 3 is the lock (dup2 clears close-on-exec),
        // and 4 is the report pipe. The pipe keeps close-on-exec, so a successful exec closes it.
        if (::dup2(nullFd, 0) < 0 || ::dup2(logFd, 1) < 0 || ::dup2(logFd, 2) < 0 || ::dup2(lockHigh, 3) < 0 ||
            ::dup3(pipeHigh, 4, O_CLOEXEC) < 0) {
            SpawnMsg m{'E', errno};
            ssize_t ignored = ::write(pipeHigh, &m, sizeof m);
            (void)ignored;
            ::_exit(127);
        }
        ::close_range(5, ~0u, 0);
        if (::chdir("/") != 0) {
            // Keep going: the service does not rely on its working folder.
        }
        ::execve(argv[0], argv, envp.data());
        SpawnMsg m{'E', errno};
        // Written to 4 because the high copy of the pipe was closed by close_range.
        ssize_t ignored = ::write(4, &m, sizeof m);
        (void)ignored;
        ::_exit(127);
    }

    // The parent's write end must be closed, or the read below would never see end of file.
    if (pipeHigh >= 0) ::close(pipeHigh);
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    if (lockHigh >= 0) ::close(lockHigh);
    if (mid > 0) {
        int st = 0;
        // Reaps the intermediate process, retrying on EINTR.
        while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
        }
        SpawnMsg m{};
        // Reads until end of file, which arrives once both children have closed the pipe (a
        // successful exec closes descriptor 4). An 'E' after a 'P' means the exec failed.
        for (;;) {
            ssize_t n = ::read(pipeFds[0], &m, sizeof m);
            if (n < 0 && errno == EINTR) continue;
            if (n != ssize_t(sizeof m)) break;
            if (m.tag == 'P') *pid = m.value;
            if (m.tag == 'E' && err == 0) err = Win32FromErrno(m.value);
        }
        // A run that reported no pid and no error still counts as failed.
        if (err == 0 && *pid == 0) err = ERROR_PROCESS_ABORTED;
    }
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    return err;
}

// Waits until the started service's dispatcher has connected. 0, 1067 when the process ended first,
// 1053 on time-out (the process is then killed). pid 0: systemd runs the process, which takes the
// lock itself once it is up, so a free lock only means "not yet".
DWORD WaitConnected(const std::string& dir, pid_t pid, DWORD timeoutMs) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        StatusRecord rec;
        // Success as soon as the dispatcher has written its own status.
        if (ReadStatusFile(dir, &rec) == 0 && rec.connected) return ERROR_SUCCESS;
        // With a spawned pid, a free lock means the process ended. The status is read once more in
        // case it connected just before exiting.
        if (pid > 0 && !LockHeld(dir)) {
            if (ReadStatusFile(dir, &rec) == 0 && rec.connected) return ERROR_SUCCESS;
            WriteStatusFile(dir, PendingRecord(SERVICE_STOPPED, ERROR_PROCESS_ABORTED));
            return ERROR_PROCESS_ABORTED;
        }
        if (GetTickCount64() >= deadline) break;
        Sleep(10);
    }
    // Only a spawned process is killed. Then up to 200 waits of 10 ms (2 s) let the lock go free
    // before STOPPED is recorded.
    if (pid > 0) ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && LockHeld(dir); ++i) Sleep(10);
    WriteStatusFile(dir, PendingRecord(SERVICE_STOPPED, ERROR_SERVICE_REQUEST_TIMEOUT));
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

// Polls every 20 ms. Since it serves dependencies, both a stop and a time-out are reported as a
// dependency failure.
DWORD WaitRunning(std::u16string_view name, DWORD timeoutMs) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        SERVICE_STATUS_PROCESS st;
        QueryRuntimeStatus(name, &st);
        if (st.dwCurrentState == SERVICE_RUNNING) return ERROR_SUCCESS;
        if (st.dwCurrentState == SERVICE_STOPPED || GetTickCount64() >= deadline) return ERROR_SERVICE_DEPENDENCY_FAIL;
        Sleep(20);
    }
}

DWORD StartEntry(const ServiceEntry& entry, const std::vector<std::string>& args, int depth) {
    if (entry.deleteFlag) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (entry.startType == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;

    // Built-in and running dependencies pass. A stopped one is started recursively; a pending one
    // is only waited for.
    for (const auto& dep : entry.dependencies) {
        if (IsBuiltinService(dep)) continue;
        SERVICE_STATUS_PROCESS st;
        QueryRuntimeStatus(dep, &st);
        if (st.dwCurrentState == SERVICE_RUNNING) continue;
        ServiceEntry de;
        // The depth limit also ends dependency cycles: A needing B needing A fails at depth 8
        // instead of recursing forever.
        if (depth >= 8 || ReadServiceEntry(dep, &de) != 0) return ERROR_SERVICE_DEPENDENCY_FAIL;
        if (st.dwCurrentState == SERVICE_STOPPED) {
            DWORD e = StartEntry(de, {}, depth + 1);
            if (e != 0 && e != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
        }
        if (WaitRunning(dep, kStartTimeoutMs) != 0) return ERROR_SERVICE_DEPENDENCY_FAIL;
    }

    std::string dir = RuntimeDirFor(entry.name);
    DWORD err = MakeServiceDir(dir);
    if (err != 0) return err;

    int lockFd = -1;
    err = OpenAndLock(dir, &lockFd);
    // A process that has reported STOPPED may still be finishing: give it a moment.
    for (int i = 0; err == ERROR_SERVICE_ALREADY_RUNNING && i < 500; ++i) {
        StatusRecord rec;
        // Retried only while the holder's status says STOPPED, at most 500 tries of 10 ms (5 s).
        if (ReadStatusFile(dir, &rec) != 0 || rec.status.dwCurrentState != SERVICE_STOPPED) break;
        Sleep(10);
        err = OpenAndLock(dir, &lockFd);
    }
    // ERROR_SERVICE_ALREADY_RUNNING when a live process still holds the lock.
    if (err != 0) return err;

    std::string unitName = FolderName(entry.name);
    std::string unitFile = std::string(kSystemUnitDir) + "/" + UnitBase(unitName) + ".service";
    if (SystemdManagesMachine() && (::access(unitFile.c_str(), F_OK) == 0 || PackagedUnitExists(unitName))) {
        // The unit's process takes the lock itself.
        WriteStatusFile(dir, PendingRecord(SERVICE_START_PENDING, 0));
        ::close(lockFd);
        // The lock was released so the unit's process can take it. If systemd cannot start the
        // unit, the lock is taken again and the image is spawned directly.
        DWORD unitErr = 0;
        // pid 0 tells WaitConnected that a free lock means the process is not up yet, rather than
        // dead.
        if (SystemdStartUnit(unitName, &unitErr)) return WaitConnected(dir, 0, kStartTimeoutMs);
        // Fails if another starter took the lock in the meantime.
        err = OpenAndLock(dir, &lockFd);
        if (err != 0) return err;
    }

    // Start-pending is written before the spawn, so queries see the service as starting.
    err = WriteStatusFile(dir, PendingRecord(SERVICE_START_PENDING, 0));
    pid_t pid = 0;
    if (err == 0) err = Spawn(StripQuotes(entry.imagePath), dir, entry.name, lockFd, args, &pid);
    if (err != 0) {
        // A failed spawn is recorded as STOPPED with the error as its exit code.
        WriteStatusFile(dir, PendingRecord(SERVICE_STOPPED, err));
        ::close(lockFd);
        return err;
    }
    ::close(lockFd);   // the service process holds the lock now
    // The lock is closed only after Spawn, whose child holds its own copy, so it is never free in
    // between.
    return WaitConnected(dir, pid, kStartTimeoutMs);
}

}  // namespace

// Only the key itself must exist. Missing or malformed values leave the ServiceEntry defaults.
DWORD ReadServiceEntry(std::u16string_view name, ServiceEntry* entry) {
    if (!ValidServiceName(name)) return ERROR_INVALID_NAME;
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, EntryKeyPath(name).c_str(), 0, KEY_READ, &key);
    // A missing key becomes ERROR_SERVICE_DOES_NOT_EXIST; other registry errors pass through.
    if (rc == LONG(ERROR_FILE_NOT_FOUND) || rc == LONG(ERROR_PATH_NOT_FOUND)) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc != ERROR_SUCCESS) return DWORD(rc);
    ServiceEntry e;
    e.name = std::u16string(name);
    ReadString(key, u"DisplayName", &e.displayName);
    ReadString(key, u"ImagePath", &e.imagePath);
    ReadString(key, u"Description", &e.description);
    std::u16string deps;
    if (ReadString(key, u"DependOnService", &deps) == ERROR_SUCCESS) e.dependencies = SplitMultiSz(deps);
    ReadDword(key, u"Type", &e.type);
    ReadDword(key, u"Start", &e.startType);
    DWORD v = 0;
    if (ReadDword(key, u"DelayedAutostart", &v) == ERROR_SUCCESS) e.delayed = v != 0;
    v = 0;
    if (ReadDword(key, u"DeleteFlag", &v) == ERROR_SUCCESS) e.deleteFlag = v != 0;
    RegCloseKey(key);
    *entry = std::move(e);
    return ERROR_SUCCESS;
}

// A missing key counts as success, so removing twice is harmless. Unit files go only where systemd
// manages the machine.
DWORD RemoveServiceEntry(std::u16string_view name) {
    LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, EntryKeyPath(name).c_str());
    if (rc != ERROR_SUCCESS && rc != LONG(ERROR_FILE_NOT_FOUND)) return DWORD(rc);
    if (SystemdManagesMachine()) {
        RemoveUnitFiles(FolderName(name), kSystemUnitDir);
        SystemdReload();
    }
    return ERROR_SUCCESS;
}

void SyncSystemdUnits(std::u16string_view name) {
    // Nothing is written when a package ships the unit. Otherwise the unit is rebuilt from the
    // entry, with the display name falling back to the service name.
    if (!SystemdManagesMachine() || PackagedUnitExists(FolderName(name))) return;
    ServiceEntry e;
    if (ReadServiceEntry(name, &e) != 0) return;
    UnitInfo unit;
    unit.name = FolderName(name);
    unit.description = ToUtf8(e.displayName.empty() ? e.name : e.displayName);
    unit.imagePath = StripQuotes(e.imagePath);
    unit.startType = e.startType;
    unit.delayed = e.delayed;
    InstallUnitFiles(unit, kSystemUnitDir);
    SystemdReload();
}

}  // namespace kivo::platform::svc

using namespace kivo::platform;
using namespace kivo::platform::svc;

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
    // Only the local machine and the default database; empty strings count as omitted. The access
    // mask is stored and checked by later calls.
    if ((machine && *machine) || (database && *database)) return Fail<SC_HANDLE>(ERROR_NOT_SUPPORTED, nullptr);
    return NewHandle(true, access, std::u16string());
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    // A pointer that is not in the set (already closed, or never returned) fails rather than being
    // deleted.
    if (!handle || !g_handles.erase(handle)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    delete handle;
    return TRUE;
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR displayName, DWORD access, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR loadOrderGroup,
                         DWORD* tagId, LPCWSTR dependencies, LPCWSTR startName, LPCWSTR password) {
    if (!ValidHandle(manager, true)) return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) return Fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    if (!name || !ValidServiceName(name)) return Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    // tagId must be null, and start types above SERVICE_DISABLED are rejected.
    if (!binaryPath || !*binaryPath || startType > SERVICE_DISABLED || tagId)
        return Fail<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    if (IsBuiltinService(name)) return Fail<SC_HANDLE>(ERROR_SERVICE_EXISTS, nullptr);

    ServiceEntry existing;
    DWORD err = ReadServiceEntry(name, &existing);
    // An entry marked for deletion whose process has ended is removed and recreated; while its
    // process runs, creation fails.
    if (err == ERROR_SUCCESS) {
        if (!existing.deleteFlag) return Fail<SC_HANDLE>(ERROR_SERVICE_EXISTS, nullptr);
        if (LockHeld(RuntimeDirFor(name))) return Fail<SC_HANDLE>(ERROR_SERVICE_MARKED_FOR_DELETE, nullptr);
        err = RemoveServiceEntry(existing.name);
        if (err != 0) return Fail<SC_HANDLE>(err, nullptr);
    } else if (err != ERROR_SERVICE_DOES_NOT_EXIST) {
        return Fail<SC_HANDLE>(err, nullptr);
    }

    std::u16string path = EntryKeyPath(name);
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS) return Fail<SC_HANDLE>(DWORD(rc), nullptr);
    // The key was created between the read above and now, so another creator got there first.
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        return Fail<SC_HANDLE>(ERROR_SERVICE_EXISTS, nullptr);
    }
    rc = SetDword(key, u"Type", serviceType);
    if (rc == ERROR_SUCCESS) rc = SetDword(key, u"Start", startType);
    if (rc == ERROR_SUCCESS) rc = SetDword(key, u"ErrorControl", errorControl);
    if (rc == ERROR_SUCCESS) rc = SetString(key, u"ImagePath", REG_EXPAND_SZ, binaryPath);
    // The display name defaults to the service name, and the account to LocalSystem.
    if (rc == ERROR_SUCCESS) rc = SetString(key, u"DisplayName", REG_SZ, displayName && *displayName ? displayName : name);
    if (rc == ERROR_SUCCESS) rc = SetString(key, u"ObjectName", REG_SZ, startName && *startName ? startName : u"LocalSystem");
    if (rc == ERROR_SUCCESS && loadOrderGroup && *loadOrderGroup) rc = SetString(key, u"Group", REG_SZ, loadOrderGroup);
    // The dependency list is stored as given, with both terminators.
    size_t depChars = MultiSzChars(dependencies);
    if (rc == ERROR_SUCCESS && depChars > 0)
        rc = RegSetValueExW(key, u"DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(dependencies),
                            DWORD(depChars * sizeof(char16_t)));
    RegCloseKey(key);
    // A partly written entry is removed so no half-configured service remains.
    if (rc != ERROR_SUCCESS) {
        RemoveServiceEntry(name);
        return Fail<SC_HANDLE>(DWORD(rc), nullptr);
    }
    (void)password;
    // Units are synced only after the key is complete; the new handle gets the requested access.
    SyncSystemdUnits(name);
    return NewHandle(false, access, name);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
    if (!ValidHandle(manager, true)) return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
    if (!name || !ValidServiceName(name)) return Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    // The built-in name always opens, under the spelling kBuiltinWmi.
    if (IsBuiltinService(name)) return NewHandle(false, access, kBuiltinWmi);
    ServiceEntry e;
    DWORD err = ReadServiceEntry(name, &e);
    if (err != 0) {
        // The registry cannot be read (a damaged database, say): a service that is running can still
        // be queried, controlled and stopped, which needs only its runtime folder.
        if (err != ERROR_SERVICE_DOES_NOT_EXIST && LockHeld(RuntimeDirFor(name))) return NewHandle(false, access, name);
        return Fail<SC_HANDLE>(err, nullptr);
    }
    if (e.deleteFlag && !LockHeld(RuntimeDirFor(name))) {
        // Marked for deletion and its process has ended: finish the deletion.
        RemoveServiceEntry(e.name);
        return Fail<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
    }
    return NewHandle(false, access, e.name);
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    if (!ValidHandle(service, false)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (!(service->access & SERVICE_CHANGE_CONFIG)) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    if (IsBuiltinService(service->name)) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    // Only the description and delayed-start levels are handled.
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_DELAYED_AUTO_START_INFO)
        return Fail<BOOL>(ERROR_INVALID_LEVEL, FALSE);
    if (!info) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, EntryKeyPath(service->name).c_str(), 0, KEY_ALL_ACCESS, &key);
    if (rc == LONG(ERROR_FILE_NOT_FOUND)) return Fail<BOOL>(ERROR_SERVICE_DOES_NOT_EXIST, FALSE);
    if (rc != ERROR_SUCCESS) return Fail<BOOL>(DWORD(rc), FALSE);
    if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
        const auto* d = static_cast<const SERVICE_DESCRIPTIONW*>(info);
        // A null description leaves the value as it is; an empty one deletes it, and deleting an
        // absent value counts as success.
        if (d->lpDescription) {
            if (*d->lpDescription) {
                rc = SetString(key, u"Description", REG_SZ, d->lpDescription);
            } else {
                rc = RegDeleteValueW(key, u"Description");
                if (rc == LONG(ERROR_FILE_NOT_FOUND)) rc = ERROR_SUCCESS;
            }
        }
    } else {
        const auto* d = static_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(info);
        rc = SetDword(key, u"DelayedAutostart", d->fDelayedAutostart ? 1u : 0u);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return Fail<BOOL>(DWORD(rc), FALSE);
    // Only the delayed-start setting changes the systemd units.
    if (infoLevel == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) SyncSystemdUnits(service->name);
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    if (!ValidHandle(service, false)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (!(service->access & SERVICE_START)) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    // The built-in service counts as always running and cannot be started.
    if (IsBuiltinService(service->name)) return Fail<BOOL>(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
    if (argc > 0 && !argv) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; ++i) {
        // Every argument must be non-null; they are passed on as UTF-8.
        if (!argv[i]) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
        args.push_back(ToUtf8(argv[i]));
    }
    ServiceEntry e;
    DWORD err = ReadServiceEntry(service->name, &e);
    if (err == 0) err = StartEntry(e, args, 0);
    if (err != 0) return Fail<BOOL>(err, FALSE);
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded) {
    if (!ValidHandle(service, false)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (level != SC_STATUS_PROCESS_INFO) return Fail<BOOL>(ERROR_INVALID_LEVEL, FALSE);
    if (!bytesNeeded) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (!buffer || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
    if (!(service->access & SERVICE_QUERY_STATUS)) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    SERVICE_STATUS_PROCESS st;
    QueryRuntimeStatus(service->name, &st);
    std::memcpy(buffer, &st, sizeof st);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (!ValidHandle(service, false)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (!status) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    if (!(service->access & SERVICE_QUERY_STATUS)) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    SERVICE_STATUS_PROCESS st;
    QueryRuntimeStatus(service->name, &st);
    // Copies only the leading SERVICE_STATUS part of SERVICE_STATUS_PROCESS.
    std::memcpy(status, &st, sizeof *status);
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    DWORD err = SendServiceControl(service, control, 0, nullptr, 0, status, nullptr);
    if (err != 0) return Fail<BOOL>(err, FALSE);
    return TRUE;
}

// A running service only gets DeleteFlag, and its entry goes later: after its dispatcher run, or
// at the next OpenServiceW or CreateServiceW. A stopped one is removed at once together with its
// runtime files.
BOOL DeleteService(SC_HANDLE service) {
    if (!ValidHandle(service, false)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (!(service->access & DELETE)) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    if (IsBuiltinService(service->name)) return Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    ServiceEntry e;
    DWORD err = ReadServiceEntry(service->name, &e);
    if (err != 0) return Fail<BOOL>(err, FALSE);
    if (e.deleteFlag) return Fail<BOOL>(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    std::string dir = RuntimeDirFor(e.name);
    if (LockHeld(dir)) {
        HKEY key = nullptr;
        LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, EntryKeyPath(e.name).c_str(), 0, KEY_ALL_ACCESS, &key);
        if (rc == ERROR_SUCCESS) {
            rc = SetDword(key, u"DeleteFlag", 1);
            RegCloseKey(key);
        }
        if (rc != ERROR_SUCCESS) return Fail<BOOL>(DWORD(rc), FALSE);
        return TRUE;
    }
    err = RemoveServiceEntry(e.name);
    if (err != 0) return Fail<BOOL>(err, FALSE);
    RemoveRuntimeFiles(dir);
    return TRUE;
}

namespace kivo::platform {

DWORD SendServiceControl(SC_HANDLE service, DWORD control, DWORD eventType, const void* data, DWORD dataSize,
                         SERVICE_STATUS* status, DWORD* handlerResult) {
    if (!ValidHandle(service, false)) return ERROR_INVALID_HANDLE;
    if (control == 0 || control > 255 || dataSize > kMaxControlData || (dataSize > 0 && !data))
        return ERROR_INVALID_PARAMETER;
    // For example, SERVICE_CONTROL_STOP needs SERVICE_STOP. Interrogate needs SERVICE_INTERROGATE,
    // and codes not listed need SERVICE_USER_DEFINED_CONTROL.
    DWORD need = SERVICE_USER_DEFINED_CONTROL;
    switch (control) {
        case SERVICE_CONTROL_STOP: need = SERVICE_STOP; break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_PARAMCHANGE:
        case SERVICE_CONTROL_NETBINDADD:
        case SERVICE_CONTROL_NETBINDREMOVE:
        case SERVICE_CONTROL_NETBINDENABLE:
        case SERVICE_CONTROL_NETBINDDISABLE: need = SERVICE_PAUSE_CONTINUE; break;
        case SERVICE_CONTROL_INTERROGATE: need = SERVICE_INTERROGATE; break;
        default: break;
    }
    if (!(service->access & need)) return ERROR_ACCESS_DENIED;

    SERVICE_STATUS_PROCESS now;
    QueryRuntimeStatus(service->name, &now);
    // The status is filled before any delivery, so failed calls still return the current status.
    if (status) std::memcpy(status, &now, sizeof *status);
    // Only interrogate succeeds on the built-in service.
    if (IsBuiltinService(service->name))
        return control == SERVICE_CONTROL_INTERROGATE ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
    if (now.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;

    std::string dir = RuntimeDirFor(service->name);
    sockaddr_un addr;
    unsigned len = 0;
    int dirFd = -1;
    if (!ControlAddress(dir, &addr, &len, &dirFd)) return ERROR_FILENAME_EXCED_RANGE;
    // Never blocks in connect: while the dispatcher's queue is full the attempt is repeated until the
    // connect deadline passes, and then the control has timed out.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (dirFd >= 0) ::close(dirFd);
        return Win32FromErrno(errno);
    }
    const ULONGLONG connectDeadline = GetTickCount64() + kConnectTimeoutMs;
    int rc;
    int connectErr = 0;
    for (;;) {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
        connectErr = errno;
        // EINTR is retried at once. EAGAIN means the backlog is full and is retried every 20 ms
        // until kConnectTimeoutMs; any other error ends the loop.
        if (rc == 0 || (connectErr != EINTR && connectErr != EAGAIN)) break;
        if (connectErr == EAGAIN) {
            if (GetTickCount64() >= connectDeadline) break;
            Sleep(20);
        }
    }
    if (dirFd >= 0) ::close(dirFd);
    if (rc != 0) {
        ::close(fd);
        if (connectErr == EAGAIN) return ERROR_SERVICE_REQUEST_TIMEOUT;
        if (connectErr == EACCES || connectErr == EPERM) return ERROR_ACCESS_DENIED;
        // No dispatcher listening: not yet (start pending) or not any more.
        QueryRuntimeStatus(service->name, &now);
        if (status) std::memcpy(status, &now, sizeof *status);
        // Refused for lack of a listener: NOT_ACTIVE if the service has stopped meanwhile,
        // otherwise it cannot accept controls yet.
        return now.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // The header and the data go out in one buffer with a single WriteFull.
    std::vector<uint8_t> msg(sizeof(ControlRequest) + dataSize);
    ControlRequest req{kRequestMagic, control, eventType, dataSize};
    std::memcpy(msg.data(), &req, sizeof req);
    if (dataSize) std::memcpy(msg.data() + sizeof req, data, dataSize);
    // The write and the read each get kControlTimeoutMs, so a control can take up to twice that.
    DWORD err = WriteFull(fd, msg.data(), msg.size(), kControlTimeoutMs);
    ControlReply reply{};
    if (err == 0) err = ReadFull(fd, &reply, sizeof reply, kControlTimeoutMs);
    ::close(fd);
    if (err == ERROR_TIMEOUT) return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (err == ERROR_BROKEN_PIPE) {
        // The service went away while handling the code (a stop that ended the process at once).
        QueryRuntimeStatus(service->name, &now);
        if (status) std::memcpy(status, &now, sizeof *status);
        // A stop whose process ended before replying counts as success; anything else reports the
        // service as not active.
        return now.dwCurrentState == SERVICE_STOPPED && control == SERVICE_CONTROL_STOP ? ERROR_SUCCESS
                                                                                         : ERROR_SERVICE_NOT_ACTIVE;
    }
    if (err != 0) return err;
    // A reply without the expected magic is treated as invalid data and ignored.
    if (reply.magic != kReplyMagic) return ERROR_INVALID_DATA;
    if (status) *status = reply.status;
    if (handlerResult) *handlerResult = reply.handlerResult;
    // reply.error is Deliver's result, 0 when the handler ran; the handler's own return value goes
    // through handlerResult.
    return reply.error;
}

}  // namespace kivo::platform
