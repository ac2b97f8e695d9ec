// What every fuzz target shares: a private machine root for the process, removed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivofuzz {

// Makes a fresh machine root below $TMPDIR (once per process) and sets it as this process's root.
// Returns its path.
const std::string& FuzzRoot();

// Writes bytes to a file (created or replaced); aborts when that fails, since the target cannot run.
void WriteFileOrDie(const std::string& path, const uint8_t* data, size_t size);

}  // namespace kivofuzz
