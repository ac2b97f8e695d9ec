// Time stamps: parsing, validity, comparisons and calendar arithmetic.
#include <fstream>
#include <iterator>

#include "store_test_util.h"

using namespace storetest;

// Has C linkage; the first test compares its result with the C++ sizes of the two record structs,
// so a packing or layout difference between the C and C++ views of them shows up as a mismatch.
extern "C" size_t KivoLogRecordSizeFromC(void);

namespace {

// Renders a time as "yyyy/mm/dd,hh:mm:ss.mmm", the form every expected string in this file uses.
std::string Text(const SYSTEMTIME& t) { return kivo::testing::TimeText(t); }

}  // namespace

TEST(Records, LayoutIsTheSameFromCAndCpp) {
    EXPECT_EQ(sizeof(KivoLogData) + sizeof(KivoLogReadData), KivoLogRecordSizeFromC());
    // Pins the combined size to a fixed byte count, so a change to either struct fails here even
    // when the C and C++ sizes still agree with each other.
    EXPECT_EQ(976u + 616u, KivoLogRecordSizeFromC());
}

// Each row gives the stamp ConvertStrToSystime must produce and the date ParseDate must produce.
// Inputs they reject become 2000/01/01 midnight. ParseDate still keeps a valid date when only the
// time part is out of range (24:00, minute 60, second 60). A 23-character stamp with ".1000" reads
// only three fraction digits as 100 ms, while the short form "2011/7/6,1:2:3.1000" is rejected by
// ConvertStrToSystime.
TEST(TimeText, ParsesValidStampsAndFallsBackForInvalidOnes) {
    struct Case {
        const char16_t* text;
        const char* time;   // ConvertStrToSystime
        const char* date;   // ParseDate
    } cases[] = {
        {u"2011/07/06,10:05:07.123", "2011/07/06,10:05:07.123", "2011/07/06,00:00:00.000"},
        {u"2011/07/06", "2011/07/06,00:00:00.000", "2011/07/06,00:00:00.000"},
        {u"2012/02/29,23:59:59.999", "2012/02/29,23:59:59.999", "2012/02/29,00:00:00.000"},
        {u"2011/7/6,1:2:3.4", "2011/07/06,01:02:03.004", "2011/07/06,00:00:00.000"},
        {u"2011/07/06,10:05:07.123 trailing text", "2011/07/06,10:05:07.123", "2011/07/06,00:00:00.000"},
        {u"2011/13/01,00:00:00.000", "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},   // month 13
        {u"2011/13/01,10:00:00.000", "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},
        {u"2011/00/01,00:00:00.000", "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},
        {u"2011/01/32,00:00:00.000", "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},
        {u"1600/01/01,00:00:00.000", "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},   // year not > 1600
        {u"1601/01/01,00:00:00.000", "1601/01/01,00:00:00.000", "1601/01/01,00:00:00.000"},
        {u"10000/01/01,00:00:00.000", "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},
        {u"67547/07/06,00:00:00.000", "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},  // no 16-bit wrap
        {u"2011/07/06,24:00:00.000", "2000/01/01,00:00:00.000", "2011/07/06,00:00:00.000"},
        {u"2011/07/06,10:60:00.000", "2000/01/01,00:00:00.000", "2011/07/06,00:00:00.000"},
        {u"2011/07/06,10:00:60.000", "2000/01/01,00:00:00.000", "2011/07/06,00:00:00.000"},
        {u"2011/07/06,10:00:00.1000", "2011/07/06,10:00:00.100", "2011/07/06,00:00:00.000"},   // 23 characters
        {u"2011/7/6,1:2:3.1000", "2000/01/01,00:00:00.000", "2011/07/06,00:00:00.000"},
        {u"2011/-7/06,10:00:00.000", "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},
        {u"", "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},
        {u"garbage", "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},
        {nullptr, "2000/01/01,00:00:00.000", "2000/01/01,00:00:00.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? U8(c.text) : "null");
        SYSTEMTIME t;
        // The 0x5A fill means that any field a parser leaves unwritten shows up in Text(t) or
        // wDayOfWeek, rather than hiding behind a zeroed value.
        std::memset(&t, 0x5A, sizeof t);
        CKivoLog::ConvertStrToSystime(c.text, &t);
        EXPECT_EQ(c.time, Text(t));
        std::memset(&t, 0x5A, sizeof t);
        CKivoLog::ParseDate(c.text, &t);
        EXPECT_EQ(c.date, Text(t));
        // Neither parser fills in the day of the week; both must leave it 0.
        EXPECT_EQ(0, t.wDayOfWeek);
    }
}

TEST(TimeText, FormatsTheFixedWidthForms) {
    WCHAR text[KIVOLOG_TIMETEXT_LEN];
    SYSTEMTIME t = T(2011, 7, 6, 9, 5, 3, 7);
    // Both forms are zero-padded to fixed width, with milliseconds always three digits: 7 ms
    // becomes "007".
    CKivoLog::FormatTimeText(&t, text);
    EXPECT_EQ("2011/07/06,09:05:03.007", U8(text));
    CKivoLog::FormatDateText(&t, text);
    EXPECT_EQ("2011/07/06", U8(text));
}

// CompareDate ignores the time of day, CompareMinute ignores seconds and milliseconds, and
// CompareTime uses every field down to the millisecond. For example, 10:00:59 against 10:01:00
// gives 0 for the date but -1 for both other comparisons.
TEST(TimeCompare, OrdersByDateMinuteAndWholeTime) {
    struct Case {
        SYSTEMTIME a, b;
        int date, minute, time;
    } cases[] = {
        {T(2011, 7, 6, 10, 0, 0, 0), T(2011, 7, 6, 10, 0, 0, 0), 0, 0, 0},
        {T(2011, 7, 6, 10, 0, 0, 1), T(2011, 7, 6, 10, 0, 0, 0), 0, 0, 1},
        {T(2011, 7, 6, 10, 0, 59, 0), T(2011, 7, 6, 10, 1, 0, 0), 0, -1, -1},
        {T(2011, 7, 6, 23, 59, 0, 0), T(2011, 7, 7, 0, 0, 0, 0), -1, -1, -1},
        {T(2012, 1, 1, 0, 0, 0, 0), T(2011, 12, 31, 23, 59, 59, 999), 1, 1, 1},
        {T(2011, 8, 1, 0, 0, 0, 0), T(2011, 7, 31, 0, 0, 0, 0), 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.a) + " vs " + Text(c.b));
        EXPECT_EQ(c.date, CKivoLog::CompareDate(&c.a, &c.b));
        EXPECT_EQ(c.minute, CKivoLog::CompareMinute(&c.a, &c.b));
        EXPECT_EQ(c.time, CKivoLog::CompareTime(&c.a, &c.b));
        // Swapping the arguments must flip the sign.
        EXPECT_EQ(-c.time, CKivoLog::CompareTime(&c.b, &c.a));
    }
}

TEST(TimeChecks, ValidityAndSetness) {
    SYSTEMTIME zero{};
    EXPECT_FALSE(CKivoLog::IsTimeSet(&zero));
    SYSTEMTIME secondsOnly = zero;
    secondsOnly.wSecond = 5;
    secondsOnly.wMilliseconds = 5;
    // IsTimeSet checks the date and time only down to the minute, so a stamp holding only seconds
    // and milliseconds still counts as unset.
    EXPECT_FALSE(CKivoLog::IsTimeSet(&secondsOnly));   // seconds and milliseconds are not looked at
    SYSTEMTIME minuteOnly = zero;
    minuteOnly.wMinute = 1;
    EXPECT_TRUE(CKivoLog::IsTimeSet(&minuteOnly));
    SYSTEMTIME ok = T(2011, 7, 6, 23, 59, 59, 999);
    EXPECT_TRUE(CKivoLog::IsValidTime(&ok));
    // An all-zero time has month 0 and day 0, so IsValidTime rejects it.
    EXPECT_FALSE(CKivoLog::IsValidTime(&zero));
}

// OffsetDay moves by whole days and clears the time of day. Its leap years follow the Gregorian
// rule: years divisible by 4 have a leap day, except years divisible by 100, unless they are also
// divisible by 400.
TEST(Calendar, DateArithmeticAcrossMonthAndYearEnds) {
    struct Case {
        SYSTEMTIME in;
        LONG days;
        const char* out;
    } cases[] = {
        {T(2012, 2, 28, 13, 14, 15, 16), 1, "2012/02/29,00:00:00.000"},   // leap year; time of day cleared
        {T(2012, 2, 28), 2, "2012/03/01,00:00:00.000"},
        {T(2011, 2, 28), 1, "2011/03/01,00:00:00.000"},
        {T(1900, 2, 28), 1, "1900/03/01,00:00:00.000"},   // divisible by 100: no leap day
        {T(2000, 2, 28), 1, "2000/02/29,00:00:00.000"},   // divisible by 400: leap day
        {T(2011, 1, 1), -1, "2010/12/31,00:00:00.000"},
        {T(2011, 12, 31), 1, "2012/01/01,00:00:00.000"},
        {T(2011, 3, 1), -1, "2011/02/28,00:00:00.000"},
        {T(2012, 3, 1), -1, "2012/02/29,00:00:00.000"},
        {T(2011, 1, 31), 365, "2012/01/31,00:00:00.000"},
        {T(2012, 3, 1), -366, "2011/03/01,00:00:00.000"},
        {T(2011, 7, 6), 0, "2011/07/06,00:00:00.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.in) + " " + std::to_string(c.days));
        SYSTEMTIME out;
        // Same 0x5A fill as above, so any output field OffsetDay does not write is caught,
        // including wDayOfWeek.
        std::memset(&out, 0x5A, sizeof out);
        CKivoLog::OffsetDay(&c.in, &out, c.days);
        EXPECT_EQ(c.out, Text(out));
        EXPECT_EQ(0, out.wDayOfWeek);
    }

    struct Minutes {
        SYSTEMTIME in;
        LONG minutes;
        const char* out;
    } minutes[] = {
        {T(2011, 7, 6, 10, 0), 30, "2011/07/06,10:30:00.000"},
        {T(2011, 12, 31, 23, 30, 5, 7), 30, "2012/01/01,00:00:05.007"},
        {T(2012, 2, 28, 23, 45), 30, "2012/02/29,00:15:00.000"},
        {T(2011, 3, 1, 0, 10), -20, "2011/02/28,23:50:00.000"},
    };
    for (const Minutes& c : minutes) {
        SYSTEMTIME t = c.in;
        // AddMinutes carries across day, month and year ends. Seconds and milliseconds pass
        // through unchanged, e.g. 23:30:05.007 on 12/31 plus 30 minutes gives 00:00:05.007 on
        // 01/01.
        EXPECT_TRUE(CKivoLog::AddMinutes(&t, c.minutes));
        EXPECT_EQ(c.out, Text(t));
    }
    SYSTEMTIME bad = T(2011, 2, 31, 10, 0);   // not a calendar day
    // On a date that does not exist, AddMinutes returns false and leaves the time exactly as it
    // was.
    EXPECT_FALSE(CKivoLog::AddMinutes(&bad, 30));
    EXPECT_EQ("2011/02/31,10:00:00.000", Text(bad));

    struct Month {
        SYSTEMTIME t;
        WORD days;
    } months[] = {
        {T(1900, 2, 1), 28}, {T(2000, 2, 1), 29}, {T(2012, 2, 1), 29}, {T(2011, 2, 1), 28}, {T(2011, 4, 1), 30},
        {T(2011, 12, 1), 31}, {T(2011, 0, 1), 0},  {T(2011, 13, 1), 31},
    };
    // Month 0 gives 0 days. Month 13 falls back to 31, and the next test shows that this fallback
    // is traced.
    for (const Month& m : months) EXPECT_EQ(m.days, CKivoLog::MonthDaysFromYMD(&m.t)) << Text(m.t);

    struct Week {
        SYSTEMTIME t;
        WORD dow;
    } weeks[] = {
        {T(2011, 7, 6), 3}, {T(2000, 1, 1), 6}, {T(2012, 2, 29), 3}, {T(2011, 12, 31), 6}, {T(2012, 1, 1), 0},
        {T(1900, 3, 1), 4},
    };
    // DayOfWeek numbers Sunday as 0: 2011/07/06 gives 3 (Wednesday) and 2000/01/01 gives 6
    // (Saturday).
    for (const Week& w : weeks) EXPECT_EQ(w.dow, CKivoLog::DayOfWeek(&w.t)) << Text(w.t);
}

TEST(Calendar, InvalidMonthIsTraced) {
    TempRoot root;
    // The trace log reads its file name, form and level from registry values under the temporary
    // root, so they must be set before Initialize.
    SetRegSz(REGKEY_DBGLOG, u"filename", u"store.log");
    SetRegDword(REGKEY_DBGLOG, u"logform", 1);
    SetRegDword(REGKEY_DBGLOG, u"loglevel", 0);
    ASSERT_EQ(0u, g_TraceLog.Initialize(REGKEY_DBGLOG));
    SYSTEMTIME t = T(2011, 13, 1);
    EXPECT_EQ(31, CKivoLog::MonthDaysFromYMD(&t));
    // Close comes before the file is read, so the checked text is read only after the trace log is
    // done with it.
    g_TraceLog.Close();
    const std::string log = ReadStoreFile(root.path() + "/var/lib/store.log");
    // The trace line names the bad month and the default it returned.
    EXPECT_NE(std::string::npos, log.find(" CKivoLog::MonthDaysFromYMD: Invalid wMonth: 13. default return 31.\r\n"))
        << log;
}
