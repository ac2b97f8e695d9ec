// Internals of the service manager shared by its source files (and its tests).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/platform/service.h"


namespace kivo::platform::svc {

constexpr DWORD kMaxControlData = 4096;     // event data carried with a control code
constexpr DWORD kStartTimeoutMs = 30000;    // dispatcher must connect within this
constexpr DWORD kControlTimeoutMs = 30000;  // handler must answer within this
constexpr DWORD kConnectTimeoutMs = 5000;   // a sender waits this long for room in the control queue
constexpr const char16_t* kBuiltinWmi = u"winmgmt";

// ---- Names and places ----

// 1..256 characters, none of '/', '\' or a control character, and not "." or "..".
bool ValidServiceName(std::u16string_view name);
bool IsBuiltinService(std::u16string_view name);   // "winmgmt", any case
// The folder name of a service: ASCII letters in lower case, UTF-8.
std::string FolderName(std::u16string_view name);
std::string RuntimeDirFor(std::u16string_view name);   // R/run/kivo/svc/<folder name>
std::u16string EntryKeyPath(std::u16string_view name);   // SYSTEM\CurrentControlSet\Services\NAME
// Creates the runtime folder (and R/run/kivo/svc) with mode 0755. 0 or a Win32 code.
DWORD MakeServiceDir(const std::string& dir);

// ---- Status file ----

struct StatusRecord {
    SERVICE_STATUS status{};
    DWORD pid = 0;
    bool connected = false;   // written by the service's own dispatcher (not by the starter)
};
std::string FormatStatus(const StatusRecord& rec);
bool ParseStatus(const std::string& text, StatusRecord* rec);
// Writes dir/status through a temporary file and rename, mode 0644. 0 or a Win32 code.
DWORD WriteStatusFile(const std::string& dir, const StatusRecord& rec);
// 0, 2 when there is none, 13 when it cannot be parsed.
DWORD ReadStatusFile(const std::string& dir, StatusRecord* rec);

// ---- Liveness ----

// True while a process holds the service's lock (dir/lock).
bool LockHeld(const std::string& dir);
// Opens dir/lock (created 0644) and takes its write lock without waiting. *fd gets the descriptor
// (close-on-exec). 0, 1056 when another process holds it, or a Win32 code.
DWORD OpenAndLock(const std::string& dir, int* fd);

// The status a querier sees: the status file while the lock is held, else STOPPED (with the exit code
// the service reported, 1067 when it died without reporting, 1077 when it never ran).
void QueryRuntimeStatus(std::u16string_view name, SERVICE_STATUS_PROCESS* out);

// ---- Control channel (dir/control, a Unix stream socket) ----

constexpr uint32_t kRequestMagic = 0x4B534331u;   // "KSC1"
constexpr uint32_t kReplyMagic = 0x4B535231u;     // "KSR1"

struct ControlRequest {
    uint32_t magic;
    uint32_t control;
    uint32_t eventType;
    uint32_t dataSize;   // followed by dataSize bytes
};
struct ControlReply {
    uint32_t magic;
    uint32_t error;           // 0 when the handler ran
    uint32_t handlerResult;   // what it returned
    SERVICE_STATUS status;    // after the handler
};

// Fills a sockaddr_un for dir/control; paths too long for it go through /proc/self/fd/<dirFd>, so the
// caller keeps *dirFd open until bind/connect returned and then closes it (-1 when not used).
// False when the address cannot be formed.
bool ControlAddress(const std::string& dir, void* sockaddrUn, unsigned* len, int* dirFd);

// The SERVICE_ACCEPT_* flag a control code needs, 0 for codes that always pass (interrogate, device
// events, user-defined codes 128..255).
DWORD AcceptFlagFor(DWORD control);

// How long one control connection may take from accepting to the reply's last byte (not counting the
// handler's own time), and how many are served at once.
constexpr DWORD kControlConnectionMs = 2000;
constexpr unsigned kMaxControlConnections = 8;

// What serving a control connection needs from the dispatcher.
struct ControlPeer {
    std::function<bool(int fd)> allowed;   // may the process at the other end control the service?
    std::function<DWORD(DWORD control, DWORD eventType, void* data, DWORD dataSize, DWORD* handlerResult,
                        SERVICE_STATUS* after)>
        deliver;                           // hands the control to the handler; 0 when it ran
    std::function<SERVICE_STATUS()> status;
};
// Serves one control connection: reads a request (ControlRequest and its data) within timeoutMs,
// delivers it and writes the reply. A request that is cut short or late gets no reply; one with a
// wrong magic or too much data gets error 87 without reaching the handler.
void ServeControlConnection(int fd, DWORD timeoutMs, const ControlPeer& peer);

// Reads/writes exactly n bytes with a deadline (ms). 0, 1460 on time-out, 109 when the peer closed.
DWORD ReadFull(int fd, void* buf, size_t n, DWORD timeoutMs);
DWORD WriteFull(int fd, const void* buf, size_t n, DWORD timeoutMs);

// ---- Events from the system (logind, signals) as control codes ----

struct ControlEvent {
    DWORD control = 0;
    DWORD eventType = 0;
    std::vector<uint8_t> data;
};
// logind's PrepareForSleep(start): suspend, or the two resume notifications (automatic, then suspend).
std::vector<ControlEvent> EventsForSleep(bool start);
// PrepareForShutdown(start): the shutdown control (nothing when a shutdown was cancelled).
std::vector<ControlEvent> EventsForShutdown(bool start);
// A session event (WTS_*) for a logind session id.
ControlEvent EventForSession(DWORD wtsEvent, const char* sessionId);
// The seat's active session changed from `from` to `to` (either may be empty).
std::vector<ControlEvent> EventsForActiveSession(const std::string& from, const std::string& to);
// logind session ids are strings ("3", "c2"): digits give their number, anything else a stable
// number with the top bit set.
DWORD SessionIdFromLogind(const char* id);

// ---- This process's service (service_dispatcher.cpp) ----

// True while `recipient` is the status handle of the service this process runs.
bool IsOwnStatusHandle(const void* recipient);
// Hands a control to that service's handler as the manager does: one at a time with every other
// control, and only when the service accepts it. 0 when the handler ran.
DWORD DeliverToOwnService(DWORD control, DWORD eventType, void* data, DWORD dataSize);

// ---- systemd ----

struct UnitInfo {
    std::string name;          // service name (the unit is <name>.service)
    std::string description;   // display name
    std::string imagePath;     // native path of the program
    DWORD startType = SERVICE_DEMAND_START;
    bool delayed = false;
};
// The unit name (without suffix) for a service name: letters, digits and ":_.-" stay, anything else
// becomes \xNN as systemd-escape does (a leading '.' too).
std::string UnitBase(const std::string& name);
std::string ServiceUnitText(const UnitInfo& unit);
std::string TimerUnitText(const UnitInfo& unit);
// Writes <name>.service (and <name>.timer for delayed automatic start) into unitDir and links the
// one that should start at boot into the matching .wants folder, removing links that no longer
// apply. 0 or a Win32 code.
DWORD InstallUnitFiles(const UnitInfo& unit, const std::string& unitDir);
// Removes the unit files and their links. 0 or a Win32 code.
DWORD RemoveUnitFiles(const std::string& name, const std::string& unitDir);
// True when systemd is PID 1 and the machine root is "/": units are kept for installed services.
bool SystemdManagesMachine();
constexpr const char* kSystemUnitDir = "/etc/systemd/system";
// True when a package ships the unit of this service (/lib or /usr/lib/systemd/system/<name>.service):
// the package enables and starts that one, and the manager writes no copy of its own in /etc.
bool PackagedUnitExists(const std::string& name);
// Asks systemd to reload its units (no-op without libsystemd).
void SystemdReload();
// Starts <name>.service through systemd. False when that is not possible here (no libsystemd, no
// unit, no bus); *err then holds the reason.
bool SystemdStartUnit(const std::string& name, DWORD* err);
// True when logind events should be turned into control codes (logind runs and the machine root is
// "/", or KIVO_LOGIND=1).
bool LogindWanted();

// Watches logind and hands its signals on as control events. Without libsystemd Open fails.
class LogindWatcher {
public:
    LogindWatcher();
    ~LogindWatcher();
    LogindWatcher(const LogindWatcher&) = delete;
    LogindWatcher& operator=(const LogindWatcher&) = delete;

    bool Open(const std::string& serviceName);
    // Descriptors to poll for input (-1 when not open).
    int BusFd() const;
    int MonitorFd() const;
    // Processes what arrived; appends the resulting events. shuttingDown is set on PrepareForShutdown.
    void Process(std::vector<ControlEvent>* out, bool* shuttingDown);
    // Called after a suspend/shutdown event was delivered: lets the system go on.
    void ReleaseDelay();

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

// ---- Service entry (registry) ----

struct ServiceEntry {
    std::u16string name;         // as the key spells it
    std::u16string displayName;
    std::u16string imagePath;
    std::u16string description;
    std::vector<std::u16string> dependencies;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_DEMAND_START;
    bool delayed = false;
    bool deleteFlag = false;
};
// 0, 1060 when there is no entry, or a registry error.
DWORD ReadServiceEntry(std::u16string_view name, ServiceEntry* entry);
// Removes the entry and its units.
DWORD RemoveServiceEntry(std::u16string_view name);
// Brings systemd's units in line with the entry (only where systemd manages the machine).
void SyncSystemdUnits(std::u16string_view name);

}  // namespace kivo::platform::svc
