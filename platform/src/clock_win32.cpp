// Windows clocks.
#include "clock_internal.h"
#include "kivo/platform/clock.h"
#include "win32_sys.h"

namespace kivo::platform {

void ReadSystemClock(SYSTEMTIME* st, bool local) {
    // Filled in SYSTEMTIME field order (year, month, day of week, day, hour, minute, second,
    // milliseconds) and copied in that order.
    uint16_t f[8];
    if (local) {
        sys::LocalTimeNow(f);
    } else {
        sys::UtcTimeNow(f);
    }
    *st = SYSTEMTIME{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
}

uint64_t SystemTickMs() { return sys::TickCount64(); }

}  // namespace kivo::platform

void Sleep(DWORD ms) { kivo::platform::sys::SleepMs(ms); }
