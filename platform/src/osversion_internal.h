// Where the running version comes from when KIVO_WINVER does not say: one source per system.
#pragma once

#include <string>

#include "kivo/platform/types.h"

namespace kivo::platform {

// "major.minor" (a third part after a dot is ignored); false for anything else.
bool ParseOsVersion(const std::u16string& text, DWORD* major, DWORD* minor);

// The system's own answer; false when it has none.
bool SystemOsVersion(DWORD* major, DWORD* minor);

}  // namespace kivo::platform
