// Registry wrapper, sub-key search and the Windows version comparison.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common_test_util.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/WinVer.h"
#include "kivo/platform/osversion.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

using kivo::test::CreateRegKey;
using kivo::test::SetRegDword;
using kivo::test::SetRegSz;
using kivo::test::TempRoot;

namespace {

// Key path shared by the Reg tests; each test makes its own TempRoot before writing anything under
// it.
constexpr char16_t kBase[] = u"Software\\QEV\\KIVOViewer";

// A REG_SZ value read as a DWORD, or a missing value, fails and leaves the output untouched. A
// null name or a null output pointer is refused before any lookup.
TEST(Reg, QueryDWORDValueChecksTheType) {
    TempRoot root;
    SetRegDword(kBase, u"Number", 42);
    SetRegSz(kBase, u"Text", u"42");
    CReg reg;
    ASSERT_EQ(0u, reg.OpenKey(kBase));
    // Sentinel: a failing query that wrote its output would change it, so the checks after each
    // error prove the out parameter is left alone.
    DWORD value = 0xDEADBEEF;
    EXPECT_EQ(ERROR_INVALID_DATA, reg.QueryDWORDValue(u"Text", &value));
    EXPECT_EQ(0xDEADBEEFu, value);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg.QueryDWORDValue(u"Missing", &value));
    EXPECT_EQ(0xDEADBEEFu, value);
    EXPECT_EQ(0u, reg.QueryDWORDValue(u"number", &value));   // names are case-insensitive
    EXPECT_EQ(42u, value);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.QueryDWORDValue(nullptr, &value));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.QueryDWORDValue(u"Number", nullptr));
}

// QueryStringValue is checked for buffer sizes, a size-only call, values of the wrong type and a
// missing value. QueryMultiStringValue is then checked on a list value and on a plain string.
TEST(Reg, QueryStringValueLengthsAndErrors) {
    TempRoot root;
    SetRegSz(kBase, u"Ten", u"0123456789");
    SetRegDword(kBase, u"Number", 1);
    kivo::testing::SetRegMultiSz(kBase, u"Multi", {u"a", u"b"});
    CReg reg;
    ASSERT_EQ(0u, reg.OpenKey(kBase));
    // "Ten" holds 10 characters and needs 11 with its terminator, so 4 or 10 fail with 234 and
    // report 11, while 11 and 64 succeed. A null buffer succeeds and just reports 11. The DWORD's
    // 4 bytes come back as 2 characters, the list as 5, and a missing value leaves the count at
    // 64.
    struct Case {
        const char16_t* name;
        bool withBuffer;
        // Buffer size in characters passed in through the in/out count.
        DWORD chars;
        DWORD result;
        // What the in/out count holds after the call.
        DWORD charsAfter;
        std::u16string text;   // buffer content on success
    } cases[] = {
        {u"Ten", true, 4, 234, 11, u""},
        {u"Ten", true, 10, 234, 11, u""},
        {u"Ten", true, 11, 0, 11, u"0123456789"},
        {u"Ten", true, 64, 0, 11, u"0123456789"},
        {u"Ten", false, 0, 0, 11, u""},
        {u"Number", true, 64, 13, 2, u""},   // 4 bytes stored
        {u"Multi", true, 64, 13, 5, u""},
        {u"Missing", true, 64, 2, 64, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << kivo::platform::ToUtf8(c.name) << " " << c.chars);
        char16_t buffer[64];
        // Filling with '#' means any copied text must carry its own terminator to compare equal.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        DWORD chars = c.chars;
        // A case without a buffer passes nullptr, asking only for the needed size.
        EXPECT_EQ(c.result, reg.QueryStringValue(c.name, c.withBuffer ? buffer : nullptr, &chars));
        EXPECT_EQ(c.charsAfter, chars);
        // Only successful calls are compared, because a failed call leaves '#' filler with no
        // terminator to stop the string constructor.
        if (c.result == 0 && c.withBuffer) {
            EXPECT_EQ(c.text, std::u16string(buffer));
        }
    }
    char16_t multi[16] = {};
    DWORD chars = 16;
    EXPECT_EQ(0u, reg.QueryMultiStringValue(u"Multi", multi, &chars));
    // 5 characters are "a", NUL, "b", NUL and the closing extra NUL.
    EXPECT_EQ(5u, chars);
    EXPECT_EQ(std::u16string(u"a\0b\0\0", 5), std::u16string(multi, 5));
    chars = 16;
    // A plain string read as a list is refused as the wrong type. A null count pointer is refused.
    EXPECT_EQ(ERROR_INVALID_DATA, reg.QueryMultiStringValue(u"Ten", multi, &chars));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.QueryStringValue(u"Ten", multi, nullptr));
}

// Each OpenKey on an open CReg opens relative to the current key. So Software\QEV, then
// KIVOViewer, then DbgLog reaches the value 2, not the 9 stored two levels up.
TEST(Reg, OpenKeyIsRelativeAndKeepsTheKeyOnFailure) {
    TempRoot root;
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"loglevel", 2);
    SetRegDword(u"Software\\QEV", u"loglevel", 9);
    CReg reg;
    ASSERT_EQ(0u, reg.OpenKey(u"Software\\QEV"));
    ASSERT_EQ(0u, reg.OpenKey(u"KIVOViewer"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg.OpenKey(u"NoSuchKey"));   // the current key stays
    // Succeeding here proves the failed NoSuchKey open left KIVOViewer as the current key.
    ASSERT_EQ(0u, reg.OpenKey(u"DbgLog"));
    DWORD value = 0;
    EXPECT_EQ(0u, reg.QueryDWORDValue(u"loglevel", &value));
    EXPECT_EQ(2u, value);
    reg.Close();
    EXPECT_FALSE(reg.IsOpen());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg.QueryDWORDValue(u"loglevel", &value));   // HKLM itself has no such value
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.OpenKey(nullptr));
}

// Fixed-size types demand their exact byte count: a DWORD or big-endian DWORD needs 4 and a QWORD
// needs 8, so 3, 2 and 7 bytes are refused. REG_BINARY takes any length.
TEST(Reg, SetValueChecksSizesAndWrites) {
    TempRoot root;
    CreateRegKey(kBase);
    CReg reg;
    // Opened with KEY_ALL_ACCESS because this object writes.
    ASSERT_EQ(0u, reg.OpenKey(kBase, KEY_ALL_ACCESS));
    const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.SetValue(u"D", REG_DWORD, bytes, 3));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.SetValue(u"B", REG_DWORD_BIG_ENDIAN, bytes, 2));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.SetValue(u"Q", REG_QWORD, bytes, 7));
    EXPECT_EQ(0u, reg.SetValue(u"Q", REG_QWORD, bytes, 8));
    EXPECT_EQ(0u, reg.SetValue(u"Bin", REG_BINARY, bytes, 3));
    EXPECT_EQ(0u, reg.SetDWORDValue(u"Function", 1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.SetDWORDValue(nullptr, 1));

    // A second object reads the writes back. "Q" exists but is a QWORD, so a DWORD read fails on
    // type. "D" is absent, proving the refused 3-byte write stored nothing.
    CReg check;
    ASSERT_EQ(0u, check.OpenKey(kBase));
    DWORD value = 0;
    EXPECT_EQ(0u, check.QueryDWORDValue(u"Function", &value));
    EXPECT_EQ(1u, value);
    EXPECT_EQ(ERROR_INVALID_DATA, check.QueryDWORDValue(u"Q", &value));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, check.QueryDWORDValue(u"D", &value));
}

// beta is created before Alpha, yet enumeration gives Alpha first, so the order does not follow
// creation.
TEST(Reg, EnumKeyAndEnumValueWalkInOrder) {
    TempRoot root;
    CreateRegKey(u"Software\\QEV\\KIVOViewer\\DspInfo\\beta");
    CreateRegKey(u"Software\\QEV\\KIVOViewer\\DspInfo\\Alpha");
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DspInfo", u"v1", 1);
    CReg reg;
    ASSERT_EQ(0u, reg.OpenKey(u"Software\\QEV\\KIVOViewer\\DspInfo"));
    std::vector<std::u16string> names;
    DWORD r = 0;
    for (DWORD i = 0;; ++i) {
        char16_t name[260];
        DWORD chars = 260;
        // On success chars holds the name length without its terminator, which is why the string
        // is built from (name, chars).
        r = reg.EnumKey(i, name, &chars);
        if (r != 0) break;
        names.emplace_back(name, chars);
    }
    // The loop stops at the first nonzero result, and that result must be the end-of-items code,
    // not some other failure.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, r);
    EXPECT_EQ((std::vector<std::u16string>{u"Alpha", u"beta"}), names);

    char16_t name[16];
    DWORD chars = 16, type = 0, data = 0, size = sizeof(data);
    // Index 0 is the key's only value, returned with its name, type and data.
    EXPECT_EQ(0u, reg.EnumValue(0, name, &chars, &type, reinterpret_cast<BYTE*>(&data), &size));
    EXPECT_EQ(std::u16string(u"v1"), name);
    EXPECT_EQ(REG_DWORD, type);
    EXPECT_EQ(1u, data);
    // Reset because the previous call overwrote chars with the name length.
    chars = 16;
    // Type, data and size may all be null when only the name is wanted.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, reg.EnumValue(1, name, &chars, nullptr, nullptr, nullptr));
}

// The fixture points g_TraceLog at find.log under the DbgLog settings so tests can search its
// output. root is a member, so it exists before SetUp writes these values.
class FindSubKeyValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetRegSz(u"Software\\QEV\\KIVOViewer\\DbgLog", u"filename", u"find.log");
        SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"logform", 1);
        SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"loglevel", 1);
        ASSERT_EQ(0u, g_TraceLog.Initialize(u"Software\\QEV\\KIVOViewer\\DbgLog"));
    }
    // Closing here lets the next test's Initialize start from fresh settings.
    void TearDown() override { g_TraceLog.Close(); }
    std::u16string Trace() { return kivo::test::ReadTraceText(kivo::test::AppData("find.log")); }
    TempRoot root;
    static constexpr char16_t kTable[] = u"Software\\QEV\\KIVOViewer\\DspInfo";
};

// A subkey is a hit when its name is contained in the text, not the other way round. Both "ABC"
// and "XYZ-ABC1" are in "XYZ-ABC123", and ABC is reached first and gives 11. "AB" contains neither
// name, and a lowercase text matches nothing, so both calls fail and the value is left alone.
TEST_F(FindSubKeyValueTest, FirstSubKeyContainedInTheTextWins) {
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DspInfo\\ABC", u"Watt", 11);
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DspInfo\\XYZ-ABC1", u"Watt", 22);
    CRegEx reg;
    DWORD value = 0;
    EXPECT_EQ(0u, reg.FindSubKeyValue(u"XYZ-ABC123", kTable, u"Watt", &value));
    EXPECT_EQ(11u, value);
    // The object is closed again after the search.
    EXPECT_FALSE(reg.IsOpen());
    EXPECT_NE(std::u16string::npos, Trace().find(u" Hit! SubkeyName : ABC\r\n"));

    value = 0;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, reg.FindSubKeyValue(u"xyz-abc123", kTable, u"Watt", &value));   // case-sensitive
    EXPECT_EQ(0u, value);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, reg.FindSubKeyValue(u"AB", kTable, u"Watt", &value));
}

// The first hit ends the search even when it lacks the entry. ABC has no Watt, so the error comes
// back and the value stays 5. "ABD" hits only ABD, whose Watt is a string, so it fails on type.
TEST_F(FindSubKeyValueTest, HitWithoutTheEntryReturnsItsError) {
    CreateRegKey(u"Software\\QEV\\KIVOViewer\\DspInfo\\ABC");
    SetRegSz(u"Software\\QEV\\KIVOViewer\\DspInfo\\ABD", u"Watt", u"12");
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DspInfo\\XYZ-ABC1", u"Watt", 22);
    CRegEx reg;
    DWORD value = 5;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg.FindSubKeyValue(u"XYZ-ABC123", kTable, u"Watt", &value));   // XYZ-ABC1 is not tried
    EXPECT_EQ(5u, value);
    EXPECT_EQ(ERROR_INVALID_DATA, reg.FindSubKeyValue(u"ABD", kTable, u"Watt", &value));   // REG_SZ entry
    EXPECT_FALSE(reg.IsOpen());
}

// Each null argument is refused. A missing table key gives not-found, and an existing but empty
// table gives no-more-items.
TEST_F(FindSubKeyValueTest, ArgumentAndRootErrors) {
    CRegEx reg;
    DWORD value = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.FindSubKeyValue(nullptr, kTable, u"Watt", &value));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.FindSubKeyValue(u"x", nullptr, u"Watt", &value));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.FindSubKeyValue(u"x", kTable, nullptr, &value));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.FindSubKeyValue(u"x", kTable, u"Watt", nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg.FindSubKeyValue(u"x", kTable, u"Watt", &value));
    CreateRegKey(kTable);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, reg.FindSubKeyValue(u"x", kTable, u"Watt", &value));

    // The trace names each null argument, records the failed table open with its code, and logs
    // the exit value in hex.
    const std::u16string trace = Trace();
    for (const char16_t* name : {u"lpKeyString", u"lpRootKey", u"lpEntryName"})
        EXPECT_NE(std::u16string::npos, trace.find(std::u16string(u" ") + name + u" is NULL.\r\n"));
    EXPECT_NE(std::u16string::npos, trace.find(u" Error in OpenKey(lpRootKey). (code:2)\r\n"));
    EXPECT_NE(std::u16string::npos, trace.find(u" Exit - Error! retval:00000057\r\n"));
}

// The running version: KIVO_WINVER, else the registry, else 6.1.
class WinVerTest : public ::testing::Test {
protected:
    // The variable is saved and cleared so every test starts with no override. TearDown puts the
    // old state back.
    void SetUp() override {
        const char* old = getenv("KIVO_WINVER");
        hadEnv_ = old != nullptr;
        if (old) oldEnv_ = old;
        unsetenv("KIVO_WINVER");
    }
    void TearDown() override {
        if (hadEnv_)
            setenv("KIVO_WINVER", oldEnv_.c_str(), 1);
        else
            unsetenv("KIVO_WINVER");
    }
    bool hadEnv_ = false;
    std::string oldEnv_;
    TempRoot root;
};

// 1 means equal, 2 means the running version is newer, and 4 means the given version is newer. The
// major number decides first, so 5.1 against 4.9 gives 2. An unreadable environment or registry
// value is skipped, and "x.y" falls back to the 6.1 default.
TEST_F(WinVerTest, CompareVersionAgainstTheRunningVersion) {
    struct Case {
        const char* env;        // null: not set
        const char16_t* reg;    // null: no registry value
        DWORD major, minor;
        BYTE expected;
    } cases[] = {
        {nullptr, nullptr, 5, 1, 2},   // default 6.1 is newer than XP
        {nullptr, nullptr, 6, 1, 1},
        {nullptr, nullptr, 6, 0, 2},
        {nullptr, nullptr, 6, 2, 4},
        {nullptr, nullptr, 10, 0, 4},
        {"5.1", nullptr, 5, 1, 1},
        {"5.1", nullptr, 6, 0, 4},
        {"5.1", nullptr, 5, 0, 2},
        {"5.1", nullptr, 4, 9, 2},
        {"6.0", u"5.1", 6, 0, 1},      // the environment wins over the registry
        {nullptr, u"6.0", 6, 0, 1},
        {nullptr, u"6.0", 6, 1, 4},
        {nullptr, u"5.1", 5, 1, 1},
        {"junk", u"5.1", 5, 1, 1},     // an unreadable setting is skipped
        {nullptr, u"x.y", 6, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "-") << " / "
                                        << (c.reg ? kivo::platform::ToUtf8(c.reg) : "-") << " vs " << c.major
                                        << "." << c.minor);
        // A fresh root per case, so a CurrentVersion written for one case is gone for the next.
        TempRoot caseRoot;
        if (c.env)
            setenv("KIVO_WINVER", c.env, 1);
        else
            unsetenv("KIVO_WINVER");
        if (c.reg) SetRegSz(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentVersion", c.reg);
        EXPECT_EQ(c.expected, CWinVer::CompareVersion(c.major, c.minor));
    }
}

// Each named check returns a CompareVersion code. Under the default 6.1 the first two report the
// running version as newer and IsWin7 as equal. At 5.1 IsWinXP is equal and the other two ask for
// newer.
TEST_F(WinVerTest, NamedChecksReturnTheComparisonCode) {
    EXPECT_EQ(2, CWinVer::IsWinXP());
    EXPECT_EQ(2, CWinVer::IsWinVS());
    EXPECT_EQ(1, CWinVer::IsWin7());
    setenv("KIVO_WINVER", "5.1", 1);
    EXPECT_EQ(1, CWinVer::IsWinXP());
    EXPECT_EQ(4, CWinVer::IsWinVS());
    EXPECT_EQ(4, CWinVer::IsWin7());
}

// Only fields named in the type mask are compared. A major of 6 passes although the minor 3
// differs, and the running minor 1 is less than 3.
TEST(OsVersion, VerifyVersionInfoSingleFieldsAndErrors) {
    TempRoot root;
    setenv("KIVO_WINVER", "6.1", 1);
    OSVERSIONINFOEXW info = {};
    info.dwMajorVersion = 6;
    info.dwMinorVersion = 3;
    // Major alone: 6 == 6.
    EXPECT_TRUE(VerifyVersionInfoW(&info, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
    // Minor alone: 1 < 3.
    EXPECT_TRUE(VerifyVersionInfoW(&info, VER_MINORVERSION, VerSetConditionMask(0, VER_MINORVERSION, VER_LESS)));
    // A failed comparison returns false and sets ERROR_OLD_WIN_VERSION as the last error.
    EXPECT_FALSE(VerifyVersionInfoW(&info, VER_MINORVERSION, VerSetConditionMask(0, VER_MINORVERSION, VER_GREATER_EQUAL)));
    EXPECT_EQ(ERROR_OLD_WIN_VERSION, GetLastError());
    // Type 0x10 with an empty condition mask is refused as a bad parameter.
    EXPECT_FALSE(VerifyVersionInfoW(&info, 0x10, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    DWORD major = 0, minor = 0;
    kivo::platform::GetOsVersion(&major, &minor);
    EXPECT_EQ(6u, major);
    EXPECT_EQ(1u, minor);
    // This test has no fixture, so it clears the variable itself.
    unsetenv("KIVO_WINVER");
}

}  // namespace
