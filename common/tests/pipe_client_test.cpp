// CPipeCl against a fake server (what it puts on the wire) and against CPipeSv (the whole conversation),
// and a client in another language that knows nothing but the wire formats.
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

#include <sstream>

#include "kivo/PipeCl.h"
#include "kivo/PipeSv.h"
#include "pipe_test_util.h"

using namespace kivo::test;
using kivo::platform::ToUtf16;

namespace {

// How long a line of the Python client may take: its interpreter starts slowly on a loaded machine.
constexpr int kSlowStartMs = 60000;

constexpr char16_t kCtrl[] = u"\\\\.\\pipe\\ctrlpipe_KIVOViewer";
constexpr char16_t kData[] = u"\\\\.\\pipe\\datapipe_KIVOViewer";

std::u16string OwnPipeName() {
    WCHAR name[PIPE_NAME_MAX];
    CPipeCl::MakeOwnPipeName(u"KIVOViewer", GetCurrentProcessId(), name, PIPE_NAME_MAX);
    return name;
}

TEST(CPipeClNameTest, OwnPipeIsTheDataPipeNameWithThePidInLowerCaseHex) {
    WCHAR name[PIPE_NAME_MAX];
    CPipeCl::MakeOwnPipeName(u"KIVOViewer", 0x1A2C, name, PIPE_NAME_MAX);
    EXPECT_EQ(std::u16string(u"\\\\.\\pipe\\datapipe_KIVOViewer00001a2c"), name);
    EXPECT_EQ(36u, std::u16string(name).size());
}

TEST(CPipeClArgsTest, InitializeChecksItsArguments) {
    TempRoot root;
    CPipeCl cl;
    EventRecorder rec;
    DWORD id = 77;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, cl.Initialize(2, u"KIVOViewer", &id, EventRecorder::Callback, &rec, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, cl.Initialize(1, nullptr, &id, EventRecorder::Callback, &rec, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, cl.Initialize(1, u"KIVOViewer", nullptr, EventRecorder::Callback, &rec, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, cl.Initialize(1, u"KIVOViewer", &id, nullptr, &rec, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, cl.Initialize(1, u"KIVOViewer", &id, EventRecorder::Callback, nullptr, nullptr));
    EXPECT_EQ(77u, id);
}

TEST(CPipeClArgsTest, WithoutAServerInitializeFailsAndLeavesNothingBehind) {
    TempRoot root;
    CPipeCl cl;
    EventRecorder rec;
    DWORD id = 77;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, cl.Initialize(1, u"KIVOViewer", &id, EventRecorder::Callback, &rec, nullptr));
    EXPECT_EQ(0u, id);
    EXPECT_EQ(0u, cl.GetClientId());
    std::string path;
    ASSERT_EQ(0u, kivo::platform::ParsePipeName(OwnPipeName(), &path));
    EXPECT_FALSE(FileExists(path));   // its own pipe was made and closed again
}

// A stand-in server that records the raw messages and answers with chosen values.
class CPipeClWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctrl.ack = 5;   // the client id handed out
        ASSERT_EQ(0u, ctrl.Start(kCtrl));
        ASSERT_EQ(0u, data.Start(kData));
        rec.source = &cl;
        DWORD id = 0;
        ASSERT_EQ(0u, cl.Initialize(1, u"KIVOViewer", &id, EventRecorder::Callback, &rec, nullptr));
        ASSERT_EQ(5u, id);
    }
    TempRoot root;
    RawReceiver ctrl, data;
    EventRecorder rec;
    CPipeCl cl;
};

TEST_F(CPipeClWireTest, RegistrationAndUnregistrationRequestsOnTheWire) {
    auto msgs = ctrl.Messages();
    ASSERT_EQ(1u, msgs.size());
    Bytes name;
    AppendName(name, OwnPipeName());
    EXPECT_EQ(82u, msgs[0].size());
    EXPECT_EQ(Frame(PIPEREQUEST_CONNECT, 74, name), msgs[0]);

    cl.Finalize(nullptr);
    msgs = ctrl.Messages();
    ASSERT_EQ(2u, msgs.size());
    Bytes id;
    Append(id, DWORD(5));
    EXPECT_EQ(12u, msgs[1].size());
    EXPECT_EQ(Frame(PIPEREQUEST_CLOSE, 4, id), msgs[1]);
    EXPECT_EQ(0u, cl.GetClientId());
}

TEST_F(CPipeClWireTest, SendStampsTheIdAndJudgesTheAcknowledgement) {
    const PIPEDATA_SWFUNC sw{PIPECMD_SWITCH_FUNCTION, 1};
    struct Case {
        DWORD ack;
        DWORD expected;
    } cases[] = {{0, 0}, {1, 0}, {4, ERROR_ACCESS_DENIED}, {7, ERROR_ACCESS_DENIED}};
    for (const Case& c : cases) {
        data.ack = c.ack;
        DWORD ack = 99;
        EXPECT_EQ(c.expected, cl.Send(&sw, sizeof(sw), &ack, nullptr)) << c.ack;
        EXPECT_EQ(c.ack, ack);
    }
    auto msgs = data.Messages();
    ASSERT_EQ(4u, msgs.size());
    EXPECT_EQ(Frame(5, 8, Frame(PIPECMD_SWITCH_FUNCTION, 1)), msgs[0]);
    DWORD ack = 99;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, cl.Send(nullptr, 4, &ack, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, cl.Send(&sw, sizeof(sw), nullptr, nullptr));
    // The server gone: the transport's own answer.
    data.pipe.Finalize(nullptr);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, cl.Send(&sw, sizeof(sw), &ack, nullptr));
}

TEST_F(CPipeClWireTest, AcceptsOnlyMessagesFromTheServer) {
    const Bytes notice{6, 0, 0, 0};   // PIPECMD_UPDATE_KIVOLEVEL
    RawResult r = RawExchange(OwnPipeName(), Frame(3, 4, notice));
    EXPECT_EQ(PIPEACK_REFUSED, r.ack);
    EXPECT_EQ(0u, rec.entries.size());   // the owner never hears of it, not even the header
    r = RawExchange(OwnPipeName(), Frame(0, 4, notice));
    EXPECT_EQ(PIPEACK_ACCEPTED, r.ack);
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_RECEIVED) == 1; }));
    EXPECT_EQ(notice, rec.Of(PIPEEVENT_RECEIVED)[0].payload);
    EXPECT_EQ(0u, rec.Count(PIPEEVENT_VALIDATE));
}

// The real server and client together.
struct Conversation : ::testing::Test {
    void SetUp() override {
        srec.source = &server;
        ASSERT_EQ(0u, server.Initialize(u"KIVOViewer", EventRecorder::Callback, &srec));
    }
    TempRoot root;
    EventRecorder srec, crec;
    CPipeSv server;
};

TEST_F(Conversation, RegisterExchangeAndUnregister) {
    CPipeCl cl;
    crec.source = &cl;
    DWORD id = 0;
    ASSERT_EQ(0u, cl.Initialize(1, u"KIVOViewer", &id, EventRecorder::Callback, &crec, nullptr));
    EXPECT_EQ(1u, id);
    ASSERT_TRUE(WaitUntil([&] { return srec.Count(PIPEEVENT_CONNECTED) == 1; }));
    DWORD again = 77;
    EXPECT_EQ(ERROR_PIPE_BUSY, cl.Initialize(1, u"KIVOViewer", &again, EventRecorder::Callback, &crec, nullptr));
    EXPECT_EQ(77u, again);
    EXPECT_EQ(1u, cl.GetClientId());

    PIPEDATA_POWPLAN plan{PIPECMD_ACTIVE_POWERPLAN, {}};
    DWORD ack = 99;
    ASSERT_EQ(0u, server.Send(id, &plan, sizeof(plan), &ack, nullptr));
    EXPECT_EQ(0u, ack);
    ASSERT_TRUE(WaitUntil([&] { return crec.Count(PIPEEVENT_RECEIVED) == 1; }));
    EXPECT_EQ(sizeof(plan), crec.Of(PIPEEVENT_RECEIVED)[0].payload.size());

    std::u16string planName = u"Balanced";
    std::copy(planName.begin(), planName.end(), plan.szPowerPlan);
    ASSERT_EQ(0u, cl.Send(&plan, sizeof(plan), &ack, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return srec.Count(PIPEEVENT_RECEIVED) == 1; }));
    auto got = srec.Of(PIPEEVENT_RECEIVED)[0];
    EXPECT_EQ(1u, got.ev.dwClientId);
    ASSERT_EQ(262u, got.payload.size());
    EXPECT_EQ(0, std::memcmp(&plan, got.payload.data(), sizeof(plan)));

    cl.Finalize(nullptr);
    EXPECT_TRUE(WaitUntil([&] { return srec.Count(PIPEEVENT_DISCONNECTED) == 1; }));   // after the answer
    EXPECT_EQ(0u, server.GetClientCount());
}

// A client that answers from within its receive callback (as the session agent answers the service's plan
// request) while the server is already sending it the next message: the server must take the answer in
// while its next send waits for the busy client, or both sides wait for the transport's ten-second limit.
TEST_F(Conversation, AClientAnsweringInsideItsCallbackDoesNotStallTheServersNextSend) {
    struct Answering {
        CPipeCl cl;
        std::atomic<int> answered{0};
        static DWORD OnData(PIPE_EVENT* e, LPVOID self) {
            auto* a = static_cast<Answering*>(self);
            if (e->dwEvent != PIPEEVENT_RECEIVED) return 0;
            // Long enough for the server's next send to be under way before the answer goes out.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            PIPEDATA_COMMAND reply{PIPECMD_UPDATE_KIVOLEVEL};
            DWORD ack = 0;
            if (a->cl.Send(&reply, sizeof reply, &ack, nullptr) == 0) ++a->answered;
            return 0;
        }
    } client;
    DWORD id = 0;
    ASSERT_EQ(0u, client.cl.Initialize(1, u"KIVOViewer", &id, Answering::OnData, &client, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return srec.Count(PIPEEVENT_CONNECTED) == 1; }));

    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "SendAll" : "Send");
        const int before = client.answered;
        PIPEDATA_COMMAND request{PIPECMD_ACTIVE_POWERPLAN};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 2; ++i) {
            DWORD ack = 99;
            ASSERT_EQ(0u, all ? server.SendAll(&request, sizeof request, &ack, nullptr)
                              : server.Send(id, &request, sizeof request, &ack, nullptr));
        }
        ASSERT_TRUE(WaitUntil([&] { return client.answered == before + 2; }, 30000));
        // A stall would last the transport's ten seconds at least.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    EXPECT_EQ(4u, srec.Count(PIPEEVENT_RECEIVED));
}

TEST_F(Conversation, AfterAServerRestartTheOldIdIsRefused) {
    CPipeCl cl;
    DWORD id = 0;
    ASSERT_EQ(0u, cl.Initialize(1, u"KIVOViewer", &id, EventRecorder::Callback, &crec, nullptr));
    server.Finalize(nullptr);
    CPipeSv restarted;
    ASSERT_EQ(0u, restarted.Initialize(u"KIVOViewer", EventRecorder::Callback, &srec));
    const PIPEDATA_SWFUNC sw{PIPECMD_SWITCH_FUNCTION, 0};
    DWORD ack = 99;
    EXPECT_EQ(ERROR_ACCESS_DENIED, cl.Send(&sw, sizeof(sw), &ack, nullptr));
    EXPECT_EQ(PIPEACK_REFUSED, ack);
    // Registering again gets a fresh id.
    cl.Finalize(nullptr);
    ASSERT_EQ(0u, cl.Initialize(1, u"KIVOViewer", &id, EventRecorder::Callback, &crec, nullptr));
    EXPECT_EQ(1u, id);
    EXPECT_EQ(0u, cl.Send(&sw, sizeof(sw), &ack, nullptr));
}

// A refused registration (id 0) is an error: the client is left unregistered instead of holding id 0.
TEST_F(Conversation, ASendOnlyClientIsRefusedRegistrationAndItsCommands) {
    CPipeCl cl;
    DWORD id = 77;
    ASSERT_EQ(ERROR_CONNECTION_REFUSED, cl.Initialize(0, u"KIVOViewer", &id, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, id);
    EXPECT_EQ(0u, server.GetClientCount());
    const PIPEDATA_SWFUNC sw{PIPECMD_SWITCH_FUNCTION, 1};
    DWORD ack = 99;
    EXPECT_NE(0u, cl.Send(&sw, sizeof(sw), &ack, nullptr));
    EXPECT_EQ(0u, srec.Count(PIPEEVENT_RECEIVED));
}

// ---- Another local user against the clients ----

// Other users' processes (the helper as users 65534 and 65533) reach the machine root's pipe folder.
void OpenToUsers(const TempRoot& root) {
    ASSERT_EQ(0, ::chmod(root.path().c_str(), 0755));
    kivo::platform::MakeDirs(kivo::platform::PipeDir());
    for (const char* sub : {"/run", "/run/kivo"}) ::chmod((root.path() + sub).c_str(), 0755);
    ::chmod(kivo::platform::PipeDir().c_str(), 01777);
}

// With the service stopped, a user listens on its names: a client sends that user nothing and says why.
TEST(CPipeClHostileTest, AClientRefusesPipesOfAnotherAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TempRoot root;
    OpenToUsers(root);
    kivo::testing::Child squatter;
    ASSERT_TRUE(squatter.Start(PipeHelper({"listen", "65534", kivo::platform::ToUtf8(kCtrl), kivo::platform::ToUtf8(kData)})));
    ASSERT_TRUE(squatter.WaitForOutput("listening")) << squatter.Output();
    CPipeCl cl;
    EventRecorder rec;
    DWORD id = 77;
    EXPECT_EQ(ERROR_INVALID_OWNER, cl.Initialize(1, u"KIVOViewer", &id, EventRecorder::Callback, &rec, nullptr));
    EXPECT_EQ(0u, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(std::string::npos, squatter.Output().find("got")) << squatter.Output();
}

// Another user sends a registered client a notice as the server would: it never reaches the owner, while
// the server's own notices still do.
TEST_F(Conversation, ANoticeFromAnotherAccountNeverReachesTheClient) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    OpenToUsers(root);
    CPipeCl cl;
    crec.source = &cl;
    DWORD id = 0;
    ASSERT_EQ(0u, cl.Initialize(1, u"KIVOViewer", &id, EventRecorder::Callback, &crec, nullptr));
    std::string out;
    ASSERT_EQ(0, RunPipeHelper({"forge", kivo::platform::ToUtf8(OwnPipeName()), "65534"}, &out));
    EXPECT_EQ("dropped\n", out);
    const PIPEDATA_COMMAND cmd{PIPECMD_UPDATE_KIVOLEVEL};
    DWORD ack = 99;
    ASSERT_EQ(0u, server.Send(id, &cmd, sizeof cmd, &ack, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return crec.Count(PIPEEVENT_RECEIVED) == 1; }));
    EXPECT_EQ(Bytes({6, 0, 0, 0}), crec.Of(PIPEEVENT_RECEIVED)[0].payload);
}

// A user makes the receive pipe a client of another user would take (named after its process id): the
// client takes a name nobody can guess instead.
TEST_F(Conversation, AClientWhosePipeNameIsTakenTakesAnother) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    OpenToUsers(root);
    kivo::testing::Child client;
    kivo::testing::RunOptions opt;
    opt.keepInput = true;
    ASSERT_TRUE(client.Start(PipeHelper({"client", "KIVOViewer", "65533", "wait"}), opt));
    const std::string pidLine = client.ReadLine();
    ASSERT_EQ(0u, pidLine.rfind("pid ", 0)) << pidLine;
    WCHAR name[PIPE_NAME_MAX];
    CPipeCl::MakeOwnPipeName(u"KIVOViewer", DWORD(std::stoul(pidLine.substr(4))), name, PIPE_NAME_MAX);
    kivo::testing::Child squatter;
    ASSERT_TRUE(squatter.Start(PipeHelper({"listen", "65534", kivo::platform::ToUtf8(name)})));
    ASSERT_TRUE(squatter.WaitForOutput("listening")) << squatter.Output();
    ASSERT_TRUE(client.Send("go\n"));
    EXPECT_EQ("id 1\n", client.ReadLine());
    EXPECT_EQ(1u, server.GetClientCount());
}

// One user cannot take every registration: beyond its share it is refused, and the client says so with an
// error instead of holding id 0; other users still register.
TEST_F(Conversation, AUserBeyondItsShareIsRefusedWithAnError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    OpenToUsers(root);
    kivo::testing::Child fill;
    ASSERT_TRUE(fill.Start(PipeHelper({"fill", "KIVOViewer", "12", "65534"})));
    ASSERT_TRUE(fill.WaitForOutput("ids ", 30000)) << fill.Output();
    ASSERT_TRUE(fill.WaitForOutput("\n")) << fill.Output();
    EXPECT_NE(std::string::npos, fill.Output().find("ids 1 2 3 4 5 6 7 8 0 0 0 0\n")) << fill.Output();
    std::string out;
    EXPECT_EQ(5, RunPipeHelper({"client", "KIVOViewer", "65534"}, &out));
    EXPECT_EQ("error " + std::to_string(ERROR_CONNECTION_REFUSED) + "\n", out);
    EXPECT_EQ(0, RunPipeHelper({"client", "KIVOViewer", "65533"}, &out));
    EXPECT_EQ("id 9\n", out);
    CPipeCl cl;
    DWORD id = 0;
    EXPECT_EQ(0u, cl.Initialize(1, u"KIVOViewer", &id, EventRecorder::Callback, &crec, nullptr));
    EXPECT_EQ(10u, id);
}

// A client in Python that uses nothing but sockets and the byte layouts of the catalogue.
TEST_F(Conversation, ClientInAnotherLanguageSpeaksTheWireFormats) {
    kivo::testing::Child client;
    ASSERT_TRUE(client.Start({"/usr/bin/env", "python3", KIVO_PIPE_CLIENT_PY, "KIVOViewer"}));
    std::string line = client.ReadLine(kSlowStartMs);
    ASSERT_EQ("registered 1\n", line);
    ASSERT_TRUE(WaitUntil([&] { return srec.Count(PIPEEVENT_CONNECTED) == 1; }));

    PIPEDATA_SYSINFO info{};
    info.dwCommand = PIPECMD_NOTIFY_SYSINFO;
    info.byKIVOLevel = 4;
    std::u16string plan = u"KIVO \u7701\u96fb";   // non-ASCII survives the trip
    std::copy(plan.begin(), plan.end(), info.szPowerPlan);
    info.dbWatt = 24.0;
    info.byBatteryStatus = 3;
    info.byBatteryLifePercent = 255;
    DWORD ack = 99;
    ASSERT_EQ(0u, server.Send(1, &info, sizeof(info), &ack, nullptr));
    EXPECT_EQ(0u, ack);
    EXPECT_EQ("sysinfo 1 4 KIVO \xe7\x9c\x81\xe9\x9b\xbb 24.0 3 255\n", client.ReadLine(kSlowStartMs));

    // The client then switches logging off and unregisters.
    EXPECT_EQ("ack 0\n", client.ReadLine(kSlowStartMs));
    EXPECT_EQ("closed 0\n", client.ReadLine(kSlowStartMs));
    EXPECT_EQ(0, client.Wait());
    ASSERT_TRUE(WaitUntil([&] { return srec.Count(PIPEEVENT_RECEIVED) == 1; }));
    auto got = srec.Of(PIPEEVENT_RECEIVED);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(1u, got[0].ev.dwClientId);
    EXPECT_EQ(Frame(PIPECMD_SWITCH_FUNCTION, 0), got[0].payload);
    EXPECT_TRUE(WaitUntil([&] { return srec.Count(PIPEEVENT_DISCONNECTED) == 1; }));   // after the answer
    EXPECT_EQ(0u, server.GetClientCount());
}

}  // namespace
