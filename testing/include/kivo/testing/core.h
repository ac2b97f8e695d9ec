// The part of the test support that needs no test framework, so that the benchmarks and the fuzz targets
// share it with the tests: a private machine root, times, a counter that fails the Nth operation, and the
// text form of the system's files (and of the store's records: kivo/testing/records.h).
//
// Everything here runs on the caller's thread; nothing is safe to call from a forked child.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo/platform/types.h"

namespace kivo::testing {

// A fresh folder /tmp/<prefix>-XXXXXX, readable by everyone (a second user reaches it), made this
// process's machine root with its common application-data folder in place. The destructor clears the
// override and removes the folder. path() is empty when the folder could not be made.
class ScratchRoot {
public:
    explicit ScratchRoot(const char* prefix = "kivo-test");
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative, for files below the root.
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

// A local time; the fields not given are 0.
SYSTEMTIME MakeTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                    WORD millisecond = 0);

// "yyyy/mm/dd,hh:mm:ss.mmm", as the power log writes a time.
std::string TimeText(const SYSTEMTIME& t);

// Fails the Nth operation counted while armed (and, when persistent, every later one): the loop of the
// fault tests arms it for N = 1, 2, ... until a run goes through without reaching N.
class NthFault {
public:
    void Arm(int n, bool persistent = false) {
        armed_ = true;
        failAt_ = n;
        persistent_ = persistent;
        ops_ = 0;
        hit_ = false;
    }
    void Disarm() { armed_ = false; }
    // Counts one operation; true when it is to fail.
    bool Fails() {
        if (!armed_) return false;
        ++ops_;
        if (ops_ == failAt_ || (persistent_ && ops_ > failAt_)) {
            hit_ = true;
            return true;
        }
        return false;
    }
    bool armed() const { return armed_; }
    bool hit() const { return hit_; }   // an operation failed since Arm
    int ops() const { return ops_; }

private:
    bool armed_ = false;
    bool persistent_ = false;
    int failAt_ = 0;
    int ops_ = 0;
    bool hit_ = false;
};

// UTF-8 text as the bytes of a file the system writes: UTF-16LE with the byte-order mark.
std::string Utf16LeWithBom(std::string_view utf8);

// Writes bytes to a file, creating its parent folders; false when that does not work.
bool WriteBytes(const std::string& path, const std::string& bytes);

}  // namespace kivo::testing
