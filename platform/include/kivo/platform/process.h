// Other programs and this one: starting a program and waiting for it, the running program's own file,
// whether a file can be started. POSIX implementation: process_posix.cpp.
//
// Paths are native paths (as root.h returns them). Results are Win32 codes (0 = success). Any thread may
// call any function here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::platform {

// Starts the program at the absolute path `program` with the arguments `args` (no shell, no search on
// PATH), its standard input and outputs on the null device, no other descriptor of this process
// inherited, no signal blocked, and this process's environment except that KIVO_ROOT names the machine
// root in effect here (root.h). Then waits up to waitMs for it to end and reaps it.
// 0 when it was started: *ended (optional) tells whether it ended within the wait (a child still running
// is left running). A Win32 code when it could not be started (2 when the file is missing, 87 for a path
// that is not absolute); *ended is then false.
uint32_t RunProgramAndWait(const std::string& program, const std::vector<std::string>& args, uint32_t waitMs,
                           bool* ended);

// The file of the running program (as GetModuleFileNameW without a module). Empty when it cannot be told.
std::string CurrentProgramFile();

// Whether path names a regular file that this process may start.
bool IsStartableFile(const std::string& path);

}  // namespace kivo::platform
