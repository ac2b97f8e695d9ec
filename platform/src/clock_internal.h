// The system's clocks, one source per system (clock_posix.cpp, clock_win32.cpp); clock.cpp puts the test
// clock in front of them.
#pragma once

#include <cstdint>

#include "kivo/platform/types.h"

namespace kivo::platform {

// Now as local time or UTC, every field filled (wDayOfWeek too).
void ReadSystemClock(SYSTEMTIME* st, bool local);

// Milliseconds of a monotonic clock since an arbitrary start.
uint64_t SystemTickMs();

}  // namespace kivo::platform
