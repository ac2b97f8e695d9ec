// Helpers shared by the registry tests: a clock, small typed wrappers around the registry calls (the
// machine root and child processes come from kivo::testing).
#pragma once

#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace regtest {

inline int64_t MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

using kivo::testing::BinDir;
using kivo::testing::ProcResult;
using kivo::testing::TempRoot;

// Standard output only, as the registry helper writes its results there.
inline kivo::testing::RunOptions StdoutOnly() {
    kivo::testing::RunOptions opt;
    opt.separateStderr = true;
    return opt;
}

inline std::u16string U(const char* s) { return kivo::platform::ToUtf16(s); }

inline LONG SetDword(HKEY k, const char16_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}
inline LONG GetDword(HKEY k, const char16_t* name, DWORD* v) {
    DWORD type = 0, size = sizeof *v;
    LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(v), &size);
    if (rc == 0 && (type != REG_DWORD || size != 4)) return ERROR_INVALID_DATA;
    return rc;
}
inline LONG SetSz(HKEY k, const char16_t* name, std::u16string_view s) {
    std::u16string z(s);
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(z.c_str()), DWORD((z.size() + 1) * 2));
}

// Opens (creating) a key below a predefined root; fails the test when that does not work.
inline HKEY Create(HKEY root, const char16_t* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &k, nullptr);
    EXPECT_EQ(rc, 0) << kivo::platform::ToUtf8(path);
    return k;
}

}  // namespace regtest
