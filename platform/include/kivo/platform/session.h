// Login sessions: the active console session, the session of a process, its user, its processes, and
// session-change notifications to windows.
//
// Session ids are numbered as the service manager numbers them in SERVICE_CONTROL_SESSIONCHANGE:
// a logind session "3" is 3, other logind ids a stable number with the top bit set. 0 means "outside
// any login session" (root services, package scripts, cron). 0xFFFFFFFF: no active console session.
//
// Sources, first that applies:
//  1. The fake, for tests and demos: when the file R/run/kivo/session/active exists it holds the active
//     console session id (decimal; an empty file or "none": no active session), and the session of a
//     process is the number in its environment variable KIVO_SESSION (absent: 0). The user of a session
//     is read from R/run/kivo/session/<id>.user (one line: "DOMAIN\user" or "user"), else the user that
//     runs the process asking about its own session. Switches go through SwitchFakeActiveSession.
//  2. logind (sd-login) at machine root "/" where it runs: the active session of seat0, the session of
//     a process, the user of a session.
//  3. utmp (R/var/run/utmp): the session of a process is the virtual console it runs on (tty<N> gives
//     N), the active console session is the foreground virtual console with a user logged in.
#pragma once

#include "kivo/platform/window.h"

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE) nullptr)
#define WTS_CURRENT_SESSION ((DWORD)-1)
#define NOTIFY_FOR_THIS_SESSION 0u
#define NOTIFY_FOR_ALL_SESSIONS 1u

typedef enum _WTS_INFO_CLASS {
    WTSInitialProgram = 0,
    WTSApplicationName = 1,
    WTSWorkingDirectory = 2,
    WTSOEMId = 3,
    WTSSessionId = 4,
    WTSUserName = 5,
    WTSWinStationName = 6,
    WTSDomainName = 7,
    WTSConnectState = 8,
} WTS_INFO_CLASS;

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive = 0,
    WTSConnected = 1,
    WTSConnectQuery = 2,
    WTSShadow = 3,
    WTSDisconnected = 4,
    WTSIdle = 5,
    WTSListen = 6,
    WTSReset = 7,
    WTSDown = 8,
    WTSInit = 9,
} WTS_CONNECTSTATE_CLASS;

typedef struct _WTS_PROCESS_INFOW {
    DWORD SessionId;
    DWORD ProcessId;
    LPWSTR pProcessName;
    void* pUserSid;
} WTS_PROCESS_INFOW;

DWORD WTSGetActiveConsoleSessionId();
// pid 0 or GetCurrentProcessId() is the calling process. FALSE with 87 for a process that does not
// exist (or whose session cannot be read: 5).
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
// server must be WTS_CURRENT_SERVER_HANDLE. WTSUserName / WTSDomainName give text (the domain is the
// host name, or the part before '\' of a fake user), WTSConnectState a DWORD (WTSActive for the active
// console session, else WTSDisconnected), WTSSessionId a DWORD. The buffer is freed with WTSFreeMemory.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                 DWORD* bytesReturned);
void WTSFreeMemory(void* memory);
// Every process of the machine with its session and its program's file name ("kivoviewerd"); version
// must be 1. Free with WTSFreeMemory.
BOOL WTSEnumerateProcessesW(HANDLE server, DWORD reserved, DWORD version, WTS_PROCESS_INFOW** info, DWORD* count);
// Asks for WM_WTSSESSION_CHANGE (wParam the WTS_* event, lParam the session id) on a window of this
// process. FALSE with 1400 for another window.
BOOL WTSRegisterSessionNotification(HWND hwnd, DWORD flags);
BOOL WTSUnRegisterSessionNotification(HWND hwnd);

#ifdef __cplusplus
#include <string>

namespace kivo::platform {

// The session a name of a named object belongs to: names starting with "Local\" and the single-instance
// names of the viewer and the agent are kept per login session of the calling process; everything
// else is machine-wide. Returns the name under which the object is kept ("Session\<id>\<name>" or
// the name unchanged).
std::u16string SessionScopedObjectName(std::u16string_view name);

// The fake's folder, R/run/kivo/session.
std::string FakeSessionDir();
// Makes the fake active (if it was not) and switches the active console session to `id` (0xFFFFFFFF:
// none). The switch reaches running services of the built-in manager as SERVICE_CONTROL_SESSIONCHANGE
// (WTS_CONSOLE_DISCONNECT for the old session, then WTS_CONSOLE_CONNECT for the new one) and windows
// registered for session notifications as WM_WTSSESSION_CHANGE, as a switch seen by logind does.
// 0 or a Win32 code (writing the file).
DWORD SwitchFakeActiveSession(DWORD id);

}  // namespace kivo::platform
#endif
