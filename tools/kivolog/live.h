// kivolog live: registers with the monitoring service as a pipe client and prints each live notice.
#pragma once

#include <string>

#include "kivo/PipeData.h"

namespace kivolog_cli {

// One line for a live notice: watts, plan, battery, level and where the watts come from.
std::string FormatLiveNotice(const PIPEDATA_SYSINFO& info, const std::string& source);

// Runs until SIGINT/SIGTERM: 0 after a clean unregistration, 1 when the service is not running.
int RunLive();

}  // namespace kivolog_cli
