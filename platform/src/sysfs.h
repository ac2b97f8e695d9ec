// Small reads of sysfs-style attribute files (one value per file), shared by the power-supply and device
// sources. Plain POSIX calls: a sample reads a handful of these, so no allocation beyond the result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::platform::sysfs {

// The file's content without the trailing newline and blanks; false when it cannot be read.
bool ReadText(const std::string& path, std::string* text);
// A decimal integer (optionally signed); false when missing or not a whole number.
bool ReadInt(const std::string& path, int64_t* value);
// Sorted entry names of a folder (no "." or ".."); false with errno when it cannot be listed.
bool ListDir(const std::string& path, std::vector<std::string>* names);
bool Exists(const std::string& path);

}  // namespace kivo::platform::sysfs
