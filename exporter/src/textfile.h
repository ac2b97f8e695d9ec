// Files the exporter writes: whole files replaced atomically, so that a reader sees the old content or
// the new one, never a part (a temporary file in the same folder, then renamed over the old one).
#pragma once

#include <string>
#include <string_view>

#include "kivo/platform/types.h"

namespace kivo_exporter {

// Writes dir/name through the platform's file system. The temporary file is dir/.name.<pid>.tmp (a
// name the node exporter's "*.prom" pattern does not take). 0 or the Win32 code of the failing step
// (the temporary file is removed then).
DWORD ReplaceFile(const std::string& dir, const std::string& name, std::string_view content);
// The whole content of a file; false when it cannot be read.
bool ReadFileText(const std::string& path, std::string* content);

}  // namespace kivo_exporter
