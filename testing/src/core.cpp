/*
 * Sets up the framework-free test support. ScratchRoot makes a fresh folder, points this process's
 * machine root at it and creates the common application-data folder there; its destructor clears
 * the override and removes the folder. The free functions build and format SYSTEMTIME values,
 * render a power-log totals record as one line, and turn UTF-8 into the UTF-16LE-with-BOM bytes
 * the system's files use. WriteBytes writes such bytes to disk and reports failure instead of
 * asserting.
 */
#include "kivo/testing/core.h"
#include "kivo/testing/records.h"

#ifndef _WIN32
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "kivo/platform/root.h"
#include "kivo/platform/text.h"

namespace kivo::testing {

ScratchRoot::ScratchRoot(const char* prefix) {
#ifdef _WIN32
    // Below the temporary folder, with a random tag (no mkdtemp here).
    std::error_code ec;
    // The folder comes from the standard temporary directory. When even that cannot be found,
    // path_ stays empty and no override is set.
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::random_device rd;
    std::mt19937_64 gen((uint64_t(rd()) << 32) ^ uint64_t(rd()) ^
                        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    // A random 24-bit tag is printed as six hex digits, so it fits the 16-byte buffer.
    // create_directory returns false when the folder already exists, so a clash simply tries
    // another tag, up to 100 times.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%06llx", static_cast<unsigned long long>(gen() & 0xFFFFFF));
        const std::filesystem::path p = base / (std::string(prefix) + "-" + tag);
        if (std::filesystem::create_directory(p, ec)) path_ = p.generic_string();
    }
#else
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* dir = mkdtemp(buf.data());
    path_ = dir ? dir : "";
    // mkdtemp creates the folder with mode 0700. Widening it to 0755 lets a second user, such as a
    // helper started with RunOptions::uid, reach files below the root.
    if (!path_.empty()) chmod(path_.c_str(), 0755);
#endif
    // Without a folder, neither the override nor the application-data folder is set up. The
    // destructor then does nothing either.
    if (path_.empty()) return;
    kivo::platform::SetMachineRootOverride(path_);
    kivo::platform::MakeDirs(kivo::platform::CommonAppDataDir());
}

ScratchRoot::~ScratchRoot() {
    if (path_.empty()) return;
    // The override is cleared before the folder is removed, so nothing here still resolves paths
    // into a folder that is going away.
    kivo::platform::SetMachineRootOverride("");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

SYSTEMTIME MakeTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD millisecond) {
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = millisecond;
    return t;
}

std::string TimeText(const SYSTEMTIME& t) {
    char buf[64];
    // Each field is zero-padded, for example month 3, day 5 and 10 ms become "03", "05" and "010".
    // The date and the time are separated by a comma, not a space.
    std::snprintf(buf, sizeof buf, "%04u/%02u/%02u,%02u:%02u:%02u.%03u", unsigned(t.wYear), unsigned(t.wMonth),
                  unsigned(t.wDay), unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond),
                  unsigned(t.wMilliseconds));
    return buf;
}

std::string RecordText(const KivoLogReadData& r) {
    // snprintf truncates a line longer than 799 characters rather than overflowing. The two
    // power-plan names are converted from UTF-16 to UTF-8 first.
    char buf[800];
    std::snprintf(buf, sizeof buf,
                  "%04u/%02u/%02u %02u:%02u s0=%u s3=%u s5=%u pc=%llu mon=%llu ac=%u dc=%u chg=%u [%s]%u [%s]%u "
                  "idle=%llu kivo=%llu red=%llu",
                  r.stTime.wYear, r.stTime.wMonth, r.stTime.wDay, r.stTime.wHour, r.stTime.wMinute, r.dwS0Time,
                  r.dwS3S4Time, r.dwS5Time, (unsigned long long)r.ullPCEnergy, (unsigned long long)r.ullMonEnergy,
                  r.dwACTime, r.dwDCTime, r.dwChargeTime,
                  kivo::platform::ToUtf8(r.stMaxPowerPlan.szPowerPlan1).c_str(), r.stMaxPowerPlan.dwPowerPlanTime1,
                  kivo::platform::ToUtf8(r.stMaxPowerPlan.szPowerPlan2).c_str(), r.stMaxPowerPlan.dwPowerPlanTime2,
                  (unsigned long long)r.ullIdleWaste, (unsigned long long)r.ullKivoPlanTime,
                  (unsigned long long)r.ullReductionEnergy);
    return buf;
}

std::string Utf16LeWithBom(std::string_view utf8) {
    const std::u16string text = kivo::platform::ToUtf16(utf8);
    // The FF FE byte-order mark comes first. Then each UTF-16 unit is written low byte first, so
    // 'A' (0x0041) becomes 41 00. Surrogate pairs are already two units and need no special case.
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(char(c & 0xFF));
        bytes.push_back(char(c >> 8));
    }
    return bytes;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // Errors from creating the folders are ignored here. A missing folder shows up as a failed
    // open, and then the flush below returns false.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out.flush());
}

}  // namespace kivo::testing
