// Shared pieces of the store's tests: the log folder, the store's registry values, records, file contents.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KIVOLog.h"
#include "KivoLogStore.h"
#include "KivoLogDef.h"
#include "TempLog.h"
#include "TotalizeLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace storetest {

inline SYSTEMTIME T(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    return kivo::testing::MakeTime(y, mo, d, h, mi, s, ms);
}

inline std::string U8(std::u16string_view s) { return kivo::platform::ToUtf8(s); }

using kivo::testing::SetRegDword;
using kivo::testing::SetRegSz;

// A private machine root for one test (kivo::testing::TempRoot) and its log folder.
class TempRoot : public kivo::testing::TempRoot {
public:
    TempRoot() : kivo::testing::TempRoot("kivostore") {}
    std::string LogDir() const { return path() + "/var/lib/QEV/KIVOViewer"; }
};

// A value of the store's key, or "<absent>".
inline std::string RegString(const char16_t* name) {
    std::u16string v = kivo::testing::RegString(REGKEY_KIVOLOG, name);
    return v == u"<no key>" || v == u"<no value>" ? "<absent>" : U8(v);
}

// A DWORD value of the store's key, or -1.
inline long long RegDword(const char16_t* name) {
    constexpr DWORD kMissing = 0xDEADBEEF;
    DWORD v = kivo::testing::RegDword(REGKEY_KIVOLOG, name, kMissing);
    return v == kMissing ? -1 : (long long)v;
}

inline std::string ReadBytes(const std::string& path) {
    std::string bytes;
    kivo::platform::DefaultFileSystem()->ReadWholeFile(kivo::platform::ToUtf16(path), &bytes);
    return bytes;
}

// The text of a store file after its byte-order mark (checked), as UTF-8; "<missing>" when absent.
inline std::string ReadStoreFile(const std::string& path) {
    std::string bytes;
    if (kivo::platform::DefaultFileSystem()->ReadWholeFile(kivo::platform::ToUtf16(path), &bytes) != 0)
        return "<missing>";
    if (bytes.size() < 2 || (unsigned char)bytes[0] != 0xFF || (unsigned char)bytes[1] != 0xFE) return "<no BOM>";
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    return U8(text);
}

inline std::string Utf16Le(std::u16string_view s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(0u, kivo::platform::DefaultFileSystem()->WriteWholeFile(kivo::platform::ToUtf16(path), bytes));
}

// A store file holding the given lines (each gets CR LF).
inline void WriteStoreFile(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    WriteBytes(path, std::string("\xFF\xFE", 2) + Utf16Le(kivo::platform::ToUtf16(text)));
}

inline KivoLogData Record(DWORD status, DWORD pcWatt = 0, const char16_t* plan = u"", DWORD battery = 1,
                          DWORD capacity = 0) {
    KivoLogData r{};
    r.dwPowerStatus = status;
    r.dwPCWatt = pcWatt;
    r.dwBatteryStatus = battery;
    r.dwBatteryCapacity = capacity;
    kivo::platform::U16Copy(r.szPowerPlan, KIVOLOG_POWERPLAN_LEN, plan);
    return r;
}

// A raw line as the store writes it (without CR LF).
inline std::string RawLine(const SYSTEMTIME& t, const KivoLogData& r, DWORD interval) {
    CTempLog temp;
    temp.SetWriteConfig(interval, 0, 0);
    WCHAR buf[KIVOLOG_LINE_CHARS] = {};
    temp.FormatKivoLog(&r, &t, buf, KIVOLOG_LINE_CHARS);
    std::string line = U8(buf);
    return line.substr(0, line.size() - 2);
}

inline std::string RawName(const SYSTEMTIME& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "KIVOLogRaw%04u%02u%02u.csv", t.wYear, t.wMonth, t.wDay);
    return buf;
}

// A writer-side store in a private root: the store object with its raw-log and totalization objects, the
// log folder created, the test clock at `start` while they initialise.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override { Open(T(2011, 7, 6, 9, 0, 0), 5000, 0, 0); }
    void TearDown() override {
        store_.reset();
        kivo::platform::ClearTestClock();
    }

    void Open(const SYSTEMTIME& start, DWORD interval, DWORD delayWrite, DWORD delayTime) {
        store_.reset();
        kivo::platform::SetTestClock(start);
        store_ = std::make_unique<CKivoLog>();
        ASSERT_EQ(0u, store_->DetermineLogFolder(KIVOLOG_MODE_WRITER));
        ASSERT_EQ(0u, store_->CreateLogDir());
        store_->m_TempLog = new CTempLog(store_.get());
        ASSERT_EQ(0u, store_->m_TempLog->Initialize());
        store_->m_TempLog->SetWriteConfig(interval, delayWrite, delayTime);
        store_->m_TotalizeLog = new CTotalizeLog(store_.get());
        ASSERT_EQ(0u, store_->m_TotalizeLog->Initialize(KIVOLOG_MODE_WRITER));
    }

    CTempLog& Temp() { return *store_->m_TempLog; }
    CTotalizeLog& Totalize() { return *store_->m_TotalizeLog; }

    DWORD Write(const KivoLogData& r, const SYSTEMTIME& t) { return Temp().Write(&r, &t, nullptr); }

    std::string Daily(const SYSTEMTIME& day) const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "/%04u/KivoLogDaily%04u%02u%02u.csv", day.wYear, day.wYear, day.wMonth,
                      day.wDay);
        return ReadStoreFile(root_.LogDir() + buf);
    }
    std::string Yearly(WORD year) const {
        return ReadStoreFile(root_.LogDir() + "/KivoLogYearly" + std::to_string(year) + ".csv");
    }
    std::string Raw(const SYSTEMTIME& day) const { return ReadStoreFile(root_.LogDir() + "/" + RawName(day)); }

    TempRoot root_;
    std::unique_ptr<CKivoLog> store_;
};

}  // namespace storetest
