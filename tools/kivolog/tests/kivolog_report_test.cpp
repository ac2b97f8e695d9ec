// kivolog's arguments, calendar and text helpers.
#include <gtest/gtest.h>

#include "logcheck.h"
#include "report.h"

namespace {

using namespace kivolog_cli;

// A Wednesday; 'today' and 'yesterday' resolve against it to 2011-07-06 and 2011-07-05.
const Date kToday{2011, 7, 6};

// Renders Options as one line for exact comparison. The arrays follow the enums' order, and the
// date is printed even without haveDate, where the default Date shows as 0000-00-00.
std::string Show(const Options& o) {
    const char* periods[] = {"day", "week", "month", "year"};
    const char* formats[] = {"text", "csv", "json"};
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %s %04u-%02u-%02u %s", periods[int(o.period)],
                  o.haveDate ? "date" : "today", o.date.year, o.date.month, o.date.day, formats[int(o.format)]);
    return buf;
}

// Options may come before or after the period. A partial date is completed with day 1, and with
// month 1 for a bare year; a full date is kept as given, even for a month or a year.
TEST(KivologArgs, Accepted) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{"day"}, "day today 0000-00-00 text"},
        {{"day", "2011-07-05"}, "day date 2011-07-05 text"},
        {{"day", "2012/02/29", "--csv"}, "day date 2012-02-29 csv"},
        {{"week", "--json", "2011-07-06"}, "week date 2011-07-06 json"},
        {{"month", "2011-07"}, "month date 2011-07-01 text"},
        {{"month", "2011-07-20", "--csv"}, "month date 2011-07-20 csv"},
        {{"year", "2011"}, "year date 2011-01-01 text"},
        {{"year", "2011-03"}, "year date 2011-03-01 text"},
        {{"day", "yesterday"}, "day date 2011-07-05 text"},
        {{"week", "today"}, "week date 2011-07-06 text"},
        {{"--json", "year"}, "year today 0000-00-00 json"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        ASSERT_TRUE(ParseArgs(c.args, kToday, &o, &error)) << c.expected << ": " << error;
        EXPECT_EQ(c.expected, Show(o));
    }
    Options o;
    std::string error;
    // --help is accepted after a period and only sets help; ParseArgs still returns true.
    ASSERT_TRUE(ParseArgs({"year", "--help"}, kToday, &o, &error));
    EXPECT_TRUE(o.help);
}

// Each refusal returns false with exactly this text in error; the CLI tests see it on stderr after
// 'kivolog: '. A lone option such as --csv does not count as the period.
TEST(KivologArgs, RefusedWithAReason) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "missing the period (day, week, month or year)"},
        {{"days"}, "unknown period 'days' (expected day, week, month or year)"},
        {{"day", "--xml"}, "unknown option '--xml'"},
        {{"--csv"}, "missing the period (day, week, month or year)"},
        {{"day", "--csv", "--json"}, "choose one of --csv and --json"},
        {{"day", "2011-07-05", "2011-07-06"}, "unexpected argument '2011-07-06' (only one date)"},
        {{"day", "2011-02-29"}, "invalid date '2011-02-29': no such day"},
        {{"day", "2011-13-01"}, "invalid date '2011-13-01': no such month"},
        {{"day", "2011-07"}, "invalid date '2011-07': a day needs a full date YYYY-MM-DD"},
        {{"week", "2011"}, "invalid date '2011': a week needs a full date YYYY-MM-DD"},
        {{"month", "2011"}, "invalid date '2011': a month needs YYYY-MM or YYYY-MM-DD"},
        {{"day", "11-07-05"}, "invalid date '11-07-05': the year has four digits"},
        {{"day", "1600-01-01"}, "invalid date '1600-01-01': the year must be after 1600"},
        {{"day", "2011-07-05-1"}, "invalid date '2011-07-05-1': expected YYYY-MM-DD"},
        {{"day", "2011-7-x"}, "invalid date '2011-7-x': expected YYYY-MM-DD"},
        {{"day", "2011--05"}, "invalid date '2011--05': expected YYYY-MM-DD"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(ParseArgs(c.args, kToday, &o, &error)) << c.message;
        EXPECT_EQ(c.message, error);
    }
}

TEST(KivologCalendar, WeekdaysMonthLengthsAndDayArithmetic) {
    // DayOfWeek counts from Sunday = 0, so 2011-07-06 is 3 and 2011-07-03 is 0. 2000 is a leap
    // year by the 400 rule, while 1900 is not, by the 100 rule.
    EXPECT_EQ(3u, DayOfWeek({2011, 7, 6}));
    EXPECT_EQ(0u, DayOfWeek({2011, 7, 3}));
    EXPECT_EQ(6u, DayOfWeek({2011, 1, 1}));
    EXPECT_EQ(3u, DayOfWeek({2012, 2, 29}));
    EXPECT_EQ(6u, DayOfWeek({2000, 1, 1}));
    EXPECT_EQ(29u, DaysInMonth(2000, 2));
    EXPECT_EQ(28u, DaysInMonth(1900, 2));
    Date d = AddDays({2012, 2, 28}, 2);
    // Dates are compared as YYYYMMDD integers. 2012-02-28 plus 2 crosses the leap day to 20120301,
    // and 2011-01-01 minus 1 goes back a year to 20101231.
    EXPECT_EQ(2012u * 10000 + 301, d.year * 10000 + d.month * 100 + d.day);
    d = AddDays({2011, 1, 1}, -1);
    EXPECT_EQ(2010u * 10000 + 1231, d.year * 10000 + d.month * 100 + d.day);
    Date first, last;
    // Weeks run Sunday to Saturday. 2011-01-01 is a Saturday, so its week is 2010-12-26 to itself,
    // spanning the year change.
    PeriodRange(Period::kWeek, {2011, 1, 1}, &first, &last);
    EXPECT_EQ(2010u * 10000 + 1226, first.year * 10000 + first.month * 100 + first.day);
    EXPECT_EQ(2011u * 10000 + 101, last.year * 10000 + last.month * 100 + last.day);
    // A month asks for one element per day: 29 for February of the leap year 2012.
    EXPECT_EQ(29u, ElementCount(Period::kMonth, {2012, 2, 10}));
}

TEST(KivologText, PlanNamesAreMadeSafeAndFitTheirColumn) {
    EXPECT_EQ(6u, DisplayWidth("\xE7\x9C\x81\xE9\x9B\xBB\xE5\x8A\x9B"));   // three wide characters
    // ESC and BEL each become '?', while the printable rest of the escape sequence stays as text.
    EXPECT_EQ("Plan?[31m?", TerminalText(u"Plan\x1b[31m\x07", 24)) << "controls never reach the terminal";
    EXPECT_EQ("a?b?c", TerminalText(u"a\u202Eb\u0085c", 24)) << "nor bidirectional overrides or C1 controls";
    EXPECT_EQ("Balanced", TerminalText(u"Balanced", 8));
    // The ellipsis takes one column, so 'Balanced' fits 8 exactly, and at 7 keeps six letters plus
    // the ellipsis. At 6, the four wide characters keep two (4 columns) plus the ellipsis, 5 in
    // all.
    EXPECT_EQ("Balanc\xE2\x80\xA6", TerminalText(u"Balanced", 7));
    // A wide character is never split: 3 x 2 columns do not fit 6 with the ellipsis.
    EXPECT_EQ("\xE7\x9C\x81\xE9\x9B\xBB\xE2\x80\xA6", TerminalText(u"\u7701\u96FB\u529B\u529B", 6));
}

TEST(KivologText, JsonAndCsvQuoting) {
    EXPECT_EQ("\"a \\\"b\\\" \\\\ c\\n\\u001b\\u007f\"", JsonString("a \"b\" \\ c\n\x1b\x7f"));
    EXPECT_EQ("\"\xE7\x9C\x81\"", JsonString("\xE7\x9C\x81"));
    // Plain text stays unquoted. A comma, a quote or a newline makes the field quoted, and inner
    // quotes are doubled.
    EXPECT_EQ("plain", CsvField("plain"));
    EXPECT_EQ("\"a,b\"", CsvField("a,b"));
    EXPECT_EQ("\"say \"\"hi\"\"\"", CsvField("say \"hi\""));
    EXPECT_EQ("\"two\nlines\"", CsvField("two\nlines"));
}

TEST(KivologFileCheck, FindsEveryKindOfDamage) {
    // Builds store bytes: the FF FE mark, then each code unit low byte first.
    auto file = [](const std::u16string& text) {
        std::string b = "\xFF\xFE";
        for (char16_t c : text) {
            b += char(c & 0xFF);
            b += char(c >> 8);
        }
        return b;
    };
    const std::u16string a = u"2011/07/05,10:00:00.000,1800,0,0,6000,3000,1800,0,0,\"Balanced\",1800,\"\",0,0,0,0\r\n";
    // Field 6 takes 18446744073709551615, and one more is refused below, while field 3 already
    // refuses 4294967296.
    const std::u16string b = u"2011/07/05,10:30:00.000,900,900,0,18446744073709551615,0,0,900,0,\"K\",900,\"\",900,0,900,750\r\n";
    struct Case {
        std::string bytes;
        unsigned good, damaged;
        const char* reason;   // nullptr: not damaged
    } cases[] = {
        {file(a + b), 2, 0, nullptr},
        {file(u""), 0, 0, nullptr},
        {"", 0, 0, "no byte-order mark"},
        {"2011/07/05,10:00", 0, 0, "no byte-order mark"},
        {file(a) + "x", 1, 0, "odd number of bytes"},
        {file(b + a), 1, 1, "line 2 is out of order"},
        {file(a + a), 1, 1, "line 2 is out of order"},
        {file(a + u"2011/07/05,11:00"), 1, 1, "line 2 is cut short"},
        {file(a + u"2011/07/05,11:00:00.000\n"), 1, 1, "line 2 does not end in CR LF"},
        {file(u"2011/07/05,10:00:00.000,1\x01,0\r\n"), 0, 1, "line 1 holds binary data"},
        {file(u"2011/07/05,10:00:00.000,4294967296,0,0,6000,3000,1800,0,0,\"B\",1800,\"\",0,0,0,0\r\n"), 0, 1,
         "field 3 is not a number"},
        {file(u"2011/07/05,10:00:00.000,1,0,0,18446744073709551616,0,0,0,0,\"B\",1,\"\",0,0,0,0\r\n"), 0, 1,
         "field 6 is not a number"},
        {file(u"2011/07/05,10:00:00.000,1,0,0,-1,0,0,0,0,\"B\",1,\"\",0,0,0,0\r\n"), 0, 1, "field 6 is not a number"},
        {file(u"2011/07/05,10:00:00.000,1,0,0,1,0,0,0,0,B,1,\"\",0,0,0,0\r\n"), 0, 1, "field 11 is not a quoted name"},
        {file(u"2011/13/05 10:00:00.000,1,0,0,1,0,0,0,0,\"B\",1,\"\",0,0,0,0,0\r\n"), 0, 1, "has no valid time"},
        // A line longer than any totals line is damaged without being held (bounded memory).
        {file(a + std::u16string(5000, u'x') + u"\r\n" + b), 2, 1, "line 2 is too long"},
    };
    // A file can be damaged with no damaged line, as with a missing mark or a trailing odd byte.
    // An equal time counts as out of order, just like an earlier one. A too-long line does not
    // stop the lines after it from counting as good.
    for (const Case& c : cases) {
        const kivolog_cli::FileCheck r = kivolog_cli::CheckTotalsFile(c.bytes);
        EXPECT_EQ(c.reason != nullptr, r.damaged) << r.reason;
        if (c.reason) {
            EXPECT_NE(std::string::npos, r.reason.find(c.reason)) << r.reason;
        }
        EXPECT_EQ(c.good, r.goodLines) << r.reason;
        EXPECT_EQ(c.damaged, r.damagedLines) << r.reason;
        // Fed in pieces of any size, the check finds the same.
        for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
            // Pieces of 1 and 3 bytes split UTF-16 code units and CR LF pairs across Feed calls.
            // Finish must return exactly what CheckTotalsFile does, reason text included.
            kivolog_cli::TotalsFileChecker checker;
            for (size_t at = 0; at < c.bytes.size(); at += piece)
                checker.Feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            const kivolog_cli::FileCheck p = checker.Finish();
            EXPECT_EQ(r.damaged, p.damaged);
            EXPECT_EQ(r.reason, p.reason);
            EXPECT_EQ(r.goodLines, p.goodLines);
            EXPECT_EQ(r.damagedLines, p.damagedLines);
        }
    }
}

}  // namespace
