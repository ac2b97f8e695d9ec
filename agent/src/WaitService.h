#pragma once

#include "kivo/platform/types.h"

// Waits until the service runs, tracing every half second. dwTimeoutMs 0 waits without limit.
// 0 once it runs; 1460 at the time-out; else the error of opening or querying it (1060: not installed).
DWORD WaitForService(LPCWSTR lpszServiceName, DWORD dwTimeoutMs);
