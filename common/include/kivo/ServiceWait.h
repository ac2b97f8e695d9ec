// Waiting for another service to run (the monitoring service waits for the platform's management
// service, the session agent for the monitoring service).
#pragma once

#include "kivo/platform/types.h"

// Waits until the named service runs, looking every half second and tracing each wait, at most dwLimitMs
// (0 = no limit). 0 once it runs; 1460 at the time-out; 87 for a null name; else the service manager's
// error of opening or querying it (1060: not installed). Any thread.
DWORD WaitForService(LPCWSTR lpszServiceName, DWORD dwLimitMs);
