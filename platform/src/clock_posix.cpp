// POSIX clocks: the ordinary C calls, so that libfaketime moves every reading.
#include <time.h>

#include "clock_internal.h"
#include "kivo/platform/clock.h"

namespace kivo::platform {

// The realtime clock split into fields by localtime_r or gmtime_r, so local readings follow the
// process's time zone.
void ReadSystemClock(SYSTEMTIME* st, bool local) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    time_t secs = ts.tv_sec;
    if (local) {
        localtime_r(&secs, &tm);
    } else {
        gmtime_r(&secs, &tm);
    }
    st->wYear = WORD(tm.tm_year + 1900);
    st->wMonth = WORD(tm.tm_mon + 1);
    // tm_wday counts from Sunday = 0, as wDayOfWeek does.
    st->wDayOfWeek = WORD(tm.tm_wday);
    st->wDay = WORD(tm.tm_mday);
    st->wHour = WORD(tm.tm_hour);
    st->wMinute = WORD(tm.tm_min);
    // A leap second (tm_sec 60) is shown as 59, within the range SystemTimeToFileTime accepts.
    st->wSecond = WORD(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    st->wMilliseconds = WORD(ts.tv_nsec / 1000000);
}

uint64_t SystemTickMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec / 1000000);
}

}  // namespace kivo::platform

void Sleep(DWORD ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    // On interruption nanosleep writes the time left into ts, so the loop sleeps only the
    // remainder; 1500 ms starts as 1 s plus 500000000 ns.
    while (nanosleep(&ts, &ts) != 0) {
    }
}
