#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo/platform/clock.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"

using namespace kivo::platform;

TEST(U16Printf, FormatsLikeWidePrintf) {
    struct Case {
        std::u16string expected;
        std::u16string got;
    } cases[] = {
        {u"2011/07/06,10:05:00.000", U16Format(u"%04u/%02u/%02u,%02u:%02u:%02u.%03u", 2011u, 7u, 6u, 10u, 5u, 0u, 0u)},
        {u"Exit retval:000000b7", U16Format(u"Exit retval:%08x", 183u)},
        {u"[0000ABCD][x::y][-12] m", U16Format(u"[%08X][%s][%d] %s", 0xABCDu, u"x::y", -12, u"m")},
        {u"lpFunc is NULL.", U16Format(u"%s is NULL.", u"lpFunc")},
        {u"(null)|ab|  ab|ab  |é", U16Format(u"%s|%.2s|%4.2hs|%-4S|%s", (const char16_t*)nullptr, u"abc", "abc", "ab", u"é")},
        {u"100%|1.50|18446744073709551615|-5", U16Format(u"%d%%|%.2f|%llu|%zd", 100, 1.5, 18446744073709551615ull, (ptrdiff_t)-5)},
        {u"x|   7", U16Format(u"%c|%*d", u'x', 4, 7)},
    };
    for (const auto& c : cases) EXPECT_EQ(ToUtf8(c.expected), ToUtf8(c.got));
}

TEST(U16Printf, CutsToBufferAndReportsIt) {
    char16_t buf[6];
    EXPECT_EQ(-1, U16Printf(buf, 6, u"%s", u"abcdefgh"));
    EXPECT_EQ(u"abcde", std::u16string(buf));
    EXPECT_EQ(3, U16Printf(buf, 6, u"%u", 123u));
    EXPECT_EQ(266u, U16Copy(buf, 3, u"abc"));
    EXPECT_EQ(u"ab", std::u16string(buf));
}

TEST(Utf, RoundTripsAllPlanes) {
    std::string s = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x94\x8B";   // a, é, 日, U+1F50B
    std::u16string w = ToUtf16(s);
    EXPECT_EQ(5u, w.size());
    EXPECT_EQ(s, ToUtf8(w));
    EXPECT_EQ(u"\uFFFDx", ToUtf16("\xFFx"));
    EXPECT_EQ(0, U16CompareNoCase(u"Software\\QEV", u"software\\qev"));
    EXPECT_NE(0, U16CompareNoCase(u"Software", u"Softwar"));
}

TEST(Clock, FileTimeRoundTripAndDayOfWeek) {
    struct Case {
        SYSTEMTIME st;
        WORD dow;
    } cases[] = {
        {{1601, 1, 0, 1, 0, 0, 0, 0}, 1},
        {{2011, 7, 0, 6, 10, 5, 0, 0}, 3},
        {{2012, 2, 0, 29, 23, 59, 59, 999}, 3},
        {{2000, 1, 0, 1, 0, 0, 0, 0}, 6},
        {{2100, 12, 0, 31, 12, 0, 0, 1}, 5},
    };
    for (const auto& c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(c.st.wYear, back.wYear);
        EXPECT_EQ(c.st.wMonth, back.wMonth);
        EXPECT_EQ(c.st.wDay, back.wDay);
        EXPECT_EQ(c.st.wHour, back.wHour);
        EXPECT_EQ(c.st.wMinute, back.wMinute);
        EXPECT_EQ(c.st.wSecond, back.wSecond);
        EXPECT_EQ(c.st.wMilliseconds, back.wMilliseconds);
        EXPECT_EQ(c.dow, back.wDayOfWeek);
    }
    SYSTEMTIME epoch{1601, 1, 0, 1, 0, 0, 0, 0};
    FILETIME ft;
    SystemTimeToFileTime(&epoch, &ft);
    EXPECT_EQ(0u, FileTimeToU64(ft));
    SYSTEMTIME bad{2011, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

TEST(Clock, TestClockMovesTimeAndTicks) {
    SYSTEMTIME start{2011, 12, 0, 31, 23, 59, 59, 500};
    SetTestClock(start);
    ULONGLONG t0 = GetTickCount64();
    AdvanceTestClock(600);
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(2012, now.wYear);
    EXPECT_EQ(1, now.wMonth);
    EXPECT_EQ(1, now.wDay);
    EXPECT_EQ(100, now.wMilliseconds);
    EXPECT_EQ(0, now.wDayOfWeek);   // 2012-01-01 was a Sunday
    EXPECT_EQ(t0 + 600, GetTickCount64());
    ClearTestClock();
    GetLocalTime(&now);
    EXPECT_GE(now.wYear, 2024);
}

TEST(Root, OverrideAndPaths) {
    SetMachineRootOverride("/tmp/r1/");
    EXPECT_EQ("/tmp/r1", MachineRoot());
    EXPECT_EQ("/tmp/r1/var/lib", CommonAppDataDir());
    EXPECT_EQ("/tmp/r1/run/kivo", RuntimeDir());
    EXPECT_EQ("/tmp/r1/var/lib/kivo/registry", RegistryDir());
    SetMachineRootOverride("");
    setenv("KIVO_ROOT", "/", 1);
    EXPECT_EQ("/var/lib", CommonAppDataDir());
    EXPECT_EQ("a/b/c", NativePath(u"a\\b/c"));
}
