// Small reads of sysfs-style attribute files (one value per file), shared by the power-supply and device
// sources. Plain POSIX calls: a sample reads a handful of these, so no allocation beyond the result.
//
// Files and listings are kept between reads: a folder read once stays open with the attribute files read
// from it, and each later read is one pread of the held file (the kernel makes a sysfs attribute afresh
// at every read from its start). What a folder held is dropped and looked up again by name when the
// folder changes (its modification time, or it was removed), when a device change was noted (Rescan),
// and at least once a minute. A folder changed within the last seconds is not trusted to show a further
// change within the same clock tick, so it is looked up afresh at each read until it has been still for
// a while (the fake trees of tests change all the time; the kernel's folders hardly ever). A file absent
// from a kept folder is not probed again until then either.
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

// Everything kept is looked up afresh at its next read (a device was added or removed).
void Rescan();
// Closes every kept folder and file.
void DropKept();
// How many folders are kept now (for tests).
size_t KeptFolders();

}  // namespace kivo::platform::sysfs

namespace kivo::platform::sysfs {

// The attributes of one device folder. The kernel also lists a power supply's attributes in its
// "uevent" file (POWER_SUPPLY_<NAME>=value), so one read serves them all; a folder without that file
// (fixtures, other classes) is read file by file.
class Attributes {
public:
    explicit Attributes(std::string dir);
    bool exists() const { return exists_; }
    bool Text(const char* name, std::string* value) const;
    // A decimal integer (optionally signed); false when missing or not a whole number.
    bool Int(const char* name, int64_t* value) const;

private:
    std::string dir_;
    bool exists_ = false;
    bool haveUevent_ = false;
    std::vector<std::pair<std::string, std::string>> uevent_;   // lower-case name without the prefix
};

// Parses a whole decimal integer.
bool ParseInt(const std::string& text, int64_t* value);

}  // namespace kivo::platform::sysfs
