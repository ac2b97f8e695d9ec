// Trace log: file bytes, switches, file-name rules, macros and concurrent writers.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "common_test_util.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "trace_payload.h"

using kivo::test::ReadFile;
using kivo::test::SetRegDword;
using kivo::test::SetRegSz;
using kivo::test::TempRoot;

namespace {

// The two keys differ only in letter case. Each gets its own mutex name, which is how the
// concurrency test gets two writers with different mutexes.
constexpr char16_t kKey[] = u"Software\\QEV\\KIVOViewer\\DbgLog";
constexpr char16_t kStoreKey[] = u"software\\qev\\KIVOViewer\\DbgLog";
// The fixed clock of these tests and its time stamp.
const SYSTEMTIME kNow = {2024, 3, 2, 5, 7, 8, 9, 10};
// SYSTEMTIME runs year, month, day of week, day, hour, minute, second, milliseconds. So kNow's
// third value does not appear in the stamp, and 10 ms prints as .010.
const std::u16string kStamp = u"[2024/03/05 07:08:09.010]";

// Sets the three values a log reads under kKey: the file name, logform (1 short, 2 long in these
// tests) and the highest level written.
void Configure(const std::u16string& file, DWORD form, DWORD level) {
    SetRegSz(kKey, u"filename", file);
    SetRegDword(kKey, u"logform", form);
    SetRegDword(kKey, u"loglevel", level);
}

// The UTF-16 little-endian byte-order mark that opens a new log file.
std::string Bom() { return std::string("\xFF\xFE", 2); }

// Eight upper-case hex digits, the width of the process and thread ids in long-form lines.
std::string Hex8(DWORD v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

class TraceLogTest : public ::testing::Test {
protected:
    // The fixed clock makes every line start with kStamp. TearDown removes it so later tests see
    // real time.
    void SetUp() override { kivo::platform::SetTestClock(kNow); }
    void TearDown() override { kivo::platform::ClearTestClock(); }
};

TEST_F(TraceLogTest, WritesShortAndLongFormsByteForByte) {
    // The long form puts [process id][thread id] right after the stamp, then [function][line].
    const std::u16string pidTid = kivo::platform::ToUtf16("[" + Hex8(GetCurrentProcessId()) + "][" +
                                                          Hex8(GetCurrentThreadId()) + "]");
    struct Case {
        DWORD form;
        std::u16string first, second;
    } cases[] = {
        {1, kStamp + u" value 5 abc\r\n", kStamp + u" second\r\n"},
        {2, kStamp + pidTid + u"[CFoo::Bar][42] value 5 abc\r\n", kStamp + pidTid + u"[CFoo::Baz][-1] second\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        TempRoot root;
        // Level 2 under loglevel 2 shows that a level equal to loglevel is written.
        Configure(u"form.log", c.form, 2);
        CTraceLog log;
        ASSERT_EQ(0u, log.Initialize(kKey));
        log.Trace(0, u"CFoo::Bar", 42, u"value %d %s", 5, u"abc");
        log.Trace(2, u"CFoo::Baz", -1, u"second");
        log.Close();
        log.Trace(0, u"CFoo::Bar", 43, u"after close");   // not initialized any more
        // The file must hold the mark, then UTF-16LE text with CRLF line ends; %s takes a char16_t
        // string. Nothing from the call after Close may appear.
        EXPECT_EQ(Bom() + kivo::test::Utf16LeBytes(c.first + c.second), ReadFile(kivo::test::AppData("form.log")));
    }
}

TEST_F(TraceLogTest, WritesNothingWhenSwitchedOff) {
    struct Case {
        const char* name;
        std::function<void()> configure;
        bool initialize;
        DWORD level;
        const char16_t* function;
        const char16_t* format;
    } cases[] = {
        {"no DbgLog key", [] {}, true, 0, u"CFoo::Bar", u"x"},
        {"logform 3", [] { Configure(u"t.log", 3, 2); }, true, 0, u"CFoo::Bar", u"x"},
        {"logform absent",
         [] {
             SetRegSz(kKey, u"filename", u"t.log");
             SetRegDword(kKey, u"loglevel", 2);
         },
         true, 0, u"CFoo::Bar", u"x"},
        {"logform of another type",
         [] {
             SetRegSz(kKey, u"filename", u"t.log");
             SetRegSz(kKey, u"logform", u"1");
             SetRegDword(kKey, u"loglevel", 2);
         },
         true, 0, u"CFoo::Bar", u"x"},
        {"level above loglevel", [] { Configure(u"t.log", 1, 1); }, true, 2, u"CFoo::Bar", u"x"},
        {"null function", [] { Configure(u"t.log", 1, 2); }, true, 0, nullptr, u"x"},
        {"null format", [] { Configure(u"t.log", 1, 2); }, true, 0, u"CFoo::Bar", nullptr},
        {"not initialized", [] { Configure(u"t.log", 1, 2); }, false, 0, u"CFoo::Bar", u"x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // Each case fills the registry inside its own TempRoot, so no value carries into the next
        // case.
        c.configure();
        CTraceLog log;
        if (c.initialize) {
            ASSERT_EQ(0u, log.Initialize(kKey));
        }
        // What would write nothing is not even formatted: the trace macros ask IsEnabled first.
        if (c.function && c.format) {
            // IsEnabled takes only the level, so it is checked only in cases where nothing else
            // makes Trace write nothing.
            EXPECT_FALSE(log.IsEnabled(c.level));
        }
        log.Trace(c.level, c.function, 1, c.format);
        log.Close();
        // Neither the configured file nor the default file may even be created.
        EXPECT_FALSE(kivo::test::FileExists(kivo::test::AppData("t.log")));
        EXPECT_FALSE(kivo::test::FileExists(kivo::test::AppData("default.log")));
    }
}

TEST_F(TraceLogTest, LogLevelSelectsLines) {
    TempRoot root;
    // loglevel 0 admits only level 0, so the level-1 and level-2 lines are dropped.
    Configure(u"lv.log", 1, 0);
    CTraceLog log;
    ASSERT_EQ(0u, log.Initialize(kKey));
    log.Trace(1, u"CFoo::Bar", 1, u"Enter");
    log.Trace(0, u"CFoo::Bar", 2, u"information");
    log.Trace(2, u"CFoo::Bar", 3, u"internal");
    log.Close();
    EXPECT_EQ(kStamp + u" information\r\n", kivo::test::ReadTraceText(kivo::test::AppData("lv.log")));
}

TEST_F(TraceLogTest, NoKeyPathUsesDefaultsAndDefaultFile) {
    TempRoot root;
    CTraceLog log;
    // With no key, the defaults apply: default.log, a mutex name without a key suffix, and a level
    // that writes level 1 but not level 2.
    ASSERT_EQ(0u, log.Initialize(nullptr));
    EXPECT_EQ(std::u16string(u"Global\\clog_mutex_name"), log.GetLock().GetName());
    log.Trace(1, u"CFoo::Bar", 1, u"Enter");
    log.Trace(2, u"CFoo::Bar", 1, u"library");
    log.Close();
    EXPECT_EQ(kStamp + u" Enter\r\n", kivo::test::ReadTraceText(kivo::test::AppData("default.log")));
}

TEST_F(TraceLogTest, LongLinesAreCutToTheLimitKeepingCrLf) {
    TempRoot root;
    Configure(u"cut.log", 1, 0);
    CTraceLog log;
    ASSERT_EQ(0u, log.Initialize(kKey));
    const std::u16string big(2000, u'a');
    log.Trace(0, u"CFoo::Bar", 1, u"%s", big.c_str());
    log.Trace(0, u"CFoo::Bar", 1, u"next");
    log.Close();

    // kStamp has 25 characters, so 1023 − 2 − 25 − 1 = 995 letters remain. 25 + 1 space + 995 +
    // CRLF is exactly 1023, and the next line starts fresh.
    const std::u16string first = kStamp + u" " + std::u16string(1023 - 2 - kStamp.size() - 1, u'a') + u"\r\n";
    ASSERT_EQ(1023u, first.size());
    EXPECT_EQ(first + kStamp + u" next\r\n", kivo::test::ReadTraceText(kivo::test::AppData("cut.log")));
}

TEST_F(TraceLogTest, FileNameNeverLeavesTheFolder) {
    struct Case {
        std::u16string configured;
        std::u16string used;        // the name the log keeps
        const char* written;        // where the line lands below the folder (null: nowhere)
    } cases[] = {
        {u"..\\x.log", u"default.log", "default.log"},
        {u"../x.log", u"default.log", "default.log"},
        {u"/etc/x.log", u"default.log", "default.log"},
        {u"\\x.log", u"default.log", "default.log"},
        {u"C:\\x.log", u"default.log", "default.log"},
        {u"a/../../x.log", u"default.log", "default.log"},
        {u"sub\\..\\x.log", u"default.log", "default.log"},
        {u"sub/..", u"default.log", "default.log"},
        {u"plain.log", u"plain.log", "plain.log"},
        {u"x..y.log", u"x..y.log", "x..y.log"},
        {u"sub\\in.log", u"sub\\in.log", "sub/in.log"},     // sub exists
        {u"missing\\in.log", u"missing\\in.log", nullptr},  // folders are not created: the line is lost
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kivo::platform::ToUtf8(c.configured));
        TempRoot root;
        // Only sub is created, so sub\in.log can be written and missing\in.log cannot.
        kivo::platform::MakeDirs(kivo::test::AppData("sub"));
        Configure(c.configured, 1, 0);
        CTraceLog log;
        ASSERT_EQ(0u, log.Initialize(kKey));
        EXPECT_EQ(c.used, log.GetFileName());
        log.Trace(0, u"CFoo::Bar", 1, u"hello");
        log.Close();
        if (c.written) {
            EXPECT_EQ(kStamp + u" hello\r\n", kivo::test::ReadTraceText(kivo::test::AppData(c.written)));
        }
        // Nothing anywhere else in the root but the folders, the registry and that one file.
        for (auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
            if (!entry.is_regular_file()) continue;
            // rel keeps the leading '/'. The one allowed file is therefore compared as /var/lib/
            // plus the written name with '/' separators, which is why the sub case lists
            // sub/in.log.
            const std::string rel = entry.path().string().substr(root.path().size());
            // Files under /var/lib/kivo/ and /run/ are not counted. Every other regular file must
            // be the expected log.
            if (rel.rfind("/var/lib/kivo/", 0) == 0 || rel.rfind("/run/", 0) == 0) continue;
            // With written null, any file at all fails, so in the missing-folder case no file may
            // be written anywhere.
            EXPECT_TRUE(c.written && rel == "/var/lib/" + std::string(c.written)) << rel;
        }
    }
}

TEST_F(TraceLogTest, FileNameOfAnotherTypeOrTooLongFallsBackToDefault) {
    struct Case {
        const char* name;
        std::function<void()> configure;
    } cases[] = {
        {"DWORD", [] { SetRegDword(kKey, u"filename", 7); }},
        {"261 characters", [] { SetRegSz(kKey, u"filename", std::u16string(261, u'f')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // logform 1 turns the log on, so filename is the only value under test.
        SetRegDword(kKey, u"logform", 1);
        c.configure();
        CTraceLog log;
        ASSERT_EQ(0u, log.Initialize(kKey));
        // A filename stored as a DWORD, or one of 261 characters, gives default.log without
        // failing Initialize.
        EXPECT_EQ(std::u16string(u"default.log"), log.GetFileName());
        log.Close();
    }
}

TEST_F(TraceLogTest, MutexNameFollowsTheKeyText) {
    TempRoot root;
    CTraceLog programs, store;
    ASSERT_EQ(0u, programs.Initialize(kKey));
    ASSERT_EQ(0u, store.Initialize(kStoreKey));
    // The name is the default name, an underscore, then the key text with each backslash turned
    // into '$' and case kept.
    EXPECT_EQ(std::u16string(u"Global\\clog_mutex_name_Software$QEV$KIVOViewer$DbgLog"), programs.GetLock().GetName());
    EXPECT_EQ(std::u16string(u"Global\\clog_mutex_name_software$qev$KIVOViewer$DbgLog"), store.GetLock().GetName());
    EXPECT_EQ(3000u, programs.GetLock().GetTimeout());
    // A second Initialize changes nothing.
    ASSERT_EQ(0u, programs.Initialize(kStoreKey));
    EXPECT_EQ(std::u16string(u"Global\\clog_mutex_name_Software$QEV$KIVOViewer$DbgLog"), programs.GetLock().GetName());
}

TEST_F(TraceLogTest, DbgPortCopiesLinesToStderr) {
    TempRoot root;
    Configure(u"port.log", 1, 0);
    // dbgport 1 adds a copy of each written line on stderr.
    SetRegDword(kKey, u"dbgport", 1);
    CTraceLog log;
    ASSERT_EQ(0u, log.Initialize(kKey));
    // The capture covers only the Trace call, so the copy is made when the line is written, not at
    // Close.
    testing::internal::CaptureStderr();
    log.Trace(0, u"CFoo::Bar", 1, u"to the port %d", 1);
    const std::string err = testing::internal::GetCapturedStderr();
    log.Close();
    // The stderr copy is narrow text ending in a bare LF, while the file line keeps CRLF.
    EXPECT_EQ("[2024/03/05 07:08:09.010] to the port 1\n", err);
    EXPECT_EQ(kStamp + u" to the port 1\r\n", kivo::test::ReadTraceText(kivo::test::AppData("port.log")));
}

TEST(TraceFunctionName, ReducesSignaturesToClassAndMethod) {
    const std::pair<const char*, const char*> cases[] = {
        {"DWORD CRegEx::FindSubKeyValue(LPCWSTR, LPCWSTR, LPCWSTR, DWORD*)", "CRegEx::FindSubKeyValue"},
        {"static BYTE CWinVer::CompareVersion(DWORD, DWORD)", "CWinVer::CompareVersion"},
        {"virtual unsigned int kivo::svc::CServiceCtrl::OnTimer(const char16_t*) const", "CServiceCtrl::OnTimer"},
        {"kivo::CFoo::~CFoo()", "CFoo::~CFoo"},
        {"static std::map<int, int> kivo::CFoo::Get(const std::vector<int>&)", "CFoo::Get"},
        {"kivo::CFoo::Bar(const char16_t*) const::<lambda(int)>", "CFoo::Bar"},
        {"void kivo::CFoo::operator()(int)", "CFoo::operator()"},
        {"void CT<T>::Bar() [with T = int]", "CT<T>::Bar"},
        {"char* CBuf::Data()", "CBuf::Data"},
        {"bool {anonymous}::Helper(int)", "Helper"},
        {"int main()", "main"},
        {"", ""},
    };
    for (const auto& [pretty, expected] : cases) {
        char16_t out[256];
        // Only the last class and the method survive. Return type, namespaces, parameters,
        // qualifiers, lambda tails and a [with ...] part are dropped. A free function keeps just
        // its name, and an empty input gives empty output.
        CTraceLog::FunctionName(pretty, out, 256);
        EXPECT_EQ(expected, kivo::platform::ToUtf8(out)) << pretty;
    }
    // A buffer of 5 holds 4 characters and the terminator, so CFoo::Bar is cut to CFoo.
    char16_t small[5];
    CTraceLog::FunctionName("void CFoo::Bar()", small, 5);
    EXPECT_EQ(std::u16string(u"CFoo"), small);
}

// A class traced through the module's global log with the macros.
class CProbe {
public:
    DWORD Run(DWORD ret) {
        KIVO_ENTER(1);
        // Run has no return statement of its own, so KIVO_RETURN both logs and returns ret. Zero
        // gives Exit and anything else Exit - Error!, each with the value as eight hex digits.
        KIVO_RETURN(1, ret);
    }
    void RunVoid(bool failed) {
        KIVO_ENTER(2);
        if (failed) {
            // The explicit return keeps the normal Exit line from following the error line.
            KIVO_EXIT_VOID_ERR(2);
            return;
        }
        KIVO_EXIT_VOID(2);
    }
    DWORD NotInitialized() {
        // The macro writes "Not initialized." and an "Exit." line carrying 21 (0x15), the
        // ERROR_NOT_READY value returned just after.
        KIVO_NOT_INITIALIZED();
        return ERROR_NOT_READY;
    }
    DWORD NullArg(const void* lpBuffer) {
        if (!lpBuffer) {
            // The text names the argument. The following return logs 87 (0x57),
            // ERROR_INVALID_PARAMETER.
            KIVO_NULL_ARG(0, u"lpBuffer");
            KIVO_RETURN(0, ERROR_INVALID_PARAMETER);
        }
        return 0;
    }
    void Life() {
        KIVO_INITIALIZED(u"CProbe");
        KIVO_FINALIZED(u"CProbe");
        KIVO_TRACE(0, u"Error in Foo(). (code:%u)", 5u);
    }
};

TEST_F(TraceLogTest, MacrosWriteTheConventionLines) {
    TempRoot root;
    // loglevel 2 lets through every level CProbe uses, so all fifteen lines appear in call order.
    Configure(u"macro.log", 1, 2);
    // The macros write through the global g_TraceLog, so the test initialises and closes that
    // instance itself.
    ASSERT_EQ(0u, g_TraceLog.Initialize(kKey));
    CProbe probe;
    EXPECT_EQ(0u, probe.Run(0));
    EXPECT_EQ(5u, probe.Run(5));
    probe.RunVoid(false);
    probe.RunVoid(true);
    EXPECT_EQ(21u, probe.NotInitialized());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, probe.NullArg(nullptr));
    probe.Life();
    g_TraceLog.Close();

    const std::u16string expected[] = {
        u" Enter", u" Exit retval:00000000", u" Enter", u" Exit - Error! retval:00000005",
        u" Enter", u" Exit", u" Enter", u" Exit - Error!",
        u" Not initialized.", u" Exit. retval:00000015",
        u" lpBuffer is NULL.", u" Exit - Error! retval:00000057",
        u" CProbe -- Initialized.", u" CProbe -- Finalized.", u" Error in Foo(). (code:5)",
    };
    auto lines = kivo::test::SplitLines(kivo::test::ReadTraceText(kivo::test::AppData("macro.log")));
    ASSERT_EQ(std::size(expected), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(kStamp + expected[i], lines[i]) << i;
}

TEST_F(TraceLogTest, MacrosPassClassMethodAndLineInTheLongForm) {
    TempRoot root;
    Configure(u"long.log", 2, 0);
    ASSERT_EQ(0u, g_TraceLog.Initialize(kKey));
    CProbe probe;
    probe.Run(0);   // level 1: filtered out by loglevel 0
    // The macro records the line it is used on, which is the next one.
    const int line = __LINE__ + 1;
    KIVO_TRACE(0, u"in the test %s", u"body");
    probe.Life();
    g_TraceLog.Close();

    auto lines = kivo::test::SplitLines(kivo::test::ReadTraceText(kivo::test::AppData("long.log")));
    ASSERT_EQ(4u, lines.size());
    const std::string head = "[" + Hex8(GetCurrentProcessId()) + "][" + Hex8(GetCurrentThreadId()) + "]";
    // In a test body, the function part is gtest's test class and TestBody, reduced to
    // class::method.
    EXPECT_EQ(kivo::platform::ToUtf8(kStamp) + head + "[TraceLogTest_MacrosPassClassMethodAndLineInTheLongForm_Test::TestBody][" +
                  std::to_string(line) + "] in the test body",
              kivo::platform::ToUtf8(lines[0]));
    // lines[1] is the first line written by Life.
    EXPECT_NE(std::u16string::npos, lines[1].find(u"][CProbe::Life]["));
    EXPECT_NE(std::u16string::npos, lines[1].find(u"] CProbe -- Initialized."));
}

// Many threads in this process and in a second one, using the two different trace mutexes of the
// programs and the store, append to one file. Every line must come out whole, once, and the byte-order
// mark exactly once at the start.
TEST(TraceLogConcurrency, WritersWithDifferentMutexesNeverTearLines) {
    // This is a plain TEST with no fixed clock, so the pattern below accepts any time stamp.
    TempRoot root;
    SetRegSz(kKey, u"filename", u"shared.log");
    SetRegDword(kKey, u"logform", 2);
    SetRegDword(kKey, u"loglevel", 0);
    constexpr int kThreads = 4;
    constexpr int kLines = 150;

    kivo::testing::Child helper;
    // The helper writes with the capital-S key and tag P, while this process writes with
    // kStoreKey, so the two sides lock differently named mutexes.
    ASSERT_TRUE(kivo::test::StartHelper(
        helper, {"trace", "Software\\QEV\\KIVOViewer\\DbgLog", std::to_string(kThreads), std::to_string(kLines), "P"}));
    EXPECT_EQ("ready\n", helper.ReadLine(60000));

    CTraceLog store;
    ASSERT_EQ(0u, store.Initialize(kStoreKey));
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&, t] { kivo::test::TracePayloadLines(store, u"Q", t, kLines); });
    for (auto& th : pool) th.join();
    store.Close();
    EXPECT_EQ(0, helper.Wait(60000));

    const std::u16string text = kivo::test::ReadTraceText(kivo::test::AppData("shared.log"));
    // A second mark inside the text would show that two writers each took the file as new.
    EXPECT_EQ(std::u16string::npos, text.find(u'\xFEFF')) << "byte-order mark inside the file";
    // The text must end in CRLF, so no final line was left unfinished.
    ASSERT_EQ(u"\r\n", text.substr(text.size() - 2));
    const std::regex pattern(
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[[0-9A-F]{8}\]\[[0-9A-F]{8}\]\[CPayload::Write\]\[7\] ([PQ]) t=(\d+) n=(\d+) len=(\d+) (x*)\|end)");
    std::set<std::tuple<std::string, int, int>> seen;
    size_t bad = 0;
    auto lines = kivo::test::SplitLines(text);
    for (const auto& line16 : lines) {
        const std::string line = kivo::platform::ToUtf8(line16);
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) {
            // Only the first four malformed lines are reported, but bad counts them all.
            if (++bad < 5) ADD_FAILURE() << "malformed line: " << line.substr(0, 200);
            continue;
        }
        const int t = std::stoi(m[2]), n = std::stoi(m[3]), len = std::stoi(m[4]);
        // The stated length must equal both PayloadLength and the run of x's, so a line mixed with
        // another writer's text fails.
        EXPECT_EQ(kivo::test::PayloadLength(t, n), len);
        EXPECT_EQ(size_t(len), m[5].length());
        // Tag, thread and number identify a line, so a repeated line fails here.
        EXPECT_TRUE(seen.insert({m[1], t, n}).second) << "duplicate " << line.substr(0, 80);
    }
    EXPECT_EQ(0u, bad);
    // 2 × 4 × 150 = 1200: every line from both processes, none lost.
    EXPECT_EQ(size_t(2 * kThreads * kLines), lines.size());
    EXPECT_EQ(size_t(2 * kThreads * kLines), seen.size());
}

}  // namespace
