/*
 * Provides GetLocalTime, GetSystemTime, the tick counts and the SYSTEMTIME/FILETIME conversions on
 * top of the calendar arithmetic, with a test clock that overrides both wall and tick readings.
 * The test clock is three globals guarded by one mutex: SetTestClock turns it on, AdvanceTestClock
 * moves it, and ClearTestClock hands readings back to ReadSystemClock and SystemTickMs. While it
 * is on, local and UTC readings give the same value. FILETIME values count 100 ns units from 1601
 * and are converted through day numbers counted from 1970.
 */
#include "kivo/platform/clock.h"

#include "kivo/platform/calendar.h"
#include "clock_internal.h"

#include <atomic>
#include <mutex>

namespace {

constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01

// Guards g_testActive, g_testLocal100ns and g_testTickMs; each reader and writer locks it.
std::mutex g_testMutex;
bool g_testActive = false;
int64_t g_testLocal100ns = 0;   // local FILETIME of the test clock
// Test tick count in milliseconds; it only moves forward.
int64_t g_testTickMs = 0;

// Now, as local time or UTC. The test clock is a local clock; it stands for UTC too.
void ReadClock(SYSTEMTIME* st, bool local) {
    // A null pointer reads nothing.
    if (!st) return;
    {
        std::lock_guard<std::mutex> lock(g_testMutex);
        if (g_testActive) {
            FILETIME ft = kivo::platform::U64ToFileTime(uint64_t(g_testLocal100ns));
            FileTimeToSystemTime(&ft, st);
            return;
        }
    }
    // The system clock is read after the lock is released.
    kivo::platform::ReadSystemClock(st, local);
}

}  // namespace

void GetLocalTime(SYSTEMTIME* st) { ReadClock(st, true); }

void GetSystemTime(SYSTEMTIME* st) { ReadClock(st, false); }

ULONGLONG GetTickCount64() {
    {
        std::lock_guard<std::mutex> lock(g_testMutex);
        if (g_testActive) return ULONGLONG(g_testTickMs);
    }
    return kivo::platform::SystemTickMs();
}

// Truncated to 32 bits, so it wraps after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return DWORD(GetTickCount64()); }

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    if (!st || !ft) return FALSE;
    // Accepts years 1601..30827 and ordinary field limits; wDayOfWeek is ignored.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
        return FALSE;
    // Rejects days past the month's end, e.g. February 29 of 1900, where DaysInMonth gives 28.
    if (st->wDay > kivo::platform::DaysInMonth(st->wYear, st->wMonth)) return FALSE;
    int64_t days = kivo::platform::DaysFromCivil(st->wYear, st->wMonth, st->wDay);
    int64_t secs = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
    // Midnight of 1970-01-01 gives days 0 and thus exactly kUnixEpochIn100ns.
    int64_t v = secs * 10000000LL + int64_t(st->wMilliseconds) * 10000LL + kUnixEpochIn100ns;
    *ft = kivo::platform::U64ToFileTime(uint64_t(v));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st) return FALSE;
    uint64_t v = kivo::platform::FileTimeToU64(*ft);
    // Values that would turn negative as int64_t are refused.
    if (v > 0x7FFFFFFFFFFFFFFFull) return FALSE;
    int64_t since = int64_t(v) - kUnixEpochIn100ns;
    // Floor division keeps the remainder positive before 1970: since = -1 gives secs = -1 and rem
    // = 9999999, i.e. 999 ms.
    int64_t secs = since >= 0 ? since / 10000000LL : -((-since + 9999999LL) / 10000000LL);
    int64_t rem = since - secs * 10000000LL;
    // Same flooring for days: secs = -1 gives days = -1 and sod = 86399, i.e. 23:59:59 of the
    // previous day.
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    int64_t sod = secs - days * 86400;
    int64_t y;
    unsigned m, d;
    kivo::platform::CivilFromDays(days, &y, &m, &d);
    // Only the upper bound needs a check; v >= 0 already keeps the year at 1601 or later.
    if (y > 30827) return FALSE;
    st->wYear = WORD(y);
    st->wMonth = WORD(m);
    st->wDay = WORD(d);
    st->wDayOfWeek = WORD(((days % 7) + 11) % 7);   // 1970-01-01 was a Thursday (4)
    st->wHour = WORD(sod / 3600);
    st->wMinute = WORD((sod / 60) % 60);
    st->wSecond = WORD(sod % 60);
    // rem is in 100 ns units; dividing by 10000 drops the sub-millisecond part.
    st->wMilliseconds = WORD(rem / 10000);
    return TRUE;
}

namespace kivo::platform {

void SetTestClock(const SYSTEMTIME& localNow) {
    FILETIME ft;
    if (!SystemTimeToFileTime(&localNow, &ft)) return;
    std::lock_guard<std::mutex> lock(g_testMutex);
    // The ticks start at 1000000 only when the clock is first turned on; a later call keeps them,
    // so they never jump back. An invalid time leaves the clock as it was.
    if (!g_testActive) g_testTickMs = 1000000;   // arbitrary start, far from wrapping
    g_testActive = true;
    g_testLocal100ns = int64_t(FileTimeToU64(ft));
}

void AdvanceTestClock(int64_t milliseconds) {
    std::lock_guard<std::mutex> lock(g_testMutex);
    if (!g_testActive) return;
    // A negative amount moves the wall clock back.
    g_testLocal100ns += milliseconds * 10000LL;
    if (milliseconds > 0) g_testTickMs += milliseconds;   // ticks never go back
}

void ClearTestClock() {
    std::lock_guard<std::mutex> lock(g_testMutex);
    // The stored values stay, but the next SetTestClock restarts the ticks at 1000000.
    g_testActive = false;
}

bool TestClockActive() {
    std::lock_guard<std::mutex> lock(g_testMutex);
    return g_testActive;
}

}  // namespace kivo::platform
