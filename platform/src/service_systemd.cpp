// Service manager and systemd: unit files for installed services, starting through systemd, and
// logind's power and session signals. The sd-bus parts need libsystemd (KIVO_HAVE_LIBSYSTEMD); without
// it units are still written and linked (systemd reads them at the next boot) and logind is not watched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kivo/platform/root.h"
#include "service_internal.h"

#include "lazy_lib.h"

namespace kivo::platform::svc {

// Escapes a service name into a unit base name. ASCII letters, digits, ':', '_', '-' and any '.'
// that is not the first byte pass through, and every other byte becomes \x plus two lowercase hex
// digits. For example "my svc" becomes "my\x20svc" and ".a" becomes "\x2ea". Install, removal,
// start and the timer's Unit= line all call this, so their names agree.
std::string UnitBase(const std::string& name) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                     c == '_' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            out += char(c);
        } else {
            out += "\\x";
            // High nibble first, then low nibble, so the byte 0xC3 is written as "\xc3".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

// Text for a unit setting: specifiers (%) and variables ($) escaped, line breaks removed.
std::string UnitValue(const std::string& s) {
    std::string out;
    for (char c : s) {
        // Doubling keeps systemd from expanding a specifier such as %n, or a $VAR reference, that
        // appears inside the name or path.
        if (c == '%') {
            out += "%%";
        } else if (c == '$') {
            out += "$$";
        } else if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// A quoted word of a command line or an Environment= assignment.
std::string UnitQuoted(const std::string& s) {
    std::string out = "\"";
    // Quoting runs on UnitValue's output, so a '%' already became "%%". Backslashes and double
    // quotes are then backslash-escaped, so a"b\c is written as "a\"b\\c".
    for (char c : UnitValue(s)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes path.tmp and renames it over path, so a reader sees either the old file or the complete
// new one. The result is a Win32 error code. On failure the temporary file is removed and path
// keeps its old content.
DWORD WriteFileAtomic(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Win32FromErrno(errno);
    ::fchmod(fd, 0644);
    // A single write call. A short write counts as failure and is not retried.
    ssize_t n = ::write(fd, text.data(), text.size());
    // errno is saved before close can overwrite it.
    int e = errno;
    ::close(fd);
    if (n != ssize_t(text.size())) {
        ::unlink(tmp.c_str());
        // A short write that reported no errno is mapped to ERROR_WRITE_FAULT.
        return n < 0 ? Win32FromErrno(e) : ERROR_WRITE_FAULT;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        e = errno;
        ::unlink(tmp.c_str());
        return Win32FromErrno(e);
    }
    return ERROR_SUCCESS;
}

// Creates linkDir if needed and puts a symlink to target at linkDir/file. An existing entry is
// unlinked first because symlink fails when the name exists, so reinstalling replaces an old link.
DWORD Link(const std::string& target, const std::string& linkDir, const std::string& file) {
    DWORD err = MakeDirs(linkDir, 0755);
    if (err != 0) return err;
    std::string link = linkDir + "/" + file;
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) return Win32FromErrno(errno);
    return ERROR_SUCCESS;
}

// Errors are ignored because callers use this where the path may not exist.
void Unlink(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

// Builds the .service unit. Text from the caller goes through UnitValue, and the name and image
// path through UnitQuoted, so a newline or % in them cannot start a new setting or act as a
// specifier. An empty description falls back to the name.
std::string ServiceUnitText(const UnitInfo& unit) {
    std::string t;
    t += "# Written by the service manager for the service \"" + UnitValue(unit.name) + "\"; removed with it.\n";
    t += "[Unit]\n";
    t += "Description=" + UnitValue(unit.description.empty() ? unit.name : unit.description) + "\n";
    t += "After=local-fs.target\n\n";
    t += "[Service]\n";
    t += "Type=simple\n";
    // The service learns its own name from KIVO_SVC_NAME. The whole assignment is one quoted word,
    // so spaces in the name survive.
    t += "Environment=" + UnitQuoted("KIVO_SVC_NAME=" + unit.name) + "\n";
    t += "ExecStart=" + UnitQuoted(unit.imagePath) + "\n";
    t += "KillMode=mixed\n";
    t += "TimeoutStopSec=30\n\n";
    t += "[Install]\n";
    t += "WantedBy=multi-user.target\n";
    return t;
}

// Timer for a delayed start. It fires 120 seconds after boot and starts the .service with the same
// escaped base name, which InstallUnitFiles writes beside it.
std::string TimerUnitText(const UnitInfo& unit) {
    std::string t;
    t += "# Written by the service manager for the service \"" + UnitValue(unit.name) + "\"; removed with it.\n";
    t += "[Unit]\n";
    t += "Description=Delayed start of " + UnitValue(unit.description.empty() ? unit.name : unit.description) + "\n\n";
    t += "[Timer]\n";
    t += "OnBootSec=120\n";
    t += "Unit=" + UnitBase(unit.name) + ".service\n\n";
    t += "[Install]\n";
    t += "WantedBy=timers.target\n";
    return t;
}

// Writes the .service file first, then sets the links to match the start type. A boot-time start
// with delayed set is enabled through the timer, any other boot-time start through
// multi-user.target.wants, and other start types get no link. The links of the other modes are
// removed each time, so a changed start type leaves no stale enablement. Errors from those unlinks
// are not checked.
DWORD InstallUnitFiles(const UnitInfo& unit, const std::string& unitDir) {
    std::string base = UnitBase(unit.name);
    std::string service = unitDir + "/" + base + ".service";
    std::string timer = unitDir + "/" + base + ".timer";
    std::string serviceWants = unitDir + "/multi-user.target.wants";
    std::string timerWants = unitDir + "/timers.target.wants";
    DWORD err = MakeDirs(unitDir, 0755);
    if (err == 0) err = WriteFileAtomic(service, ServiceUnitText(unit));
    if (err != 0) return err;
    // Three start types count as starting at boot. For example, SERVICE_AUTO_START with delayed
    // set takes the timer branch.
    bool atBoot = unit.startType == SERVICE_AUTO_START || unit.startType == SERVICE_BOOT_START ||
                  unit.startType == SERVICE_SYSTEM_START;
    if (atBoot && unit.delayed) {
        // The direct link is dropped so that at boot the service is started only through the
        // timer.
        Unlink(serviceWants + "/" + base + ".service");
        err = WriteFileAtomic(timer, TimerUnitText(unit));
        if (err == 0) err = Link(timer, timerWants, base + ".timer");
    } else {
        Unlink(timerWants + "/" + base + ".timer");
        // The timer file is deleted too, because only the delayed mode uses it.
        Unlink(timer);
        if (atBoot) {
            err = Link(service, serviceWants, base + ".service");
        } else {
            Unlink(serviceWants + "/" + base + ".service");
        }
    }
    return err;
}

// Deletes both links, the timer and the service file. Only a failure to delete the service file is
// reported, and ENOENT counts as success, so removing twice is harmless.
DWORD RemoveUnitFiles(const std::string& name, const std::string& unitDir) {
    std::string base = UnitBase(name);
    Unlink(unitDir + "/multi-user.target.wants/" + base + ".service");
    Unlink(unitDir + "/timers.target.wants/" + base + ".timer");
    Unlink(unitDir + "/" + base + ".timer");
    if (::unlink((unitDir + "/" + base + ".service").c_str()) != 0 && errno != ENOENT) return Win32FromErrno(errno);
    return ERROR_SUCCESS;
}

bool PackagedUnitExists(const std::string& name) {
    // The name is escaped with UnitBase, so the packaged unit is found under the same file name an
    // installed one would have.
    for (const char* dir : {"/lib/systemd/system", "/usr/lib/systemd/system"})
        if (::access((std::string(dir) + "/" + UnitBase(name) + ".service").c_str(), F_OK) == 0) return true;
    return false;
}

// Needs the machine root to be the real root and /run/systemd/system to exist, the usual sign that
// systemd is running as init.
bool SystemdManagesMachine() { return MachineRoot() == "/" && ::access("/run/systemd/system", F_OK) == 0; }

// A non-empty KIVO_LOGIND overrides detection: "0" turns watching off and any other value turns it
// on. When it is unset or empty, watching needs the real root and /run/systemd/seats.
bool LogindWanted() {
    const char* v = std::getenv("KIVO_LOGIND");
    if (v && *v) return std::strcmp(v, "0") != 0;
    return MachineRoot() == "/" && ::access("/run/systemd/seats", F_OK) == 0;
}

#ifdef KIVO_HAVE_LIBSYSTEMD

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kLoginSession = "org.freedesktop.login1.Session";

}  // namespace

// Asks the systemd manager to reload its unit files so newly written ones are seen. Every failure,
// including having no system bus, is dropped.
void SystemdReload() {
    sd_bus* bus = nullptr;
    if (lazy::sd_bus_open_system(&bus) < 0) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    lazy::sd_bus_call_method(bus, kSystemd, kSystemdPath, kSystemdManager, "Reload", &error, nullptr, "");
    lazy::sd_bus_error_free(&error);
    lazy::sd_bus_flush_close_unref(bus);
}

// Starts the escaped .service in "replace" mode. sd-bus returns negative errno values, so -r is
// mapped to a Win32 code. *err is written only on failure.
bool SystemdStartUnit(const std::string& name, DWORD* err) {
    sd_bus* bus = nullptr;
    int r = lazy::sd_bus_open_system(&bus);
    if (r < 0) {
        *err = Win32FromErrno(-r);
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string unit = UnitBase(name) + ".service";
    r = lazy::sd_bus_call_method(bus, kSystemd, kSystemdPath, kSystemdManager, "StartUnit", &error, &reply, "ss",
                           unit.c_str(), "replace");
    if (r < 0) *err = Win32FromErrno(-r);
    lazy::sd_bus_error_free(&error);
    lazy::sd_bus_message_unref(reply);
    lazy::sd_bus_flush_close_unref(bus);
    return r >= 0;
}

// Holds LogindWatcher's state: the bus with its signal matches, an optional login monitor, the
// delay-lock descriptor and the last seen active session. sink and shuttingDown point into the
// caller's storage only while Process runs, and callbacks are dispatched only from Process.
struct LogindWatcher::Impl {
    sd_bus* bus = nullptr;
    sd_login_monitor* monitor = nullptr;
    // -1 while no delay lock is held; otherwise this descriptor is the lock.
    int inhibitFd = -1;
    std::string who;
    std::string activeSession;
    std::vector<ControlEvent>* sink = nullptr;
    bool* shuttingDown = nullptr;

    // Outside Process there is no sink, so the events are dropped.
    void Emit(std::vector<ControlEvent> events) {
        if (!sink) return;
        for (auto& e : events) sink->push_back(std::move(e));
    }

    // A delay lock: suspend and shutdown wait (up to logind's limit) until we have handed the event on.
    void TakeDelay() {
        // At most one lock is held at a time, so a call while one is held does nothing.
        if (inhibitFd >= 0) return;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Inhibit answers with a file descriptor, and logind keeps the delay lock until every copy
        // of it is closed.
        if (lazy::sd_bus_call_method(bus, kLogin, kLoginPath, kLoginManager, "Inhibit", &error, &reply, "ssss",
                               "sleep:shutdown", who.c_str(), "records the power state", "delay") >= 0) {
            int fd = -1;
            // The descriptor read from the reply belongs to the message and closes with it at
            // unref. It is duplicated close-on-exec at 3 or above so it outlives the reply.
            if (lazy::sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) inhibitFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        lazy::sd_bus_error_free(&error);
        lazy::sd_bus_message_unref(reply);
    }

    std::string ActiveSession() {
        char* s = nullptr;
        std::string out;
        // Only seat0 is asked. No active session or an error yields an empty string.
        if (lazy::sd_seat_get_active("seat0", &s, nullptr) >= 0 && s) out = s;
        std::free(s);
        return out;
    }

    // PrepareForSleep(true) arrives before a suspend and (false) after resume. The events are
    // handed on first. After resume the delay lock is taken again for the next suspend; TakeDelay
    // does nothing if the old lock is still held.
    static int OnSleep(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        int start = 0;
        if (lazy::sd_bus_message_read(m, "b", &start) < 0) return 0;
        self->Emit(EventsForSleep(start != 0));
        if (!start) self->TakeDelay();
        return 0;
    }
    static int OnShutdown(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        int start = 0;
        if (lazy::sd_bus_message_read(m, "b", &start) < 0) return 0;
        // shuttingDown is set only when a shutdown starts, and before the events are emitted.
        if (start && self->shuttingDown) *self->shuttingDown = true;
        self->Emit(EventsForShutdown(start != 0));
        return 0;
    }
    static int OnSessionSignal(sd_bus_message* m, void* data, DWORD wts) {
        auto* self = static_cast<Impl*>(data);
        const char* id = nullptr;
        const char* path = nullptr;
        // SessionNew and SessionRemoved carry the session id and its object path. Only the id is
        // used, and a message that fails to parse is dropped.
        if (lazy::sd_bus_message_read(m, "so", &id, &path) < 0 || !id) return 0;
        self->Emit({EventForSession(wts, id)});
        return 0;
    }
    static int OnSessionNew(sd_bus_message* m, void* data, sd_bus_error*) {
        return OnSessionSignal(m, data, WTS_SESSION_LOGON);
    }
    static int OnSessionRemoved(sd_bus_message* m, void* data, sd_bus_error*) {
        return OnSessionSignal(m, data, WTS_SESSION_LOGOFF);
    }
    // Lock and Unlock are sent by the session object, so the id is decoded from the message path
    // below /org/freedesktop/login1/session. The decoded string is allocated and is freed here
    // whether or not it was used.
    static int OnLockSignal(sd_bus_message* m, void* data, DWORD wts) {
        auto* self = static_cast<Impl*>(data);
        char* id = nullptr;
        const char* path = lazy::sd_bus_message_get_path(m);
        if (path && lazy::sd_bus_path_decode(path, "/org/freedesktop/login1/session", &id) > 0 && id)
            self->Emit({EventForSession(wts, id)});
        std::free(id);
        return 0;
    }
    static int OnLock(sd_bus_message* m, void* data, sd_bus_error*) { return OnLockSignal(m, data, WTS_SESSION_LOCK); }
    static int OnUnlock(sd_bus_message* m, void* data, sd_bus_error*) {
        return OnLockSignal(m, data, WTS_SESSION_UNLOCK);
    }
};

LogindWatcher::LogindWatcher() = default;

// Releases in reverse order of acquisition: the lock descriptor, then the monitor, then the bus.
// The flush sends any queued messages before the bus closes.
LogindWatcher::~LogindWatcher() {
    if (!impl_) return;
    if (impl_->inhibitFd >= 0) ::close(impl_->inhibitFd);
    if (impl_->monitor) lazy::sd_login_monitor_unref(impl_->monitor);
    if (impl_->bus) lazy::sd_bus_flush_close_unref(impl_->bus);
    delete impl_;
}

// Returns true at once if already open. It opens the system bus and adds the six matches, and any
// failure undoes all of this and returns false. The login monitor is optional; without it
// MonitorFd is -1. Last, it records the active session as the baseline for Process and takes the
// first delay lock.
bool LogindWatcher::Open(const std::string& serviceName) {
    if (impl_) return true;
    auto* d = new Impl;
    d->who = serviceName;
    bool ok = lazy::sd_bus_open_system(&d->bus) >= 0;
    struct Match {
        const char* path;
        const char* iface;
        const char* member;
        sd_bus_message_handler_t cb;
    };
    // The Lock and Unlock matches have no path, so they match every session object.
    const Match matches[] = {
        {kLoginPath, kLoginManager, "PrepareForSleep", &Impl::OnSleep},
        {kLoginPath, kLoginManager, "PrepareForShutdown", &Impl::OnShutdown},
        {kLoginPath, kLoginManager, "SessionNew", &Impl::OnSessionNew},
        {kLoginPath, kLoginManager, "SessionRemoved", &Impl::OnSessionRemoved},
        {nullptr, kLoginSession, "Lock", &Impl::OnLock},
        {nullptr, kLoginSession, "Unlock", &Impl::OnUnlock},
    };
    for (const Match& m : matches) {
        // Checking ok first also skips every match when the bus failed to open.
        if (!ok) break;
        ok = lazy::sd_bus_match_signal(d->bus, nullptr, kLogin, m.path, m.iface, m.member, m.cb, d) >= 0;
    }
    if (!ok) {
        if (d->bus) lazy::sd_bus_flush_close_unref(d->bus);
        delete d;
        return false;
    }
    if (lazy::sd_login_monitor_new("session", &d->monitor) < 0) d->monitor = nullptr;
    d->activeSession = d->ActiveSession();
    d->TakeDelay();
    impl_ = d;
    return true;
}

// Descriptor for the caller's poll loop; when it is readable, Process has bus messages to
// dispatch.
int LogindWatcher::BusFd() const { return impl_ ? lazy::sd_bus_get_fd(impl_->bus) : -1; }
int LogindWatcher::MonitorFd() const { return impl_ && impl_->monitor ? lazy::sd_login_monitor_get_fd(impl_->monitor) : -1; }

// Points the callbacks at out and shuttingDown, dispatches every queued bus message and drains the
// monitor. It then compares seat0's active session with the previous one and emits the change.
// Both pointers are cleared before returning.
void LogindWatcher::Process(std::vector<ControlEvent>* out, bool* shuttingDown) {
    if (!impl_) return;
    impl_->sink = out;
    impl_->shuttingDown = shuttingDown;
    // sd_bus_process returns a positive value while it handled a message, 0 when the queue is
    // empty and a negative value on error. Both of the latter end the loop.
    while (lazy::sd_bus_process(impl_->bus, nullptr) > 0) {
    }
    // Flushing re-arms the monitor descriptor. The session change itself is found by polling
    // ActiveSession below.
    if (impl_->monitor) lazy::sd_login_monitor_flush(impl_->monitor);
    std::string now = impl_->ActiveSession();
    if (now != impl_->activeSession) {
        impl_->Emit(EventsForActiveSession(impl_->activeSession, now));
        impl_->activeSession = now;
    }
    impl_->sink = nullptr;
    impl_->shuttingDown = nullptr;
}

// Closing the only kept copy of the lock descriptor lets a pending suspend or shutdown go ahead.
void LogindWatcher::ReleaseDelay() {
    if (impl_ && impl_->inhibitFd >= 0) {
        ::close(impl_->inhibitFd);
        impl_->inhibitFd = -1;
    }
}

#else  // no libsystemd

void SystemdReload() {}

// Without libsystemd nothing can be started now, so the result is ERROR_NOT_SUPPORTED.
bool SystemdStartUnit(const std::string&, DWORD* err) {
    *err = ERROR_NOT_SUPPORTED;
    return false;
}

struct LogindWatcher::Impl {};
LogindWatcher::LogindWatcher() = default;
LogindWatcher::~LogindWatcher() = default;
// Open always fails, and both descriptors report -1.
bool LogindWatcher::Open(const std::string&) { return false; }
int LogindWatcher::BusFd() const { return -1; }
int LogindWatcher::MonitorFd() const { return -1; }
void LogindWatcher::Process(std::vector<ControlEvent>*, bool*) {}
void LogindWatcher::ReleaseDelay() {}

#endif

}  // namespace kivo::platform::svc
