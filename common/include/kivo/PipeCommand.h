// What a pipe message between the service and its clients (viewer, agent, kivolog live) says: the one
// reading of the bytes for every side. The layouts are those of PipeData.h.
//
// Plain functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "kivo/PipeData.h"

struct PipeCommand {
    DWORD dwCommand = 0;        // PIPECMD_*; 0 for a message shorter than the command code
    bool bKnown = false;        // one of the PIPECMD_* codes
    // The message holds what its command needs: at least the command's record (PIPECMD_ACTIVE_POWERPLAN:
    // the command code; the name is what follows, cut at its NUL or at 128 characters).
    bool bComplete = false;
    bool bExactSize = false;    // exactly the size of the command's record
    DWORD dwFunction = 0;       // PIPECMD_SWITCH_FUNCTION: PIPE_FUNCTION_*
    std::u16string strPowerPlan;   // PIPECMD_ACTIVE_POWERPLAN: the plan's name (empty in the request)
    PIPEDATA_SYSINFO stSysInfo{};  // PIPECMD_NOTIFY_SYSINFO, when complete
};

// Reads a received message of `size` bytes.
PipeCommand DecodePipeCommand(const void* data, size_t size);

// The name of a command for traces ("PIPECMD_NOTIFY_SYSINFO", ...); "Unknown Command." for others.
const char16_t* PipeCommandName(DWORD dwCommand);
