// The pipe wire formats: frame headers, control requests, owner events and the command payloads.
//
// All integers are little-endian; records are byte-packed; strings are UTF-16LE, NUL-terminated inside
// their fixed-size field with the unused characters zero. Every payload on a data pipe follows a
// PIPE_DATA_HDR whose dwClientId is the sender's id (0 from the server) and whose dwDataSize is the
// payload size; the first u32 of every payload is its command code.
#pragma once

#include "kivo/platform/types.h"

static_assert(sizeof(double) == 8, "IEEE-754 double expected");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the pipe records are little-endian"
#endif

// ---- Pipe names ----

#define PIPE_NAME_PREFIX_DATA u"\\\\.\\pipe\\datapipe_"   // server's data pipe (+ suffix), a client's (+ suffix + pid)
#define PIPE_NAME_PREFIX_CTRL u"\\\\.\\pipe\\ctrlpipe_"   // server's control pipe (+ suffix)
#define PIPE_NAME_SUFFIX u"KIVOViewer"                   // the suffix every program uses
#define PIPE_NAME_MAX 260                                 // name buffers: at most 259 characters

// ---- Events handed to a pipe owner's callback ----

#define PIPEEVENT_CONNECTED 0u      // a client registered (dwClientId = its id)
#define PIPEEVENT_DISCONNECTED 1u   // a client unregistered, or a send to it found it gone
#define PIPEEVENT_VALIDATE 2u       // a frame header arrived; the callback sets dwRetCode (the acknowledgement)
#define PIPEEVENT_RECEIVED 3u       // a payload is ready; fetch it with GetReceivedData during the call

typedef struct _PIPE_EVENT {
    DWORD dwEvent;      // PIPEEVENT_*
    DWORD dwClientId;   // the client concerned (VALIDATE/RECEIVED: the header's dwClientId)
    DWORD dwDataSize;   // payload size (VALIDATE/RECEIVED)
    DWORD dwRetCode;    // VALIDATE: the acknowledgement chosen by the callback (preset to 4); else 0
} PIPE_EVENT;

// Acknowledgements on data pipes.
#define PIPEACK_ACCEPTED 0u
#define PIPEACK_REFUSED 4u

// The callback of a receiving pipe endpoint: once per accepted connection, on its receiver thread.
typedef DWORD (*LPPIPEFUNC)(LPVOID lpData);
// An owner's callback for pipe events; runs on the pipe classes' threads (see each class).
typedef DWORD (*LPPIPEEVENTFUNC)(PIPE_EVENT* pEvent, LPVOID lpData);

#pragma pack(push, 1)

// In front of every message on a data pipe.
typedef struct _PIPE_DATA_HDR {
    DWORD dwClientId;   // the sender's client id; 0 from the server
    DWORD dwDataSize;   // payload bytes that follow
} PIPE_DATA_HDR;

// ---- Control pipe ----

#define PIPEREQUEST_CONNECT 0u   // data: the client's receive-pipe name with its NUL; ack: client id, 0 refused
#define PIPEREQUEST_CLOSE 2u     // data: the client id (u32); ack: 0 closed, 4 unknown id, 5 wrong sizes

// Acknowledgements on the control pipe besides the client id.
#define PIPEACK_CTRL_CLOSED 0u
#define PIPEACK_CTRL_UNKNOWN_ID 4u
#define PIPEACK_CTRL_BAD_REQUEST 5u
#define PIPEACK_CTRL_FAILED 0xFFFFFFFFu

typedef struct _PIPE_REQUEST_HDR {
    DWORD dwRequest;    // PIPEREQUEST_*
    DWORD dwDataSize;   // request data bytes that follow
} PIPE_REQUEST_HDR;

#define PIPE_CTRL_MAX_MESSAGE 1032u   // at most this much of a control message is read

// ---- Commands (payloads on data pipes) ----

#define PIPECMD_NOTIFY_SYSINFO 1u      // service -> all clients, PIPEDATA_SYSINFO
#define PIPECMD_SWITCH_FUNCTION 2u     // viewer -> service; service -> all clients, PIPEDATA_SWFUNC
#define PIPECMD_ACTIVE_POWERPLAN 3u    // service -> clients (request); agent -> service (answer), PIPEDATA_POWPLAN
#define PIPECMD_UPDATE_EXTDSPINFO 4u   // service -> all clients, PIPEDATA_COMMAND
#define PIPECMD_UPDATE_KIVOLEVEL 6u    // service -> all clients; agent -> service, PIPEDATA_COMMAND

#define PIPEDATA_POWERPLAN_LEN 129

// PIPECMD_NOTIFY_SYSINFO: the live notice.
typedef struct _PIPEDATA_SYSINFO {
    DWORD dwCommand;                            // 1
    BYTE byKIVOLevel;                           // 1..5, else 0
    WCHAR szPowerPlan[PIPEDATA_POWERPLAN_LEN];  // active plan's name
    double dbWatt;                              // whole watts: (PC mW + monitor mW) / 1000, integer division
    BYTE byBatteryStatus;                       // 1 AC, 2 DC, 3 charging, else 0
    BYTE byBatteryLifePercent;                  // low byte of the battery percent
} PIPEDATA_SYSINFO;

// PIPECMD_SWITCH_FUNCTION.
#define PIPE_FUNCTION_OFF 0u   // logging off
#define PIPE_FUNCTION_ON 1u    // logging on
typedef struct _PIPEDATA_SWFUNC {
    DWORD dwCommand;    // 2
    DWORD dwFunction;   // PIPE_FUNCTION_*
} PIPEDATA_SWFUNC;

// PIPECMD_ACTIVE_POWERPLAN.
typedef struct _PIPEDATA_POWPLAN {
    DWORD dwCommand;                            // 3
    WCHAR szPowerPlan[PIPEDATA_POWERPLAN_LEN];  // empty in the request, the plan's name in the answer
} PIPEDATA_POWPLAN;

// PIPECMD_UPDATE_EXTDSPINFO and PIPECMD_UPDATE_KIVOLEVEL: the command code alone.
typedef struct _PIPEDATA_COMMAND {
    DWORD dwCommand;   // 4 or 6
} PIPEDATA_COMMAND;

#pragma pack(pop)

static_assert(sizeof(PIPE_EVENT) == 16, "PIPE_EVENT layout");
static_assert(sizeof(PIPE_DATA_HDR) == 8, "PIPE_DATA_HDR layout");
static_assert(sizeof(PIPE_REQUEST_HDR) == 8, "PIPE_REQUEST_HDR layout");
static_assert(sizeof(PIPEDATA_SYSINFO) == 273, "PIPEDATA_SYSINFO layout");
static_assert(offsetof(PIPEDATA_SYSINFO, byKIVOLevel) == 4, "PIPEDATA_SYSINFO layout");
static_assert(offsetof(PIPEDATA_SYSINFO, szPowerPlan) == 5, "PIPEDATA_SYSINFO layout");
static_assert(offsetof(PIPEDATA_SYSINFO, dbWatt) == 263, "PIPEDATA_SYSINFO layout");
static_assert(offsetof(PIPEDATA_SYSINFO, byBatteryStatus) == 271, "PIPEDATA_SYSINFO layout");
static_assert(offsetof(PIPEDATA_SYSINFO, byBatteryLifePercent) == 272, "PIPEDATA_SYSINFO layout");
static_assert(sizeof(PIPEDATA_SWFUNC) == 8, "PIPEDATA_SWFUNC layout");
static_assert(sizeof(PIPEDATA_POWPLAN) == 262, "PIPEDATA_POWPLAN layout");
static_assert(offsetof(PIPEDATA_POWPLAN, szPowerPlan) == 4, "PIPEDATA_POWPLAN layout");
static_assert(sizeof(PIPEDATA_COMMAND) == 4, "PIPEDATA_COMMAND layout");

// Largest payload a receiver takes. The biggest command is 273 bytes; a header announcing more than this
// is refused without reading or allocating what the peer asked for.
#define PIPE_MAX_DATA_SIZE 0x10000u
