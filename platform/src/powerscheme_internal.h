// Small registry helpers shared by the two halves of the power-scheme store.
#pragma once

#include <string>

#include "kivo/platform/registry.h"

namespace kivo::platform::power {

// A REG_DWORD (4 bytes) below hive\path; non-zero Win32 code when missing or of another shape.
LONG ReadDword(HKEY hive, const std::u16string& path, const char16_t* name, DWORD* value);
// A REG_SZ without its terminating null(s).
LONG ReadString(HKEY hive, const std::u16string& path, const char16_t* name, std::u16string* value);
// Creates the key when missing.
LONG WriteDword(HKEY hive, const std::u16string& path, const char16_t* name, DWORD value);
LONG WriteString(HKEY hive, const std::u16string& path, const char16_t* name, const std::u16string& value);
bool KeyExists(HKEY hive, const std::u16string& path);

// The profile daemon's active profile ("power-saver", "balanced", "performance") makes its plan the
// active one, once per change of the profile: a profile the store has acted on already (HKLM
// ...\PowerSchemes "PowerProfile") changes nothing, so a plan chosen by hand afterwards stays. 0 (also
// when nothing changed), 87 for another profile, or the registry's error.
DWORD FollowPowerProfile(const std::string& profile);

// First line of a small file below the machine root without its line end; empty when unreadable.
std::string ReadSmallFile(const std::string& relativePath);

}  // namespace kivo::platform::power
