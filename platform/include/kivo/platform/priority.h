// Scheduling priority of threads.
#pragma once

#include "kivo/platform/types.h"

// Scheduling priority of the calling thread (only GetCurrentThread() or a null handle; else 50). The
// levels map to the thread's nice value: IDLE 19, LOWEST 10, BELOW_NORMAL 5, NORMAL 0, ABOVE_NORMAL -5,
// HIGHEST -10, TIME_CRITICAL -15. Raising it above NORMAL needs root (else FALSE with 5); 87 for
// another level.
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
BOOL SetThreadPriority(HANDLE thread, int priority);
