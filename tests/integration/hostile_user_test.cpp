// kivomonsv against an ordinary local user (uid 65534, through lock_holder): byte locks held on every
// object file the service has open, and on the store's shared files before it starts, must not stall
// sampling, the notices to a client or a stop, nor lose records. Also what a user of the tool expects
// from configuration values out of range and from a log file that is no regular file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo/PipeCl.h"
#include "kivo/PipeData.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/root.h"
#include "kivo/platform/service.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::CountOf;
using kivo::testing::ReadTrace;
using kivo::testing::SetRegDword;
using kivo::testing::SetRegSz;
using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& pred, int ms = 30000) { return kivo::testing::WaitUntil(pred, ms); }

constexpr const char16_t* kDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";
constexpr int kNobody = 65534;
constexpr DWORD kIntervalMs = 200;
constexpr DWORD S0 = 1, START = 5, END = 6;

// The byte locks of the object files: a mutex's owner and guard bytes, and the cells' guard and recovery
// bytes (lock_holder skips the ones it cannot take).
const std::string kLockOffsets = "1073741824,1073741825,1073745920";

// A registered client that counts the notices it receives.
class Client {
public:
    DWORD Register() { return m_Pipe.Initialize(PIPECL_MODE_RECEIVE, PIPE_NAME_SUFFIX, &m_dwId, OnData, this, nullptr); }
    ~Client() { m_Pipe.Finalize(nullptr); }
    size_t Notices() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Notices;
    }

private:
    static DWORD OnData(PIPE_EVENT* e, LPVOID self) {
        auto* c = static_cast<Client*>(self);
        if (e->dwEvent != PIPEEVENT_RECEIVED) return 0;
        DWORD cmd = 0;
        c->m_Pipe.GetReceivedData(&cmd, sizeof cmd);
        std::lock_guard<std::mutex> lock(c->m_Mutex);
        if (cmd == PIPECMD_NOTIFY_SYSINFO) ++c->m_Notices;
        return 0;
    }
    CPipeCl m_Pipe;
    DWORD m_dwId = 0;
    std::mutex m_Mutex;
    size_t m_Notices = 0;
};

struct Row {
    std::string time;   // "hh:mm:ss.mmm"
    DWORD interval = 0;
    DWORD status = 0;
};

// "hh:mm:ss.mmm" of the local time now, as the records carry it.
std::string NowText() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return buf;
}

class HostileUser : public ::testing::Test {
protected:
    void SetUp() override {
        kivo::testing::EnableTrace();
        // The service's own account of what happened (level 0), without the entry and exit of every
        // call: at level 2 tracing alone takes most of a 200 ms interval on a busy machine.
        SetRegDword(u"Software\\QEV\\KIVOViewer\\DbgLog", u"loglevel", 0);
        SetRegDword(kDevInfo, u"Interval", kIntervalMs);
        SetRegSz(kDevInfo, u"PowerSource", u"simulator");
        SetRegSz(std::u16string(kDevInfo).append(u"\\Simulator\\QEVPSRD").c_str(), u"Values", u"0xF878 0xF8C8");
    }
    void TearDown() override { kivo::testing::KillServices(kivo::platform::MachineRoot()); }

    int Run(const std::string& prog, std::vector<std::string> args, int timeoutMs = 60000) {
        return kivo::testing::RunBuilt(prog, std::move(args), timeoutMs);
    }
    bool Start() { return kivo::testing::StartService(); }

    std::vector<Row> Rows() {
        std::vector<Row> rows;
        for (const auto& f : kivo::testing::RawLogRecords())
            rows.push_back(Row{f[1], DWORD(std::stoul(f[2])), DWORD(std::stoul(f[3]))});
        return rows;
    }
    size_t CountStatus(DWORD s) {
        size_t n = 0;
        for (const Row& r : Rows()) n += r.status == s;
        return n;
    }
    // S0 records stamped in [from, to].
    size_t S0Between(const std::string& from, const std::string& to) {
        size_t n = 0;
        for (const Row& r : Rows()) n += r.status == S0 && r.time >= from && r.time <= to;
        return n;
    }
    std::string ServiceLog() {
        return kivo::testing::ReadFile(kivo::platform::ServiceRuntimeDir(u"kivomonsv") + "/log");
    }

    // Starts lock_holder as the other user on every object file below R/run/kivo (and on `extra`,
    // created when missing); true once it holds at least one lock.
    bool HoldLocks(kivo::testing::Child* holder, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {bin + "/lock_holder", "120", kLockOffsets};
        std::error_code ec;
        for (const char* sub : {"mutex", "cells"}) {
            for (const auto& e : std::filesystem::directory_iterator(kivo::platform::RuntimeDir() + "/" + sub, ec))
                argv.push_back(e.path().string());
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        kivo::testing::RunOptions opt;
        opt.uid = kNobody;
        if (!holder->Start(argv, opt) || !holder->WaitForOutput("held ")) return false;
        return holder->Output().find("held 0") == std::string::npos;
    }

    kivo::testing::TempRoot root;
    std::string bin = kivo::testing::BinDir();
};

// Locks held on the service's objects (its pipes' locks, the store's file mutex and cells, the level
// mutex): the service samples and notifies on, keeps the records the file cannot take until the lock
// is free, and stops promptly while they are held.
TEST_F(HostileUser, ObjectLocksHeldByAnotherUserStallNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(Start());
    Client client;
    ASSERT_EQ(0u, client.Register());
    // The service has sent to the client, so every lock it uses for that exists.
    ASSERT_TRUE(WaitUntil([&] { return client.Notices() >= 3 && CountStatus(S0) >= 2; })) << ReadTrace();

    kivo::testing::Child holder;
    ASSERT_TRUE(HoldLocks(&holder)) << holder.Output();
    const std::string from = NowText();
    const size_t notices = client.Notices();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string to = NowText();
    const size_t noticesHeld = client.Notices() - notices;
    const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    ASSERT_TRUE(holder.Signal(SIGKILL));
    holder.Wait();

    // About one notice per interval while the locks were held (15 in 3 s; none when a lock stalls it).
    const size_t expected = size_t(heldMs / kIntervalMs);
    EXPECT_GE(noticesHeld, expected / 2) << "notices while held: " << noticesHeld << " of ~" << expected;
    // Every tick's record reaches the file once the lock is free, none twice.
    ASSERT_TRUE(WaitUntil([&] { return S0Between(from, to) >= expected / 2; }))
        << "records while held: " << S0Between(from, to) << " of ~" << expected << "\n" << ReadTrace();
    EXPECT_LE(S0Between(from, to), expected + 2);
    std::printf("while held for %lld ms: %zu notices, %zu records (~%zu ticks)\n", (long long)heldMs, noticesHeld,
                S0Between(from, to), expected);
    const std::string trace = ReadTrace();
    if (trace.find("KIVOLOG: the raw file cannot take records now") != std::string::npos) {
        EXPECT_TRUE(WaitUntil([&] { return ReadTrace().find("kept records written, 0 lost") != std::string::npos; }))
            << ReadTrace();
    }

    // A stop while everything is held again ends promptly.
    kivo::testing::Child again;
    ASSERT_TRUE(HoldLocks(&again)) << again.Output();
    const auto s0 = Clock::now();
    EXPECT_EQ(0, Run("kivomonsv", {"/STOP"}, 20000));
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s0).count();
    EXPECT_LT(stopMs, 10000);
    std::printf("stop while held: %lld ms\n", (long long)stopMs);
}

// The store's shared files held by the other user before the service starts (their guard bytes, the
// recovery flag, the file mutex): it starts, records at its interval, and a reader answers.
TEST_F(HostileUser, StoreLocksHeldBeforeTheStartDoNotStopIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string run = kivo::platform::RuntimeDir();
    std::filesystem::create_directories(run);
    for (const char* sub : {"mutex", "cells"}) {
        const std::string dir = run + "/" + sub;
        ::mkdir(dir.c_str(), 01777);
        ASSERT_EQ(0, ::chmod(dir.c_str(), 01777));
    }
    kivo::testing::Child holder;
    ASSERT_TRUE(HoldLocks(&holder, {run + "/cells/KIVOLog", run + "/mutex/Global%5CKivoLogFileAccess"}))
        << holder.Output();

    const auto t0 = Clock::now();
    ASSERT_EQ(0, Run("kivomonsv", {"/INSTALL", bin + "/kivomonsv"}));
    EXPECT_EQ(0, Run("kivomonsv", {"/START"}, 30000));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 15000);
    // It samples while the file mutex is held (the records wait in memory) ...
    Client client;
    ASSERT_EQ(0u, client.Register());
    ASSERT_TRUE(WaitUntil([&] { return client.Notices() >= 5; }, 10000)) << ReadTrace();
    // ... and a reader says why it cannot read instead of hanging.
    kivo::testing::RunOptions opt;
    opt.timeoutMs = 20000;
    kivo::testing::ProcResult day = kivo::testing::Run({bin + "/kivolog", "day"}, opt);
    EXPECT_NE(-2, day.status) << day.out;
    ASSERT_TRUE(holder.Signal(SIGKILL));
    holder.Wait();
    // Once free, the kept records are written: START and the S0 records of the whole time.
    ASSERT_TRUE(WaitUntil([&] { return CountStatus(START) == 1 && CountStatus(S0) >= 5; })) << ReadTrace();
    EXPECT_EQ(0, Run("kivomonsv", {"/STOP"}, 20000));
    EXPECT_EQ(1u, CountStatus(END));
}

// Values out of range are clamped or refused, with the reason in the trace and on the service's console;
// the service runs, and the interval its records claim is the one it uses.
TEST_F(HostileUser, ConfigurationValuesOutOfRangeAreClampedOrRefusedWithTheReason) {
    struct Case {
        const char16_t* name;
        DWORD dword;             // for "Interval"
        const char16_t* text;    // for the text values (null: "Interval")
        const char* reason;
        DWORD interval;          // the interval used
    };
    const Case cases[] = {
        {u"Interval", 1, nullptr, "\"Interval\" 1 ms raised to the shortest interval, 100 ms", 100},
        {u"Interval", 0x80000000u, nullptr, "\"Interval\" 2147483648 ms lowered to the longest interval", 3600000},
        {u"Interval", 0, nullptr, "\"Interval\" 0 refused (no interval); using 5000 ms", 5000},
        {u"GwatCoefficient", 0, u"-1", "\"GwatCoefficient\" \"-1\" refused", kIntervalMs},
        {u"GwatCoefficient", 0, u"1e-300", "\"GwatCoefficient\" \"1e-300\" refused", kIntervalMs},
        {u"PowerSource", 0, u"bogus", "\"PowerSource\" \"bogus\" refused", kIntervalMs},
    };
    ASSERT_EQ(0, Run("kivomonsv", {"/INSTALL", bin + "/kivomonsv"}));
    size_t starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        SetUp();
        if (c.text)
            SetRegSz(kDevInfo, c.name, c.text);
        else
            SetRegDword(kDevInfo, c.name, c.dword);
        ASSERT_EQ(0, Run("kivomonsv", {"/START"}, 30000)) << ServiceLog();
        ++starts;
        ASSERT_TRUE(WaitUntil([&] { return CountStatus(START) == starts; })) << ReadTrace();
        EXPECT_NE(std::string::npos, ReadTrace().find(c.reason)) << ReadTrace();
        EXPECT_NE(std::string::npos, ServiceLog().find(std::string("kivomonsv: ") + c.reason)) << ServiceLog();
        if (c.interval <= kIntervalMs) {
            ASSERT_TRUE(WaitUntil([&] { return CountStatus(S0) >= 3; })) << ReadTrace();
            for (const Row& r : Rows())
                if (r.status == S0) {
                    EXPECT_EQ(c.interval, r.interval) << r.time;
                }
        }
        ASSERT_EQ(0, Run("kivomonsv", {"/STOP"}, 20000));
        // One END per START.
        EXPECT_EQ(CountStatus(START), CountStatus(END));
        std::error_code ec;
        std::filesystem::remove_all(kivo::platform::CommonAppDataDir() + "/QEV/KIVOViewer", ec);
        kivo::testing::DeleteRegValue(kDevInfo, u"GwatCoefficient");
        starts = 0;
    }
}

// A daily file that is a FIFO (anyone who can put a file there can put one) is refused at once.
TEST_F(HostileUser, KivologRefusesADailyFileThatIsAFifo) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char name[64];
    std::snprintf(name, sizeof name, "/%04u/KivoLogDaily%04u%02u%02u.csv", now.wYear, now.wYear, now.wMonth, now.wDay);
    const std::string dir = kivo::platform::CommonAppDataDir() + "/QEV/KIVOViewer";
    std::filesystem::create_directories(dir + name);
    std::filesystem::remove(dir + name);
    ASSERT_EQ(0, ::mkfifo((dir + name).c_str(), 0666));
    kivo::testing::RunOptions opt;
    opt.timeoutMs = 10000;
    kivo::testing::ProcResult r = kivo::testing::Run({bin + "/kivolog", "day"}, opt);
    EXPECT_NE(-2, r.status) << "hung on the FIFO";
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("cannot read the power log")) << r.out;
}

}  // namespace
