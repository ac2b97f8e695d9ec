// kivolog live: registers with the monitoring service as a pipe client and prints each live notice.
#pragma once

#include <string>

#include "kivo/PipeData.h"

namespace kivolog_cli {

// One line for a live notice: watts, plan, battery, level and where the watts come from. noBattery:
// the machine has no battery, so AC with 0 % reads "AC, no battery".
std::string FormatLiveNotice(const PIPEDATA_SYSINFO& info, const std::string& source, bool noBattery);

// Runs until SIGINT/SIGTERM: 0 after a clean unregistration, 1 when the service is not running.
int RunLive();

// kivolog top: registers as RunLive does and, at every live notice, prints the service's live split of
// the draw among the applications (FormatTop of apps.h; on a terminal the screen is cleared first).
int RunTop();

}  // namespace kivolog_cli
