// kivomonsv against another local user (the pipe helper as user 65534): a client that never answers, the
// service's pipe names taken while it is stopped, and what kivolog live says when it will not connect.
// The service samples every 100 ms on the simulated meter throughout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo/PipeCl.h"
#include "kivo/PipeData.h"
#include "kivo/platform/pipe.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::testing::SetRegDword;
using kivo::testing::SetRegSz;

constexpr const char16_t* kDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";
constexpr char kUser[] = "65534";
constexpr char kCtrl[] = "\\\\.\\pipe\\ctrlpipe_KIVOViewer";
constexpr char kData[] = "\\\\.\\pipe\\datapipe_KIVOViewer";

// A registered client that notes when each live notice arrives.
class TimedClient {
public:
    DWORD Register() { return m_Pipe.Initialize(PIPECL_MODE_RECEIVE, PIPE_NAME_SUFFIX, &m_dwId, OnData, this, nullptr); }
    ~TimedClient() { m_Pipe.Finalize(nullptr); }
    std::vector<Clock::time_point> Notices() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Notices;
    }

private:
    static DWORD OnData(PIPE_EVENT* e, LPVOID self) {
        auto* c = static_cast<TimedClient*>(self);
        if (e->dwEvent == PIPEEVENT_RECEIVED && e->dwDataSize == sizeof(PIPEDATA_SYSINFO)) {
            std::lock_guard<std::mutex> lock(c->m_Mutex);
            c->m_Notices.push_back(Clock::now());
        }
        return 0;
    }
    CPipeCl m_Pipe;
    DWORD m_dwId = 0;
    std::mutex m_Mutex;
    std::vector<Clock::time_point> m_Notices;
};

class HostilePipeUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
        // The second user reaches the machine root's runtime folder.
        ASSERT_EQ(0, ::chmod(root.path().c_str(), 0755));
        kivo::platform::MakeDirs(kivo::platform::PipeDir());
        for (const char* sub : {"/run", "/run/kivo"}) ::chmod((root.path() + sub).c_str(), 0755);
        ::chmod(kivo::platform::PipeDir().c_str(), 01777);
        // No trace: at 100 ms its file writes would set the pace, not the clients.
        SetRegDword(kDevInfo, u"Interval", 100);
        SetRegSz(kDevInfo, u"PowerSource", u"simulator");
        SetRegSz(std::u16string(kDevInfo).append(u"\\Simulator\\QEVPSRD").c_str(), u"Values", u"0xF878 0xF8C8");
    }
    void TearDown() override { kivo::testing::KillServices(kivo::platform::MachineRoot()); }

    bool Start() { return kivo::testing::StartService(); }
    std::vector<std::string> Helper(const std::vector<std::string>& args) {
        std::vector<std::string> argv{bin + "/kivo_pipe_test_helper"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // Records in today's raw files.
    size_t Records() { return kivo::testing::RawLogRecords().size(); }

    kivo::testing::TempRoot root;
    std::string bin = kivo::testing::BinDir();
};

// Clients that never answer (one more every half second, each dropped after its failures) neither slow
// the sampling nor the notices to a good client.
TEST_F(HostilePipeUser, ClientsThatNeverAnswerSlowNeitherSamplingNorOtherClients) {
    ASSERT_TRUE(Start());
    TimedClient good;
    ASSERT_EQ(0u, good.Register());
    kivo::testing::Child deaf;
    ASSERT_TRUE(deaf.Start(Helper({"deaf", "KIVOViewer", kUser, "500"})));
    ASSERT_TRUE(deaf.WaitForOutput("id 2\n", 10000)) << deaf.Output();

    const size_t before = Records();
    const size_t noticesBefore = good.Notices().size();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const size_t records = Records() - before;
    const auto notices = good.Notices();
    const auto end = Clock::now();
    // 40 ticks in 4 s; a tick held up by a deaf client used to take ten seconds.
    EXPECT_GE(records, 20u);
    ASSERT_GE(notices.size() - noticesBefore, 20u);
    auto longest = notices[noticesBefore] - start;
    for (size_t i = noticesBefore + 1; i < notices.size(); ++i) longest = std::max(longest, notices[i] - notices[i - 1]);
    longest = std::max(longest, end - notices.back());
    std::printf("4 s at 100 ms with clients that never answer: %zu records, %zu notices, longest gap %lld ms\n",
                records, notices.size() - noticesBefore,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(longest).count());
    EXPECT_LT(longest, std::chrono::milliseconds(1000));
}

// A user listening on the service's names while it is stopped: the service takes them back at start and
// that user receives nothing; before that, kivolog live refuses to talk to that user's pipes and says so.
TEST_F(HostilePipeUser, TheServiceTakesItsNamesBackAndClientsTalkOnlyToIt) {
    kivo::testing::Child squatter;
    ASSERT_TRUE(squatter.Start(Helper({"listen", kUser, kCtrl, kData})));
    ASSERT_TRUE(squatter.WaitForOutput("listening")) << squatter.Output();
    kivo::testing::ProcResult r = kivo::testing::Run({bin + "/kivolog", "live"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("belong to user 65534, not to the service's account")) << r.out;

    ASSERT_TRUE(Start());
    uint32_t owner = 99;
    ASSERT_EQ(0u, kivo::platform::GetPipeOwner(kivo::platform::ToUtf16(kCtrl), &owner));
    EXPECT_EQ(0u, owner);
    kivo::testing::Child live;
    ASSERT_TRUE(live.Start({bin + "/kivolog", "live"}));
    EXPECT_TRUE(live.WaitForOutput(" W  plan ", 30000)) << live.Output();
    EXPECT_EQ(std::string::npos, squatter.Output().find("got")) << squatter.Output();
}

// One user holding every registration it may: kivolog live of that user is refused and says so; root's
// is served.
TEST_F(HostilePipeUser, KivologLiveSaysWhenTheServiceRefusesIt) {
    ASSERT_TRUE(Start());
    kivo::testing::Child fill;
    ASSERT_TRUE(fill.Start(Helper({"fill", "KIVOViewer", "20", kUser})));
    ASSERT_TRUE(fill.WaitForOutput("ids ", 30000)) << fill.Output();
    kivo::testing::RunOptions asUser;
    asUser.uid = 65534;
    asUser.timeoutMs = 30000;
    kivo::testing::ProcResult r = kivo::testing::Run({bin + "/kivolog", "live"}, asUser);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("refused the registration")) << r.out;
    kivo::testing::Child live;
    ASSERT_TRUE(live.Start({bin + "/kivolog", "live"}));
    EXPECT_TRUE(live.WaitForOutput(" W  plan ", 30000)) << live.Output();
}

}  // namespace
