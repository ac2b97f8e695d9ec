/*
 * Exercises the platform's text and time layer: U16Format and U16Printf checked against literal
 * text and against snprintf, UTF-8, UTF-16 and UTF-32 conversion with replacement characters,
 * calendar arithmetic, SYSTEMTIME and FILETIME conversion, a settable test clock, and the paths
 * derived from the machine root. Most tests are tables run in a loop. UTF-16 results are compared
 * after ToUtf8 so that a failure prints readable text. The clock and root tests change
 * process-wide settings: the clock test clears its test clock before it ends, and the root test
 * leaves the override empty.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "kivo/platform/calendar.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"

using namespace kivo::platform;

TEST(U16Printf, FormatsLikeWidePrintf) {
    // Each row pairs the wanted text with the formatted result. %s takes a char16_t string and
    // prints "(null)" for a null pointer, while %hs and %S take narrow strings. For example,
    // %4.2hs on "abc" cuts it to "ab" and pads it on the left to four: "  ab".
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
    // Comparing as UTF-8 lets gtest print both sides when they differ.
    for (const auto& c : cases) EXPECT_EQ(ToUtf8(c.expected), ToUtf8(c.got));
}

// The integer conversions are written without the C library; every width and flag they take must
// come out as the C library writes it.
TEST(U16Printf, IntegersAgreeWithTheCLibrary) {
    // For each format and value, snprintf writes the reference text. The same format, widened byte
    // by byte to UTF-16, goes through U16Format. The widening is only valid because every format
    // here is ASCII.
    auto check = [](const auto& formats, const auto& values) {
        for (const char* f : formats) {
            for (auto v : values) {
                char want[64];
                std::snprintf(want, sizeof want, f, v);
                std::u16string wide(f, f + std::strlen(f));
                EXPECT_EQ(want, ToUtf8(U16Format(wide.c_str(), v))) << f << " " << v;
            }
        }
    };
    // "%0d" is a zero flag with no width, and "%-05d|" is a zero flag overridden by left
    // alignment. The trailing '|' makes the padding after the number visible.
    const char* const intFormats[] = {"%d", "%5d", "%-5d|", "%05d", "%0d", "%-05d|", "%i", "%03i", "%1d"};
    // INT_MIN and INT_MAX cover both ends of the range; INT_MIN is where taking the magnitude by
    // negating an int would overflow.
    const int ints[] = {0, 7, -7, 42, -1234, 123456, INT_MIN, INT_MAX};
    check(intFormats, ints);
    const char* const unsignedFormats[] = {"%u", "%02u", "%04u", "%-6u|", "%0u", "%10u"};
    // 4294967295u is the largest 32-bit unsigned value.
    const unsigned values[] = {0u, 5u, 59u, 2011u, 4294967295u};
    check(unsignedFormats, values);
    // Length modifiers, a width from the arguments (negative: left-aligned), and what follows still lines up.
    char want[128];
    // "%*d" takes a width of 4 for -3, giving "  -3". "%-*u" takes -6 for 8u, which left-aligns it
    // in six places, giving "8     ". snprintf gets a narrow "end" where U16Format gets u"end".
    std::snprintf(want, sizeof want, "%lld|%llu|%ld|%zu|%*d|%-*u|%s", LLONG_MIN, ULLONG_MAX, -5L, size_t(9), 4, -3,
                  -6, 8u, "end");
    EXPECT_EQ(want, ToUtf8(U16Format(u"%lld|%llu|%ld|%zu|%*d|%-*u|%s", LLONG_MIN, ULLONG_MAX, -5L, size_t(9), 4, -3,
                                     -6, 8u, u"end")));
    // The negative width read for %*u left-aligns 7 in four places, giving "7   |1".
    std::snprintf(want, sizeof want, "%*u|%d", -4, 7u, 1);
    EXPECT_EQ(want, ToUtf8(U16Format(u"%*u|%d", -4, 7u, 1)));
}

TEST(U16Printf, CutsToBufferAndReportsIt) {
    char16_t buf[6];
    // Six slots hold five characters and the terminator. A longer result returns -1 and keeps the
    // first five characters.
    EXPECT_EQ(-1, U16Printf(buf, 6, u"%s", u"abcdefgh"));
    EXPECT_EQ(u"abcde", std::u16string(buf));
    // When the result fits, the count of characters written is returned.
    EXPECT_EQ(3, U16Printf(buf, 6, u"%u", 123u));
    // A copy into three slots that does not fit reports 266, yet still leaves two characters and a
    // terminator.
    EXPECT_EQ(266u, U16Copy(buf, 3, u"abc"));
    EXPECT_EQ(u"ab", std::u16string(buf));
}

TEST(Utf, RoundTripsAllPlanes) {
    std::string s = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x94\x8B";   // a, é, 日, U+1F50B
    std::u16string w = ToUtf16(s);
    // a, é and 日 are one unit each, and U+1F50B takes a surrogate pair, so there are five units.
    EXPECT_EQ(5u, w.size());
    EXPECT_EQ(s, ToUtf8(w));
    // 0xFF can never start a UTF-8 sequence, so it becomes U+FFFD and the 'x' after it is kept.
    EXPECT_EQ(u"\uFFFDx", ToUtf16("\xFFx"));
    EXPECT_EQ(0, U16CompareNoCase(u"Software\\QEV", u"software\\qev"));
    // A string and its prefix are not equal even though one contains the other.
    EXPECT_NE(0, U16CompareNoCase(u"Software", u"Softwar"));
}

TEST(Utf, DecoderGivesReplacementForBrokenSequences) {
    struct Case {
        std::string in;
        std::u32string out;
    } cases[] = {
        {"a\xC3\xA9\xE7\x9C\x81\xF0\x9F\x98\x80", U"a\u00E9\u7701\U0001F600"},
        {"\x80x", U"\uFFFDx"},            // stray continuation byte
        {"\xE7\x9Cx", U"\uFFFD\uFFFDx"},   // cut three-byte sequence: each byte on its own
        {"\xFFz", U"\uFFFDz"},
        {"\xF0\x9F\x98", U"\uFFFD\uFFFD\uFFFD"},   // cut at the end of the text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, ToUtf32(c.in)) << c.in;
        // The UTF-16 conversion decodes the same way.
        std::u16string expected;
        // The expected UTF-16 is built by surrogate-pair encoding. For U+1F600, cp - 0x10000 =
        // 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 =
        // 0xDE00.
        for (char32_t cp : c.out) {
            if (cp >= 0x10000) {
                expected += char16_t(0xD800 + ((cp - 0x10000) >> 10));
                expected += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                expected += char16_t(cp);
            }
        }
        EXPECT_EQ(expected, ToUtf16(c.in)) << c.in;
    }
}

TEST(Calendar, MonthsWeekdaysAndMovingDatesAndTimes) {
    // 2000 is divisible by 400 and so is a leap year, while 1900 is divisible by 100 but not 400
    // and is not.
    EXPECT_EQ(29u, DaysInMonth(2000, 2));
    EXPECT_EQ(28u, DaysInMonth(1900, 2));
    EXPECT_EQ(29u, DaysInMonth(2012, 2));
    // Month 13 does not exist and gives 0 days.
    EXPECT_EQ(0u, DaysInMonth(2012, 13));
    // Weekdays count from 0 for Sunday, so 3 is Wednesday and 1 is Monday.
    EXPECT_EQ(3u, DayOfWeek(2011, 7, 6));   // a Wednesday
    EXPECT_EQ(1u, DayOfWeek(1601, 1, 1));   // a Monday
    // Each row is a start date, the number of days to move by, and the date expected.
    struct DayCase {
        unsigned y, m, d;
        int64_t by;
        unsigned ey, em, ed;
    } days[] = {
        {2011, 12, 31, 1, 2012, 1, 1}, {2012, 3, 1, -1, 2012, 2, 29}, {2011, 3, 1, -1, 2011, 2, 28},
        {2011, 7, 6, 366, 2012, 7, 6}, {2011, 2, 30, 0, 2011, 3, 2},   // a day beyond its month carries over
    };
    for (const auto& c : days) {
        unsigned y = c.y, m = c.m, d = c.d;
        AddDays(&y, &m, &d, c.by);
        EXPECT_EQ(std::make_tuple(c.ey, c.em, c.ed), std::make_tuple(y, m, d)) << c.y << "/" << c.m << "/" << c.d;
    }
    // The SYSTEMTIME fields are year, month, day of week, day, hour, minute, second and
    // millisecond. 23:45:10.005 plus 30 minutes crosses midnight and the year end, and the day of
    // week is recomputed.
    SYSTEMTIME t{2011, 12, 0, 31, 23, 45, 10, 5};
    ASSERT_TRUE(AddMinutes(&t, 30));
    EXPECT_EQ(u"2012/01/01,00:15:10.005", TimeText(t));
    EXPECT_EQ(0u, t.wDayOfWeek);   // a Sunday
    EXPECT_EQ(u"2012/01/01", DateText(t));
    SYSTEMTIME first{1601, 1, 1, 1, 0, 0, 0, 0};
    EXPECT_FALSE(AddMinutes(&first, -1));   // before the first representable time: unchanged
    EXPECT_EQ(u"1601/01/01,00:00:00.000", TimeText(first));
    // February 29 does not exist in 2011. AddMinutes rejects it, whereas AddDays above lets an
    // overlong day carry over.
    SYSTEMTIME bad{2011, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(AddMinutes(&bad, 1));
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
    // Each input leaves wDayOfWeek at 0, so the day of week checked after the round trip comes
    // from the conversion itself.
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
    // 1601-01-01 00:00 is the zero point of FILETIME.
    SYSTEMTIME epoch{1601, 1, 0, 1, 0, 0, 0, 0};
    FILETIME ft;
    SystemTimeToFileTime(&epoch, &ft);
    EXPECT_EQ(0u, FileTimeToU64(ft));
    SYSTEMTIME bad{2011, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

TEST(Clock, TestClockMovesTimeAndTicks) {
    // Starting at 23:59:59.500 and advancing 600 ms reaches 2012/01/01 00:00:00.100. The tick
    // count moves by the same 600.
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
    // Once cleared, local time comes from the real clock again.
    EXPECT_GE(now.wYear, 2024);
}

TEST(Root, OverrideAndPaths) {
    // A trailing slash on the override is dropped, so the derived paths have no doubled separator.
    SetMachineRootOverride("/tmp/r1/");
    EXPECT_EQ("/tmp/r1", MachineRoot());
    EXPECT_EQ("/tmp/r1/var/lib", CommonAppDataDir());
    EXPECT_EQ("/tmp/r1/run/kivo", RuntimeDir());
    EXPECT_EQ("/tmp/r1/var/lib/kivo/registry", RegistryDir());
    // An empty override falls back to KIVO_ROOT in the environment.
    SetMachineRootOverride("");
#ifdef _WIN32
    // Without a root everything is where the system keeps it, and paths keep the system's separator.
    _putenv_s("KIVO_ROOT", "");
    EXPECT_EQ("/", MachineRoot());
    const std::string appData = CommonAppDataDir();
    EXPECT_TRUE(appData.size() > 3 && appData[1] == ':' && appData.find("/var") == std::string::npos) << appData;
    EXPECT_EQ(appData + "\\Kivo\\run", RuntimeDir());
    EXPECT_EQ("a\\b\\c", NativePath(u"a\\b/c"));
#else
    // A root of "/" yields "/var/lib" rather than "//var/lib".
    setenv("KIVO_ROOT", "/", 1);
    EXPECT_EQ("/var/lib", CommonAppDataDir());
    // NativePath turns both kinds of separator into the platform's own.
    EXPECT_EQ("a/b/c", NativePath(u"a\\b/c"));
#endif
}
