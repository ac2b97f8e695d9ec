// The exporter in-process: the metrics text (escaping, formats), the HTTP answers, the command line,
// and the counters over a stand-in store (half-hour boundaries, day changes, restarts, a deleted history).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "counters.h"
#include "exporter.h"
#include "http.h"
#include "kivo/platform/text.h"
#include "metrics.h"
#include "options.h"

namespace {

using namespace kivo_exporter;

// ---- the text -----------------------------------------------------------------------------------

TEST(ExporterText, LabelValuesAreEscapedAsTheFormatWants) {
    struct Case {
        const char* plan;
        const char* rendered;
    } cases[] = {
        {"Balanced", "Balanced"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\plans\\x", "C:\\\\plans\\\\x"},
        {"two\nlines", "two\\nlines"},
        {"省電力", "省電力"},
        {"", ""},
    };
    for (const Case& c : cases) {
        Snapshot s;
        ASSERT_TRUE(s.Add("kivo_plan_info", {{"plan", c.plan}}, 1));
        // Each case renders a fresh Snapshot holding one sample, so the label value is checked
        // alone; quotes, backslashes and line feeds come out escaped, while non-ASCII text and the
        // empty value pass through as they are.
        const std::string text = Render(s, Format::kText004);
        EXPECT_NE(std::string::npos, text.find(std::string("kivo_plan_info{plan=\"") + c.rendered + "\"} 1\n"))
            << c.plan << "\n" << text;
        // Every sample is one line: the metric name starts each line that is not a comment.
        for (size_t at = 0; at < text.size();) {
            // A line runs up to the next line feed; a line feed left raw inside a label would
            // start a line with the rest of the value and fail the prefix check below.
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            // rfind(prefix, 0) == 0 is a starts-with test: a line is either a comment or a sample
            // of this one family.
            EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("kivo_plan_info{", 0) == 0) << line;
            at = end + 1;
        }
    }
}

// Output follows the family table, not the order of Add: kivo_up was added third but comes first,
// and the two energy samples stay together even though kivo_up was added between them.
TEST(ExporterText, FamiliesInTableOrderWithHelpAndTypeOnce) {
    Snapshot s;
    // Add refuses a name that is not in the family table and reports it by returning false.
    EXPECT_FALSE(s.Add("kivo_no_such_family", {}, 1));
    s.Add("kivo_build_info", {{"version", "1.2.3"}}, 1);
    s.Add("kivo_plan_energy_joules_total", {{"plan", "A"}}, 10.5);
    s.Add("kivo_up", {}, 1);
    s.Add("kivo_plan_energy_joules_total", {{"plan", "B"}}, 3);
    EXPECT_EQ("# HELP kivo_up 1 when the monitoring service answers, else 0.\n"
              "# TYPE kivo_up gauge\n"
              "kivo_up 1\n"
              "# HELP kivo_plan_energy_joules_total Energy drawn per power plan (the two plans with the most time "
              "in each half hour).\n"
              "# TYPE kivo_plan_energy_joules_total counter\n"
              "kivo_plan_energy_joules_total{plan=\"A\"} 10.5\n"
              "kivo_plan_energy_joules_total{plan=\"B\"} 3\n"
              "# HELP kivo_build_info The exporter's version.\n"
              "# TYPE kivo_build_info gauge\n"
              "kivo_build_info{version=\"1.2.3\"} 1\n",
              Render(s, Format::kText004));
    // OpenMetrics: counter and info families are named without their suffix, and the text ends in EOF.
    const std::string om = Render(s, Format::kOpenMetrics);
    // In OpenMetrics the TYPE line drops "_total" from a counter and "_info" from an info family
    // ("kivo_build info"), while the sample lines keep the full name.
    EXPECT_NE(std::string::npos, om.find("# TYPE kivo_plan_energy_joules counter\n"));
    EXPECT_NE(std::string::npos, om.find("# TYPE kivo_build info\n"));
    EXPECT_NE(std::string::npos, om.find("kivo_plan_energy_joules_total{plan=\"A\"} 10.5\n"));
    // "# EOF\n" is six characters, so the text must end exactly with that marker.
    EXPECT_EQ("# EOF\n", om.substr(om.size() - 6));
    // Every counter is named *_total, every family kivo_*.
    for (const Family& f : Families()) {
        EXPECT_EQ(0u, std::string(f.name).rfind("kivo_", 0)) << f.name;
        const std::string name = f.name;
        // Both directions are checked: a family is a counter exactly when its name is longer than
        // the 6-character "_total" and ends with it.
        EXPECT_EQ(f.type == MetricType::kCounter, name.size() > 6 && name.substr(name.size() - 6) == "_total") << name;
    }
}

TEST(ExporterText, Values) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {{0, "0"}, {1, "1"}, {-3, "-3"}, {216000, "216000"}, {0.5, "0.5"}, {1e20, "1e+20"},
                 {1.0 / 3, "0.3333333333333333"}, {1e300 * 1e300, "+Inf"}};
    for (const Case& c : cases) EXPECT_EQ(c.text, FormatValue(c.v)) << c.v;
    EXPECT_EQ("NaN", FormatValue(std::nan("")));
}

// ---- HTTP answers -------------------------------------------------------------------------------

TEST(ExporterHttp, Answers) {
    // The metrics callback only reports which format Answer chose, so each body shows the
    // negotiation result.
    auto metrics = [](bool om) { return std::string(om ? "om\n" : "text\n"); };
    struct Case {
        const char* method;
        const char* path;
        const char* accept;
        int status;
        const char* body;   // nullptr: not checked
        bool head;
    } cases[] = {
        {"GET", "/metrics", "", 200, "text\n", false},
        {"HEAD", "/metrics", "", 200, "text\n", true},
        {"GET", "/metrics?name[]=kivo_up", "", 200, "text\n", false},
        {"GET", "/metrics", "application/openmetrics-text; version=1.0.0,text/plain;q=0.5", 200, "om\n", false},
        {"GET", "/", "", 404, nullptr, false},
        {"GET", "/metrics/", "", 404, nullptr, false},
        {"GET", "/../metrics", "", 404, nullptr, false},
        {"POST", "/metrics", "", 405, nullptr, false},
        {"DELETE", "/metrics", "", 405, nullptr, false},
        {"POST", "/other", "", 404, nullptr, false},
    };
    // The cases show that the query string is ignored, a trailing slash or ".." is not matched,
    // and the path is checked before the method: POST /other is 404, not 405.
    for (const Case& c : cases) {
        const HttpAnswer a = Answer(c.method, c.path, c.accept, metrics);
        EXPECT_EQ(c.status, a.status) << c.method << " " << c.path;
        if (c.body) {
            EXPECT_EQ(c.body, a.body) << c.method << " " << c.path;
        }
        // HEAD still gets the body filled in; only the head flag tells the sender to leave it out.
        EXPECT_EQ(c.head, a.head) << c.method << " " << c.path;
        if (c.status == 405) {
            EXPECT_EQ("GET, HEAD", a.allow);
        }
    }
    // A wildcard Accept gets the plain text format 0.0.4.
    EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", Answer("GET", "/metrics", "*/*", metrics).contentType);
    // Only the start is compared, so the OpenMetrics content type may carry further parameters.
    EXPECT_EQ(0u, Answer("GET", "/metrics", "application/openmetrics-text", metrics)
                      .contentType.rfind("application/openmetrics-text; version=1.0.0", 0));
}

TEST(ExporterOptions, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string listen, textfile;
        bool web;
        double interval;
    } cases[] = {
        {{}, true, "127.0.0.1:9893", "", true, 5},
        {{"--web.listen-address", ":9100", "--interval=0.5"}, true, ":9100", "", true, 0.5},
        {{"--web.listen-address=[::1]:9893", "--textfile-dir", "/tmp/t"}, true, "[::1]:9893", "/tmp/t", true, 5},
        {{"--no-web", "--textfile-dir=/x"}, true, "127.0.0.1:9893", "/x", false, 5},
        {{"--no-web"}, false, "", "", false, 0},
        {{"--interval", "0"}, false, "", "", false, 0},
        {{"--interval", "abc"}, false, "", "", false, 0},
        {{"--textfile-dir"}, false, "", "", false, 0},
        {{"--frobnicate"}, false, "", "", false, 0},
        {{"metrics"}, false, "", "", false, 0},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        const bool ok = ParseOptions(c.args, &o, &error);
        EXPECT_EQ(c.ok, ok) << (c.args.empty() ? "" : c.args[0]) << " " << error;
        // Failing parses leave the fields unchecked; a refusal must always come with a non-empty
        // error text.
        if (!ok || !c.ok) {
            EXPECT_EQ(ok, error.empty());
            continue;
        }
        EXPECT_EQ(c.listen, o.listen);
        EXPECT_EQ(c.textfile, o.textfileDir);
        EXPECT_EQ(c.web, o.web);
        EXPECT_DOUBLE_EQ(c.interval, o.intervalSeconds);
    }
    struct PortCase {
        const char* address;
        const char* ports;
    } portCases[] = {{"127.0.0.1:9893", "127.0.0.1:9893"}, {":9893", "9893"}, {"[::1]:0", "[::1]:0"},
                 {"0.0.0.0:80", "0.0.0.0:80"}, {"localhost", ""}, {"1.2.3.4:99999", ""}, {"1.2.3.4:80s", ""},
                 {"1.2.3.4:80,5.6.7.8:81", ""}, {"host:", ""}};
    // ListeningPorts keeps the host when one is given (":9893" gives "9893") and returns "" for a
    // missing, empty, non-numeric or above-65535 port and for a list of addresses.
    for (const PortCase& s : portCases) EXPECT_EQ(s.ports, ListeningPorts(s.address)) << s.address;
}

// ---- counters over a stand-in store ---------------------------------------------------------------

// The stand-in store: half-hour lines by day (yyyymmdd) and slot index, read with KIVOLogRead's contract.
std::map<int, std::map<int, KivoLogReadData>> g_store;
// When non-zero, FakeRead returns this code at once and fills nothing.
DWORD g_readError = 0;

// One half-hour line: energy in mWh (the tests turn it into joules with 1 mWh = 3.6 J), AC time
// set to the S0 time, and up to two plans with their seconds.
KivoLogReadData Line(uint64_t mWh, DWORD s0, const char16_t* plan1 = u"", DWORD t1 = 0, const char16_t* plan2 = u"",
                     DWORD t2 = 0) {
    KivoLogReadData d{};
    d.dwS0Time = s0;
    d.ullPCEnergy = mWh;
    d.dwACTime = s0;
    kivo::platform::U16Copy(d.stMaxPowerPlan.szPowerPlan1, KIVOLOG_POWERPLAN_LEN, plan1);
    d.stMaxPowerPlan.dwPowerPlanTime1 = t1;
    kivo::platform::U16Copy(d.stMaxPowerPlan.szPowerPlan2, KIVOLOG_POWERPLAN_LEN, plan2);
    d.stMaxPowerPlan.dwPowerPlanTime2 = t2;
    return d;
}
// Sums times and energy only; plan names are not merged.
void Add(KivoLogReadData* to, const KivoLogReadData& d) {
    to->dwS0Time += d.dwS0Time;
    to->dwS3S4Time += d.dwS3S4Time;
    to->dwS5Time += d.dwS5Time;
    to->ullPCEnergy += d.ullPCEnergy;
    to->dwACTime += d.dwACTime;
}

// Year reads fill out[month-1], month reads out[day-1] and day reads out[slot]; any other period,
// such as a week, matches nothing.
DWORD FakeRead(DWORD period, const SYSTEMTIME* t, KivoLogReadData* out, DWORD count, KivoLogReadData* stat) {
    if (g_readError) return g_readError;
    // The totals record is cleared but never filled here.
    std::memset(out, 0, sizeof(KivoLogReadData) * count);
    *stat = {};
    bool any = false;
    for (const auto& [day, slots] : g_store) {
        // The day key is yyyymmdd: 20261117 gives y=2026, m=11, d=17.
        const int y = day / 10000, m = day / 100 % 100, d = day % 100;
        if (y != t->wYear) continue;
        for (const auto& [index, line] : slots) {
            KivoLogReadData* el = nullptr;
            if (period == READ_YEAR) el = &out[m - 1];
            else if (period == READ_MONTH && m == t->wMonth) el = &out[d - 1];
            else if (period == READ_DAY && m == t->wMonth && d == t->wDay) el = &out[index];
            if (!el) continue;
            Add(el, line);
            // A day read replaces the sum with the whole stored line, so only day reads carry plan
            // names.
            if (period == READ_DAY) *el = line;
            any = true;
        }
    }
    // Code 2 means nothing matched; the tests still expect Refresh to return 0 over an empty
    // store.
    return any ? 0 : 2;
}

SYSTEMTIME At(int day, int hour, int minute, int second = 0) {
    SYSTEMTIME t{};
    t.wYear = WORD(day / 10000);
    t.wMonth = WORD(day / 100 % 100);
    t.wDay = WORD(day % 100);
    t.wHour = WORD(hour);
    t.wMinute = WORD(minute);
    t.wSecond = WORD(second);
    return t;
}

// -1 tells a missing family or plan apart from a real 0; unlabelled families are looked up with
// plan "".
double Get(const Counts& c, const char* family, const std::string& plan = "") {
    auto it = c.find({family, plan});
    return it == c.end() ? -1 : it->second;
}

class Counters : public ::testing::Test {
protected:
    void SetUp() override {
        // The store and the read error are globals, so each test starts from an empty store that
        // reads without error.
        g_store.clear();
        g_readError = 0;
    }
    // 100 W for `seconds` s of notices one second apart, from local time `from` (seconds within the hour).
    void Feed(CounterBook* book, int day, int hour, int fromSecond, int seconds, double watts = 100,
              const std::string& plan = "Balanced") {
        // s runs to seconds inclusive, so seconds+1 notices give `seconds` one-second steps: 660
        // gives 661 notices and 66000 J at 100 W.
        for (int s = 0; s <= seconds; ++s) {
            const int at = fromSecond + s;
            // Ticks advance by 1000 per notice and carry on across Feed calls of one test, so the
            // next call's first notice is only 1000 ticks after the last one.
            tick_ += 1000;
            book->Notice(At(day, hour, at / 60, at % 60), tick_, LiveSample{watts, plan, 1});
        }
    }
    uint64_t tick_ = 1000000;
};

TEST_F(Counters, HistoryOfEveryYearWithEnergySplitBetweenPlans) {
    // Two years back, last month, and yesterday; today is 2026-12-18.
    g_store[20241231][47] = Line(1000, 1800, u"Power saver", 1800);
    g_store[20261105][20] = Line(500, 1800, u"Balanced", 1200, u"省電力 \"x\"", 600);
    g_store[20261117][0] = Line(250, 900, u"Balanced", 900);
    // operator[] creates a zeroed line, so this slot has sleep time only.
    g_store[20261117][1].dwS3S4Time = 1800;
    // Slot 2 is 01:00-01:30; at 01:40 it is complete and is read from today's lines.
    g_store[20261218][2].dwS5Time = 1800;   // today's 01:00, completed
    CounterBook book(&FakeRead);
    ASSERT_EQ(0u, book.Refresh(At(20261218, 1, 40)));
    Counts c = book.Current();
    // Lines from two years back count too: (1000 + 500 + 250) mWh is 6300 J.
    EXPECT_DOUBLE_EQ((1000 + 500 + 250) * 3.6, Get(c, "kivo_energy_joules_total"));
    EXPECT_DOUBLE_EQ(1000 * 3.6, Get(c, "kivo_plan_energy_joules_total", "Power saver"));
    // A line's energy is split by plan seconds: 1200 of 1800 s gives Balanced 2/3 of 1800 J, plus
    // all 900 J of the 17th.
    EXPECT_DOUBLE_EQ(500 * 3.6 * 2 / 3 + 250 * 3.6, Get(c, "kivo_plan_energy_joules_total", "Balanced"));
    EXPECT_DOUBLE_EQ(500 * 3.6 / 3, Get(c, "kivo_plan_energy_joules_total", "省電力 \"x\""));
    EXPECT_EQ(1800, Get(c, "kivo_sleep_seconds_total"));
    // AC seconds equal each line's S0 time here: 1800 + 1800 + 900 = 4500.
    EXPECT_EQ(1800 * 2 + 900, Get(c, "kivo_ac_seconds_total"));
    EXPECT_EQ(1800, Get(c, "kivo_off_seconds_total"));
}

TEST_F(Counters, AHalfHourCountsOnceWhenTheStoreTakesItOver) {
    CounterBook book(&FakeRead);
    const int today = 20261218;
    ASSERT_EQ(0u, book.Refresh(At(today, 10, 0)));
    // Live notices 10:20:00 .. 10:29:59 and on into 10:30.
    Feed(&book, today, 10, 20 * 60, 600 + 60);
    const double live = Get(book.Current(), "kivo_energy_joules_total");
    // 661 notices at 100 W give 660 one-second steps, 66000 J.
    EXPECT_NEAR(100.0 * 660, live, 1e-6);
    EXPECT_NEAR(100.0 * 660, Get(book.Current(), "kivo_plan_energy_joules_total", "Balanced"), 1e-6);

    // The store totals 10:00-10:30 (it had the whole half hour: 20 more minutes than the exporter saw).
    g_store[today][20] = Line(50000, 1800, u"Balanced", 1800);
    ASSERT_EQ(0u, book.Refresh(At(today, 10, 31)));
    const double after = Get(book.Current(), "kivo_energy_joules_total");
    // The stored half hour replaces the live one (no double count); the live notices of 10:30:00 to
    // 10:31:00 stay (61 s: the one at 10:30:00 stands for the second before it).
    EXPECT_NEAR(50000 * 3.6 + 100.0 * 61, after, 1e-6);

    // A stored half hour a little lower than what the notices gave does not take the counter back.
    CounterBook book2(&FakeRead);
    ASSERT_EQ(0u, book2.Refresh(At(today, 11, 0)));
    // 1804 steps from 11:00:00 run to 11:30:04; slot 22 is 11:00-11:30.
    Feed(&book2, today, 11, 0, 1799 + 5);
    const double before = Get(book2.Current(), "kivo_energy_joules_total");
    g_store[today][22] = Line(49000, 1800, u"Balanced", 1800);   // 176400 J < the 180400 J seen live
    ASSERT_EQ(0u, book2.Refresh(At(today, 11, 31)));
    // The total must never go down, even when the stored half hour is below the live sum.
    EXPECT_GE(Get(book2.Current(), "kivo_energy_joules_total"), before);
}

TEST_F(Counters, DayChangeMovesYesterdayWithoutDoubleCount) {
    CounterBook book(&FakeRead);
    ASSERT_EQ(0u, book.Refresh(At(20261231, 23, 0)));
    Feed(&book, 20261231, 23, 30 * 60, 600);   // 23:30 .. 23:40 live
    // Slot 46 is 23:00-23:30, already stored; the live 23:30-23:40 adds 60000 J.
    g_store[20261231][46] = Line(1000, 1800);
    ASSERT_EQ(0u, book.Refresh(At(20270101, 0, 5)));   // a new year; 23:30 not totalled yet
    const double e1 = Get(book.Current(), "kivo_energy_joules_total");
    EXPECT_NEAR(1000 * 3.6 + 100.0 * 600, e1, 1e-6);
    g_store[20261231][47] = Line(20000, 1800);
    ASSERT_EQ(0u, book.Refresh(At(20270101, 0, 10)));
    // Slot 47 takes over the live 23:30 half hour: 21000 mWh is 75600 J, and the 60000 J seen live
    // drop out.
    EXPECT_NEAR(21000 * 3.6, Get(book.Current(), "kivo_energy_joules_total"), 1e-6);
    // Two days later 2026-12-31 is a closed day, read once, with the same sum.
    g_store[20270101][0] = Line(100, 1800);
    ASSERT_EQ(0u, book.Refresh(At(20270103, 12, 0)));
    EXPECT_NEAR(21100 * 3.6, Get(book.Current(), "kivo_energy_joules_total"), 1e-6);
    // A store error keeps what was there.
    g_readError = 170;
    // Refresh hands back the store's own error code.
    EXPECT_EQ(170u, book.Refresh(At(20270103, 12, 5)));
    EXPECT_NEAR(21100 * 3.6, Get(book.Current(), "kivo_energy_joules_total"), 1e-6);
}

TEST_F(Counters, RestartKeepsTheCounterAndOnlyADeletedHistoryResetsIt) {
    const int today = 20261218;
    // 10000 mWh is 36000 J, added on top of the 90000 J fed below.
    g_store[today][0] = Line(10000, 1800);
    std::string state;
    double before = 0;
    {
        CounterBook book(&FakeRead);
        ASSERT_EQ(0u, book.Refresh(At(today, 9, 0)));
        Feed(&book, today, 9, 0, 900);
        before = Get(book.Current(), "kivo_energy_joules_total");
        state = book.SaveState();
    }
    CounterBook again(&FakeRead);
    ASSERT_TRUE(again.LoadState(state));
    ASSERT_EQ(0u, again.Refresh(At(today, 9, 16)));
    EXPECT_GE(Get(again.Current(), "kivo_energy_joules_total"), before);
    Feed(&again, today, 9, 16 * 60, 60);
    // The expectation counts 60 one-second steps at 100 W, 6000 J, after the reload.
    EXPECT_NEAR(before + 100.0 * 60, Get(again.Current(), "kivo_energy_joules_total"), 1e-6);
    // Plan names with line breaks survive the state text (11 notices, each joined to the one before).
    Feed(&again, today, 9, 20 * 60, 10, 50, "a\\b\nc");
    CounterBook third(&FakeRead);
    ASSERT_TRUE(third.LoadState(again.SaveState()));
    // The 11 notices of "a\b\nc" give 11 steps at 50 W, 550 J, so the name with a backslash and
    // line feed comes back whole.
    EXPECT_NEAR(550, Get(third.Current(), "kivo_plan_energy_joules_total", "a\\b\nc"), 1e-6);
    const double kept = Get(third.Current(), "kivo_energy_joules_total");
    // LoadState refuses text it does not recognise.
    EXPECT_FALSE(third.LoadState("something else\n"));

    // The history deleted: the counters start anew from what is left (the live half hour).
    g_store.clear();
    ASSERT_EQ(0u, third.Refresh(At(today, 9, 30)));
    // 900 s + 60 s at 100 W and 11 s at 50 W.
    EXPECT_NEAR(96550, Get(third.Current(), "kivo_energy_joules_total"), 1e-6);
    // kept still held the 36000 J of slot 0, which the deleted history no longer has, so the total
    // drops.
    EXPECT_LT(96550, kept);
}

TEST_F(Counters, GapsAreNotJoined) {
    // With 3000 here, the 2000-tick step below is joined and the 300000-tick one is not.
    CounterBook book(&FakeRead, 3000);
    ASSERT_EQ(0u, book.Refresh(At(20261218, 8, 0)));
    book.Notice(At(20261218, 8, 0, 0), 1000, {100, "P", 2});
    book.Notice(At(20261218, 8, 0, 2), 3000, {100, "P", 2});     // 2 s
    book.Notice(At(20261218, 8, 5, 0), 303000, {100, "P", 2});   // 300 s later: asleep, not joined
    book.Notice(At(20261218, 8, 5, 1), 304000, {100, "P", 2});   // 1 s
    book.Break();
    book.Notice(At(20261218, 8, 5, 2), 305000, {100, "P", 2});   // after a break: not joined
    const Counts c = book.Current();
    // Only the two joined steps count: 2 s + 1 s at 100 W is 300 J; with a third field of 2 all 3
    // s count as battery time and none as AC.
    EXPECT_NEAR(300, Get(c, "kivo_energy_joules_total"), 1e-6);
    EXPECT_NEAR(3, Get(c, "kivo_battery_seconds_total"), 1e-6);
    EXPECT_NEAR(0, Get(c, "kivo_ac_seconds_total"), 1e-6);
}

// ---- the exporter's snapshot ---------------------------------------------------------------------

PIPEDATA_SYSINFO Notice(double watts, const char16_t* plan, BYTE level, BYTE status, BYTE percent) {
    PIPEDATA_SYSINFO info{};
    info.dwCommand = PIPECMD_NOTIFY_SYSINFO;
    info.dbWatt = watts;
    // The record is packed: the name is made in an aligned buffer and copied in as bytes.
    char16_t name[PIPEDATA_POWERPLAN_LEN] = {};
    kivo::platform::U16Copy(name, PIPEDATA_POWERPLAN_LEN, plan);
    // The whole buffer is copied, so the name's terminating zeros come along.
    std::memcpy(info.szPowerPlan, name, sizeof name);
    info.byKIVOLevel = level;
    info.byBatteryStatus = status;
    info.byBatteryLifePercent = percent;
    return info;
}

TEST_F(Counters, LiveGaugesOnlyWhileTheServiceAnswers) {
    bool battery = true;
    // The lambda captures battery by reference, so setting it false later changes what the next
    // Refresh sees.
    Exporter ex(&FakeRead, [&] { return BatteryReading{battery, 180000}; }, "9.9", 15000);
    ASSERT_EQ(0u, ex.Refresh(At(20261218, 8, 0)));
    std::string text = *ex.Text();
    // Before any notice only the counters and build info appear, with kivo_up 0 and no live
    // gauges.
    EXPECT_NE(std::string::npos, text.find("kivo_up 0\n"));
    EXPECT_EQ(std::string::npos, text.find("kivo_power_watts"));
    EXPECT_NE(std::string::npos, text.find("kivo_energy_joules_total 0\n"));
    EXPECT_NE(std::string::npos, text.find("kivo_build_info{version=\"9.9\"} 1\n"));

    // Battery status 3 shows as AC online and charging; 57 % becomes the ratio 0.57, and the
    // battery energy comes from the callback's 180000.
    ex.Notice(Notice(42, u"High performance", 3, 3, 57), "battery", At(20261218, 8, 0, 1), 5000);
    text = *ex.Text();
    for (const char* want : {"kivo_up 1\n", "kivo_power_watts{source=\"battery\"} 42\n",
                             "kivo_measurement_info{source=\"battery\",method=\"measured\"} 1\n",
                             "kivo_plan_info{plan=\"High performance\"} 1\n", "kivo_plan_saving_level 3\n",
                             "kivo_ac_online 1\n", "kivo_battery_charge_ratio 0.57\n",
                             "kivo_battery_energy_joules 180000\n", "kivo_battery_charging 1\n"})
        EXPECT_NE(std::string::npos, text.find(want)) << want << "\n" << text;
    // A "simulated" source is reported as estimated, "battery" as measured; status 2 is AC
    // offline.
    ex.Notice(Notice(20, u"x", 0, 2, 50), "simulated", At(20261218, 8, 0, 2), 6000);
    text = *ex.Text();
    EXPECT_NE(std::string::npos, text.find("kivo_measurement_info{source=\"simulated\",method=\"estimated\"} 1\n"));
    EXPECT_NE(std::string::npos, text.find("kivo_ac_online 0\n"));
    // The 1000-tick step since the last notice is counted at this notice's 20 W, not the earlier
    // 42 W: 20 J.
    EXPECT_NE(std::string::npos, text.find("kivo_energy_joules_total 20\n"));

    // A machine without a battery has no battery gauges.
    battery = false;
    ASSERT_EQ(0u, ex.Refresh(At(20261218, 8, 1)));
    EXPECT_EQ(std::string::npos, ex.Text()->find("kivo_battery_charge"));

    // With the service down the live gauges go and kivo_up turns 0, while the counter keeps its 20
    // J.
    ex.SetUp(false);
    text = *ex.Text();
    EXPECT_NE(std::string::npos, text.find("kivo_up 0\n"));
    for (const char* gone : {"kivo_power_watts", "kivo_plan_info", "kivo_measurement_info", "kivo_ac_online"})
        EXPECT_EQ(std::string::npos, text.find(gone)) << gone;
    EXPECT_NE(std::string::npos, text.find("kivo_energy_joules_total 20\n"));
    // Text gives the same output as a fresh render in the plain text format.
    EXPECT_EQ(text, ex.Render(Format::kText004));
}

}  // namespace
