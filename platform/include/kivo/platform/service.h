// Service manager: register, remove, start, stop, query and control services, and the service side
// (dispatcher, control handler, status reports).
//
// The functions keep the shapes of their Win32 namesakes; BOOL functions set the last error
// (GetLastError, sync.h) on failure. Results and errors are Win32 codes.
//
// How it works on Linux (the built-in manager; no daemon of its own):
//  - A service entry is the registry key HKLM\SYSTEM\CurrentControlSet\Services\NAME with the values
//    "Type", "Start", "ErrorControl", "ImagePath", "DisplayName", "Description", "DependOnService",
//    "ObjectName" and, once set, "DelayedAutostart" and "DeleteFlag".
//  - The runtime state of a service lives in R/run/kivo/svc/<name in lower case>/:
//      lock     held (open-file-description write lock) by the service process for its whole life,
//               so a crashed service can never look alive;
//      status   the last status report (state, controls accepted, exit codes, pid), replaced atomically;
//      control  the Unix stream socket the service's dispatcher listens on for control codes;
//      log      standard output and error of the service process (log.1: the previous run).
//    The folder and its files are created by whoever starts the service (root in production) with
//    modes 0755/0644, so any user may query but only root or the service's own user may control it
//    (the dispatcher also checks the peer's credentials).
//  - StartServiceW runs the image detached (new session, stdin /dev/null, output to the log) with the
//    machine root in KIVO_ROOT and waits until its dispatcher has connected. Where systemd is PID 1 and
//    the machine root is "/", the service is started through its unit instead (see below).
//  - "winmgmt" is built in: it always exists and always runs, and can be neither started, stopped,
//    controlled nor removed.
//  - Where systemd is PID 1 and the machine root is "/", creating an automatic-start service also
//    writes /etc/systemd/system/NAME.service and enables it (delayed automatic start: a NAME.timer
//    that starts it two minutes after boot); removing the service disables and deletes them.
//  - The dispatcher turns SIGTERM into SERVICE_CONTROL_STOP (SERVICE_CONTROL_SHUTDOWN once the system
//    is going down) and, where logind runs (machine root "/", or KIVO_LOGIND=1), logind's
//    PrepareForSleep, PrepareForShutdown and session signals into SERVICE_CONTROL_POWEREVENT,
//    SERVICE_CONTROL_SHUTDOWN and SERVICE_CONTROL_SESSIONCHANGE.
#pragma once

#include "kivo/platform/types.h"

typedef struct KivoScHandle* SC_HANDLE;
typedef struct KivoServiceStatusHandle* SERVICE_STATUS_HANDLE;

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
#endif

// ---- Access rights ----
#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu

#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#define SERVICE_ALL_ACCESS 0xF01FFu

// ---- Types, start types, error control ----
#define SERVICE_WIN32_OWN_PROCESS 0x10u
#define SERVICE_WIN32_SHARE_PROCESS 0x20u
#define SERVICE_BOOT_START 0u
#define SERVICE_SYSTEM_START 1u
#define SERVICE_AUTO_START 2u
#define SERVICE_DEMAND_START 3u
#define SERVICE_DISABLED 4u
#define SERVICE_ERROR_IGNORE 0u
#define SERVICE_ERROR_NORMAL 1u

// ---- States ----
#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u
#define SERVICE_CONTINUE_PENDING 5u
#define SERVICE_PAUSE_PENDING 6u
#define SERVICE_PAUSED 7u

// ---- Control codes ----
#define SERVICE_CONTROL_STOP 0x01u
#define SERVICE_CONTROL_PAUSE 0x02u
#define SERVICE_CONTROL_CONTINUE 0x03u
#define SERVICE_CONTROL_INTERROGATE 0x04u
#define SERVICE_CONTROL_SHUTDOWN 0x05u
#define SERVICE_CONTROL_PARAMCHANGE 0x06u
#define SERVICE_CONTROL_NETBINDADD 0x07u
#define SERVICE_CONTROL_NETBINDREMOVE 0x08u
#define SERVICE_CONTROL_NETBINDENABLE 0x09u
#define SERVICE_CONTROL_NETBINDDISABLE 0x0Au
#define SERVICE_CONTROL_DEVICEEVENT 0x0Bu
#define SERVICE_CONTROL_HARDWAREPROFILECHANGE 0x0Cu
#define SERVICE_CONTROL_POWEREVENT 0x0Du
#define SERVICE_CONTROL_SESSIONCHANGE 0x0Eu
#define SERVICE_CONTROL_PRESHUTDOWN 0x0Fu
#define SERVICE_CONTROL_TIMECHANGE 0x10u
#define SERVICE_CONTROL_TRIGGEREVENT 0x20u

// ---- Controls accepted ----
#define SERVICE_ACCEPT_STOP 0x001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x002u
#define SERVICE_ACCEPT_SHUTDOWN 0x004u
#define SERVICE_ACCEPT_PARAMCHANGE 0x008u
#define SERVICE_ACCEPT_NETBINDCHANGE 0x010u
#define SERVICE_ACCEPT_HARDWAREPROFILECHANGE 0x020u
#define SERVICE_ACCEPT_POWEREVENT 0x040u
#define SERVICE_ACCEPT_SESSIONCHANGE 0x080u
#define SERVICE_ACCEPT_PRESHUTDOWN 0x100u
#define SERVICE_ACCEPT_TIMECHANGE 0x200u
#define SERVICE_ACCEPT_TRIGGEREVENT 0x400u

// ---- Configuration levels of ChangeServiceConfig2W ----
#define SERVICE_CONFIG_DESCRIPTION 1u
#define SERVICE_CONFIG_DELAYED_AUTO_START_INFO 3u

// ---- Power events (event type of SERVICE_CONTROL_POWEREVENT) ----
#ifndef PBT_APMSUSPEND
#define PBT_APMQUERYSUSPEND 0x0000u
#define PBT_APMSUSPEND 0x0004u
#define PBT_APMRESUMECRITICAL 0x0006u
#define PBT_APMRESUMESUSPEND 0x0007u
#define PBT_APMBATTERYLOW 0x0009u
#define PBT_APMPOWERSTATUSCHANGE 0x000Au
#define PBT_APMOEMEVENT 0x000Bu
#define PBT_APMRESUMEAUTOMATIC 0x0012u
#define PBT_POWERSETTINGCHANGE 0x8013u
#endif

// ---- Session events (event type of SERVICE_CONTROL_SESSIONCHANGE) ----
#ifndef WTS_CONSOLE_CONNECT
#define WTS_CONSOLE_CONNECT 0x1u
#define WTS_CONSOLE_DISCONNECT 0x2u
#define WTS_REMOTE_CONNECT 0x3u
#define WTS_REMOTE_DISCONNECT 0x4u
#define WTS_SESSION_LOGON 0x5u
#define WTS_SESSION_LOGOFF 0x6u
#define WTS_SESSION_LOCK 0x7u
#define WTS_SESSION_UNLOCK 0x8u
#define WTS_SESSION_REMOTE_CONTROL 0x9u
#endif

// ---- Service-manager error codes (Win32 meanings) ----
#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052u
#endif
#ifndef ERROR_SERVICE_DISABLED
#define ERROR_SERVICE_DISABLED 1058u
#endif
#ifndef ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063u
#endif
#ifndef ERROR_EXCEPTION_IN_SERVICE
#define ERROR_EXCEPTION_IN_SERVICE 1064u
#endif
#ifndef ERROR_SERVICE_SPECIFIC_ERROR
#define ERROR_SERVICE_SPECIFIC_ERROR 1066u
#endif
#ifndef ERROR_PROCESS_ABORTED
#define ERROR_PROCESS_ABORTED 1067u
#endif
#ifndef ERROR_SERVICE_NEVER_STARTED
#define ERROR_SERVICE_NEVER_STARTED 1077u
#endif
#ifndef ERROR_SERVICE_DEPENDENCY_FAIL
#define ERROR_SERVICE_DEPENDENCY_FAIL 1068u
#endif
#ifndef ERROR_SERVICE_MARKED_FOR_DELETE
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072u
#endif
#ifndef ERROR_SERVICE_NOT_IN_EXE
#define ERROR_SERVICE_NOT_IN_EXE 1083u
#endif

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct _SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef enum _SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 } SC_STATUS_TYPE;

typedef struct _SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
} SERVICE_DESCRIPTIONW;

typedef struct _SERVICE_DELAYED_AUTO_START_INFO {
    BOOL fDelayedAutostart;
} SERVICE_DELAYED_AUTO_START_INFO;

// Runs on the service thread the dispatcher creates; argv[0] is the service name.
typedef void (*LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, LPWSTR* argv);
// Runs on the dispatcher's thread (the one inside StartServiceCtrlDispatcherW), one control at a time.
typedef DWORD (*LPHANDLER_FUNCTION_EX)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

typedef struct _SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW;

// Event data of SERVICE_CONTROL_SESSIONCHANGE.
typedef struct tagWTSSESSION_NOTIFICATION {
    DWORD cbSize;
    DWORD dwSessionId;
} WTSSESSION_NOTIFICATION;

// Event data of SERVICE_CONTROL_POWEREVENT / PBT_POWERSETTINGCHANGE: the setting and its new value
// (DataLength bytes starting at Data).
typedef struct {
    GUID PowerSetting;
    DWORD DataLength;
    BYTE Data[1];
} POWERBROADCAST_SETTING;

// ---- Manager side (any process) ----

// machine and database must be null or empty (no remote managers). Always succeeds otherwise; the
// rights are checked by the operations.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
// Writes the service entry. 1073 when it exists (the entry is left as it is), 1072 when it is marked
// for deletion and its process still runs, 123 for an invalid name (empty, longer than 256
// characters, or containing '/', '\' or control characters), 87 for a missing path, 5 when the
// registry refuses. startName null means LocalSystem; password is ignored.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR displayName, DWORD access, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR loadOrderGroup,
                         DWORD* tagId, LPCWSTR dependencies, LPCWSTR startName, LPCWSTR password);
// 1060 when there is no such service ("winmgmt" always exists). Names are case-insensitive.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
BOOL CloseServiceHandle(SC_HANDLE handle);
// SERVICE_CONFIG_DESCRIPTION (SERVICE_DESCRIPTIONW*, null text removes the description) or
// SERVICE_CONFIG_DELAYED_AUTO_START_INFO (SERVICE_DELAYED_AUTO_START_INFO*). Others: 124.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
// Starts the process and returns once its dispatcher has connected (the state is then usually
// START_PENDING). 1056 already running, 1058 disabled, 1072 marked for deletion, 1068 a dependency
// did not start, 2/5/... the image could not be run, 1067 the process ended before its dispatcher
// connected, 1053 it did not connect within 30 s (it is then killed).
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// Sends a control code and returns the status after the handler ran (also on 1061/1062 the current
// status is filled in). 1062 not running, 1061 the service does not accept the code now, 1053 no reply
// within 30 s, 87 an invalid code (valid: 1..255), 5 not allowed.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded);
// Removes the entry; a service whose process still runs is marked for deletion ("DeleteFlag") and
// removed when it stops.
BOOL DeleteService(SC_HANDLE service);

// ---- Service side (inside the service process) ----

// Connects to the manager and runs the control loop on the calling thread until the service reports
// SERVICE_STOPPED and its service thread has returned. 1063 when the process was not started as a
// service (for example from a console), 1083 when the table lacks the service it was started for,
// 1056 when this service's dispatcher already runs somewhere.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
// From the service thread: registers the control handler. Null with 1083 for a name that is not the
// dispatcher's service, 1063 without a running dispatcher.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID context);
// Publishes the status (any thread). 6 for an unknown handle, 87 for an invalid state.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

#ifdef __cplusplus
#include <string>

namespace kivo::platform {

// Sends any control code with its event type and event data (null/0: none; at most 4096 bytes) to
// a running service; codes the service has not accepted are refused as ControlService does (1061),
// except the interrogate code and codes 11 (device event) and 128..255, which always pass.
// status (optional) gets the status after the handler ran, handlerResult (optional) what the
// handler returned. 0 or the Win32 error.
DWORD SendServiceControl(SC_HANDLE service, DWORD control, DWORD eventType, const void* data, DWORD dataSize,
                         SERVICE_STATUS* status, DWORD* handlerResult);

// The runtime folder of a service (R/run/kivo/svc/<name in lower case>); empty for an invalid name.
std::string ServiceRuntimeDir(const char16_t* name);

// Text of a control code ("STOP", "POWEREVENT", ... or "" when it has none) and of a state
// ("RUNNING", ... or "").
const char* ServiceControlName(DWORD control);
const char* ServiceStateName(DWORD state);

}  // namespace kivo::platform
#endif
