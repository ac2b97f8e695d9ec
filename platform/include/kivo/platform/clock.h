// Clock: local time, tick count and 100-ns arithmetic.
//
// Reads the ordinary C/POSIX clocks (clock_gettime, localtime_r), so libfaketime moves every reading.
// A process may also install a test clock (SetTestClock) that replaces the wall clock and the tick count.
#pragma once

#include <cstdint>

#include "kivo/platform/types.h"

// Local time now.
void GetLocalTime(SYSTEMTIME* st);
// UTC time now.
void GetSystemTime(SYSTEMTIME* st);
// Milliseconds since an arbitrary start (monotonic; wraps after 49.7 days).
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// 100-ns intervals since 1601-01-01 (no time zone: a local SYSTEMTIME gives a "local FILETIME").
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
// Also fills wDayOfWeek. FALSE for values beyond year 30827.
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
void Sleep(DWORD ms);

namespace kivo::platform {

inline uint64_t FileTimeToU64(const FILETIME& ft) {
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(uint64_t v) {
    return FILETIME{DWORD(v & 0xFFFFFFFFu), DWORD(v >> 32)};
}

// Test clock: while installed, GetLocalTime returns the given local time (advanced by AdvanceTestClock)
// and the tick counts move with it. Process-wide; any thread may advance it.
void SetTestClock(const SYSTEMTIME& localNow);
void AdvanceTestClock(int64_t milliseconds);
void ClearTestClock();
bool TestClockActive();

}  // namespace kivo::platform
