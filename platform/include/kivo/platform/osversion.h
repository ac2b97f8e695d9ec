// The Windows version this machine behaves as.
//
// The system chooses between its Windows XP behaviour and that of later versions at run time. On Linux
// that version is a platform setting: the environment variable KIVO_WINVER ("5.1") wins, else the
// registry value HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion "CurrentVersion" (REG_SZ "6.1"),
// else 6.1 (Windows 7). It is looked up on every call. Any thread may call these functions.
#pragma once

#include "kivo/platform/types.h"


typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW;

// Type mask bits and conditions of VerifyVersionInfoW / VerSetConditionMask.
#define VER_MINORVERSION 0x0000001u
#define VER_MAJORVERSION 0x0000002u
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5

// Records condition for each field in typeMask into the condition mask (3 bits per field).
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
// TRUE when the running version satisfies the conditions for the fields in typeMask. Only the major and
// minor version are supported (other bits: FALSE, last error 87). With both, the pair is compared as one
// version number under the major version's condition, as Windows does. FALSE with last error 1150 when
// the comparison does not hold.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG conditionMask);

namespace kivo::platform {

// The running version (see the top of this file). Both pointers required.
void GetOsVersion(DWORD* major, DWORD* minor);

}  // namespace kivo::platform
