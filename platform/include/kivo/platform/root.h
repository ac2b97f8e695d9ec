// The machine root and the well-known folders below it.
//
// All machine-wide state (registry, runtime objects, data folders, fake hardware) lives below one root:
// the environment variable KIVO_ROOT, default "/". A process may replace it for itself (tests give each
// case its own root). Paths returned here are native Linux paths without a trailing separator.
#pragma once

#include <string>
#include <string_view>

namespace kivo::platform {

// The machine root in effect for this process: the override if set, else $KIVO_ROOT, else "/".
// Never ends in a separator except for "/" itself. Any thread may call it.
std::string MachineRoot();

// Replaces the machine root for this process; an empty string returns to $KIVO_ROOT.
// Callers must not race this with other threads using the layer (set it before starting them).
void SetMachineRootOverride(const std::string& root);

// R joined with a relative path ("var/lib" -> "R/var/lib").
std::string UnderRoot(std::string_view relative);

std::string CommonAppDataDir();   // R/var/lib
std::string RegistryDir();        // R/var/lib/kivo/registry
std::string RuntimeDir();         // R/run/kivo
std::string ProgramFilesDir();    // R/opt
std::string SysClassDir();        // R/sys/class

// Creates a folder and its parents with exactly the given mode, whatever the umask (existing folders
// are left as they are). 0 or a Win32 code.
uint32_t MakeDirs(const std::string& path, unsigned mode = 0755);

// Windows path text to a native path: backslashes become slashes. Only the layer calls this.
std::string NativePath(std::u16string_view windowsPath);

// errno to the Win32 code with the nearest meaning. The one place errno is translated.
uint32_t Win32FromErrno(int err);

}  // namespace kivo::platform
