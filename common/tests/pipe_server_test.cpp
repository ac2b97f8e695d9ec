// CPipeSv: registration on the control pipe, client sessions, commands from clients, sends to clients.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "kivo/PipeSv.h"
#include "pipe_test_util.h"

using namespace kivo::test;

namespace {

// Other users' processes (the helper as user 65534) reach the machine root's pipe folder.
void OpenToUsers(const TempRoot& root) {
    ASSERT_EQ(0, ::chmod(root.path().c_str(), 0755));
    kivo::platform::MakeDirs(kivo::platform::RuntimeDir());
    for (const char* sub : {"/run", "/run/kivo"}) ::chmod((root.path() + sub).c_str(), 0755);
}

constexpr char kUser[] = "65534";   // the hostile user of the tests below

constexpr char16_t kCtrl[] = u"\\\\.\\pipe\\ctrlpipe_Test";
constexpr char16_t kData[] = u"\\\\.\\pipe\\datapipe_Test";

// A registered client's receive pipe, served in this process: records what the server sends.
struct FakeClient {
    explicit FakeClient(const std::u16string& pipeName) : name(pipeName) {
        rec.source = &recv;
        rec.validateAck = 0;
        start = recv.Initialize(name.c_str(), EventRecorder::Callback, &rec);
    }
    std::u16string name;
    EventRecorder rec;
    CPipeRecv recv;
    DWORD start;
};

Bytes ConnectRequest(const std::u16string& name) {
    Bytes data;
    AppendName(data, name);
    return Frame(PIPEREQUEST_CONNECT, DWORD(data.size()), data);
}

Bytes CloseRequest(DWORD id) {
    Bytes data;
    Append(data, id);
    return Frame(PIPEREQUEST_CLOSE, 4, data);
}

class CPipeSvTest : public ::testing::Test {
protected:
    void SetUp() override {
        rec.source = &server;
        ASSERT_EQ(0u, server.Initialize(u"Test", EventRecorder::Callback, &rec));
    }

    // Registers a pipe by a raw request; the acknowledgement (the id, 0 refused).
    DWORD Register(const std::u16string& name) {
        RawResult r = RawExchange(kCtrl, ConnectRequest(name));
        EXPECT_EQ(0u, r.err);
        EXPECT_EQ(4u, r.ackBytes);
        return r.ack;
    }
    DWORD Unregister(DWORD id) {
        RawResult r = RawExchange(kCtrl, CloseRequest(id));
        EXPECT_EQ(4u, r.ackBytes);
        return r.ack;
    }
    std::unique_ptr<FakeClient> NewClient(const std::string& leaf) {
        auto c = std::make_unique<FakeClient>(u"\\\\.\\pipe\\" + kivo::platform::ToUtf16(leaf));
        EXPECT_EQ(0u, c->start);
        return c;
    }
    std::vector<DWORD> Ids(DWORD event) {
        std::vector<DWORD> ids;
        for (auto& e : rec.Of(event)) ids.push_back(e.ev.dwClientId);
        return ids;
    }

    TempRoot root;
    EventRecorder rec;
    CPipeSv server;
};

TEST_F(CPipeSvTest, InitializeNeedsEveryArgument) {
    CPipeSv other;
    int ctx = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, other.Initialize(nullptr, EventRecorder::Callback, &ctx));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, other.Initialize(u"X", nullptr, &ctx));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, other.Initialize(u"X", EventRecorder::Callback, nullptr));
    // The pipes of "Test" are served already.
    EXPECT_NE(0u, other.Initialize(u"Test", EventRecorder::Callback, &ctx));
    // A second call leaves the running server alone.
    EXPECT_EQ(ERROR_PIPE_BUSY, server.Initialize(u"Test", EventRecorder::Callback, &ctx));
    auto a = NewClient("a");
    EXPECT_EQ(1u, Register(a->name));
    EXPECT_TRUE(FileExists(kivo::platform::PipeDir() + "/ctrlpipe_Test"));
    EXPECT_TRUE(FileExists(kivo::platform::PipeDir() + "/datapipe_Test"));
}

TEST_F(CPipeSvTest, ClientIdsAreTheLowestFreeOnes) {
    auto a = NewClient("a"), b = NewClient("b"), c = NewClient("c");
    EXPECT_EQ(1u, Register(a->name));
    EXPECT_EQ(2u, Register(b->name));
    EXPECT_EQ(2u, server.GetClientCount());
    EXPECT_EQ(PIPEACK_CTRL_CLOSED, Unregister(1));
    EXPECT_EQ(1u, Register(c->name));
    EXPECT_EQ(2u, server.GetClientCount());
    // The notice follows the acknowledgement.
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_CONNECTED) == 3; }));
    EXPECT_EQ((std::vector<DWORD>{1, 2, 1}), Ids(PIPEEVENT_CONNECTED));
    EXPECT_EQ((std::vector<DWORD>{1}), Ids(PIPEEVENT_DISCONNECTED));
}

TEST_F(CPipeSvTest, MalformedControlRequestsChangeNothing) {
    auto a = NewClient("a");
    ASSERT_EQ(1u, Register(a->name));
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_CONNECTED) == 1; }));
    rec.Clear();
    Bytes id1;
    Append(id1, DWORD(1));
    struct Case {
        const char* what;
        Bytes message;
        DWORD ack;
    } cases[] = {
        {"connect, size 0", Frame(PIPEREQUEST_CONNECT, 0), 0},
        {"connect, size 1", Frame(PIPEREQUEST_CONNECT, 1, Bytes{0x41}), 0},
        {"close of an unknown id", CloseRequest(9), PIPEACK_CTRL_UNKNOWN_ID},
        {"close of id 0", CloseRequest(0), PIPEACK_CTRL_UNKNOWN_ID},
        {"close with size 8", Frame(PIPEREQUEST_CLOSE, 8, Frame(1, 0)), PIPEACK_CTRL_BAD_REQUEST},
        {"close with size 4 but 8 bytes of data", Frame(PIPEREQUEST_CLOSE, 4, Frame(1, 0)), PIPEACK_CTRL_BAD_REQUEST},
        {"close with size 4 but 2 bytes of data", Frame(PIPEREQUEST_CLOSE, 4, Bytes{1, 0}), PIPEACK_CTRL_BAD_REQUEST},
        {"six bytes", Bytes{2, 0, 0, 0, 4, 0}, PIPEACK_CTRL_BAD_REQUEST},
        {"request 1", Frame(1, 4, id1), PIPEACK_CTRL_BAD_REQUEST},
        {"request 3", Frame(3, 0), PIPEACK_CTRL_BAD_REQUEST},
    };
    for (const Case& c : cases) {
        RawResult r = RawExchange(kCtrl, c.message);
        EXPECT_EQ(4u, r.ackBytes) << c.what;
        EXPECT_EQ(c.ack, r.ack) << c.what;
    }
    EXPECT_EQ(1u, server.GetClientCount());
    EXPECT_EQ(0u, rec.entries.size());
}

TEST_F(CPipeSvTest, RegisteredNamesNeverLeaveThePipeFolder) {
    // Things inside the folder that are no pipe of the registrant's.
    std::ofstream(kivo::platform::PipeDir() + "/plain") << "x";
    ASSERT_EQ(0, ::symlink((kivo::platform::PipeDir() + "/datapipe_Test").c_str(),
                           (kivo::platform::PipeDir() + "/link").c_str()));
    const std::u16string refused[] = {
        u"\\\\.\\pipe\\..\\..\\..\\tmp\\x",
        u"\\\\.\\pipe\\../../x",
        u"\\\\.\\pipe\\..",
        u"\\\\.\\pipe\\",
        u"\\\\.\\pipe\\a/b",
        u"/tmp/x",
        u"relative",
        u"\\\\.\\pipe\\missing",   // nobody made this pipe
        u"\\\\.\\pipe\\plain",     // not a socket
        u"\\\\.\\pipe\\link",      // a link, not the registrant's own socket
        u"\\\\.\\pipe\\" + std::u16string(300, u'x'),
    };
    for (const auto& name : refused) EXPECT_EQ(0u, Register(name)) << kivo::platform::ToUtf8(name);
    // A name with no NUL inside the bytes that came ends with them.
    Bytes unterminated;
    AppendName(unterminated, u"\\\\.\\pipe\\..", false);
    RawResult r = RawExchange(kCtrl, Frame(PIPEREQUEST_CONNECT, 200, unterminated));
    EXPECT_EQ(0u, r.ack);
    EXPECT_EQ(0u, server.GetClientCount());
    EXPECT_EQ(0u, rec.Count(PIPEEVENT_CONNECTED));
}

TEST_F(CPipeSvTest, CommandsFromUnknownClientsAreRefused) {
    auto a = NewClient("a");
    ASSERT_EQ(1u, Register(a->name));
    RawResult r = RawExchange(kData, Frame(7, 8, Frame(PIPECMD_SWITCH_FUNCTION, 1)));
    EXPECT_EQ(PIPEACK_REFUSED, r.ack);
    r = RawExchange(kData, Frame(0, 4, Bytes{6, 0, 0, 0}));
    EXPECT_EQ(PIPEACK_REFUSED, r.ack);   // 0 is the server's own id, never a client's
    EXPECT_EQ(0u, rec.Count(PIPEEVENT_RECEIVED));

    r = RawExchange(kData, Frame(1, 8, Frame(PIPECMD_SWITCH_FUNCTION, 1)));
    EXPECT_EQ(PIPEACK_ACCEPTED, r.ack);
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_RECEIVED) == 1; }));
    auto e = rec.Of(PIPEEVENT_RECEIVED)[0];
    EXPECT_EQ(1u, e.ev.dwClientId);
    EXPECT_EQ(8u, e.ev.dwDataSize);
    EXPECT_EQ(Frame(PIPECMD_SWITCH_FUNCTION, 1), e.payload);
}

TEST_F(CPipeSvTest, BroadcastDropsAClientThatHasExitedAndServesTheOthers) {
    auto first = NewClient("first");
    ASSERT_EQ(1u, Register(first->name));
    // The second client is a process that registers and dies without unregistering.
    std::string out;
    ASSERT_EQ(0, RunPipeHelper({"client", "Test", "-"}, &out));
    ASSERT_EQ("id 2\n", out);
    auto third = NewClient("third");
    ASSERT_EQ(3u, Register(third->name));
    ASSERT_EQ(3u, server.GetClientCount());
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_CONNECTED) == 3; }));
    rec.Clear();

    // A callback that looks at the count while the disconnect notice is delivered must not block.
    std::atomic<DWORD> countSeen{99};
    rec.hook = [&](PIPE_EVENT* ev) {
        if (ev->dwEvent == PIPEEVENT_DISCONNECTED) countSeen = server.GetClientCount();
    };
    const Bytes payload{4, 0, 0, 0};   // PIPECMD_UPDATE_EXTDSPINFO
    DWORD ack = 99;
    EXPECT_EQ(2u, server.SendAll(payload.data(), DWORD(payload.size()), &ack, nullptr));
    EXPECT_EQ(0u, ack);
    EXPECT_EQ((std::vector<DWORD>{2}), Ids(PIPEEVENT_DISCONNECTED));
    EXPECT_EQ(2u, countSeen.load());
    EXPECT_EQ(2u, server.GetClientCount());
    for (FakeClient* c : {first.get(), third.get()}) {
        ASSERT_TRUE(WaitUntil([&] { return c->rec.Count(PIPEEVENT_RECEIVED) == 1; }));
        auto e = c->rec.Of(PIPEEVENT_RECEIVED)[0];
        EXPECT_EQ(0u, e.ev.dwClientId);   // from the server
        EXPECT_EQ(payload, e.payload);
    }
    // The survivors keep their sessions; the next broadcast is clean.
    EXPECT_EQ(0u, server.Send(PIPE_CLIENT_ALL, payload.data(), DWORD(payload.size()), &ack, nullptr));
    EXPECT_TRUE(WaitUntil([&] { return third->rec.Count(PIPEEVENT_RECEIVED) == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return first->rec.Count(PIPEEVENT_RECEIVED) == 2; }));
}

TEST_F(CPipeSvTest, SendToOneClient) {
    auto a = NewClient("a"), b = NewClient("b");
    ASSERT_EQ(1u, Register(a->name));
    ASSERT_EQ(2u, Register(b->name));
    PIPEDATA_SWFUNC sw{PIPECMD_SWITCH_FUNCTION, 1};
    DWORD ack = 99;
    EXPECT_EQ(0u, server.Send(2, &sw, sizeof(sw), &ack, nullptr));
    EXPECT_EQ(0u, ack);
    ASSERT_TRUE(WaitUntil([&] { return b->rec.Count(PIPEEVENT_RECEIVED) == 1; }));
    EXPECT_EQ(0u, a->rec.Count(PIPEEVENT_RECEIVED));
    EXPECT_EQ(ERROR_INVALID_HANDLE, server.Send(5, &sw, sizeof(sw), &ack, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, server.Send(1, nullptr, 4, &ack, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, server.Send(1, &sw, sizeof(sw), nullptr, nullptr));

    // A client whose pipe went away is dropped on the next send to it.
    b->recv.Finalize(nullptr);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, server.Send(2, &sw, sizeof(sw), &ack, nullptr));
    EXPECT_EQ((std::vector<DWORD>{2}), Ids(PIPEEVENT_DISCONNECTED));
    EXPECT_EQ(1u, server.GetClientCount());
    // A client that answers "refused" keeps its session.
    a->rec.validateAck = PIPEACK_REFUSED;
    EXPECT_EQ(0u, server.Send(1, &sw, sizeof(sw), &ack, nullptr));
    EXPECT_EQ(PIPEACK_REFUSED, ack);
    EXPECT_EQ(1u, server.GetClientCount());
}

TEST_F(CPipeSvTest, APipeSwappedForALinkAfterRegistrationIsNotFollowed) {
    auto victim = NewClient("victim");
    auto a = NewClient("a");
    ASSERT_EQ(1u, Register(a->name));
    a->recv.Finalize(nullptr);
    ASSERT_EQ(0, ::symlink((kivo::platform::PipeDir() + "/victim").c_str(), (kivo::platform::PipeDir() + "/a").c_str()));
    const Bytes payload{6, 0, 0, 0};
    DWORD ack = 99;
    EXPECT_EQ(2u, server.Send(1, payload.data(), DWORD(payload.size()), &ack, nullptr));
    EXPECT_EQ(0u, server.GetClientCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, victim->rec.entries.size());
}

TEST_F(CPipeSvTest, TheHundredAndFirstRegistrationIsRefused) {
    std::vector<std::unique_ptr<kivo::platform::PipeListener>> pipes;
    for (int i = 1; i <= 101; ++i) {
        auto l = std::make_unique<kivo::platform::PipeListener>();
        const std::u16string name = u"\\\\.\\pipe\\c" + kivo::platform::ToUtf16(std::to_string(i));
        ASSERT_EQ(0u, l->Create(name));
        EXPECT_EQ(i <= 100 ? DWORD(i) : 0u, Register(name)) << i;
        pipes.push_back(std::move(l));
    }
    EXPECT_EQ(100u, server.GetClientCount());
    EXPECT_EQ(PIPEACK_CTRL_CLOSED, Unregister(57));
    EXPECT_EQ(57u, Register(u"\\\\.\\pipe\\c101"));
}

TEST_F(CPipeSvTest, FinalizeClosesEverySessionAndBothPipes) {
    auto a = NewClient("a");
    ASSERT_EQ(1u, Register(a->name));
    server.Finalize(nullptr);
    EXPECT_EQ(0u, server.GetClientCount());
    EXPECT_FALSE(FileExists(kivo::platform::PipeDir() + "/ctrlpipe_Test"));
    EXPECT_FALSE(FileExists(kivo::platform::PipeDir() + "/datapipe_Test"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RawExchange(kCtrl, ConnectRequest(a->name)).err);
}

// Only root can show a second user; the machine root is opened so that user can reach it.
TEST_F(CPipeSvTest, AUserRegistersOnlyPipesOfItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    OpenToUsers(root);

    std::string out;
    // The user's own pipe: registered.
    ASSERT_EQ(0, RunPipeHelper({"client", "Test", "65534"}, &out)) << out;
    EXPECT_EQ("id 1\n", out);
    // Root's pipes (here the server's own data pipe): refused.
    ASSERT_EQ(0, RunPipeHelper({"request", "\\\\.\\pipe\\ctrlpipe_Test", "\\\\.\\pipe\\datapipe_Test",
                                                 "65534"}, &out))
        << out;
    EXPECT_EQ("ack 0\n", out);
    EXPECT_EQ(1u, server.GetClientCount());
    // Root may register any pipe.
    ASSERT_EQ(0, RunPipeHelper({"request", "\\\\.\\pipe\\ctrlpipe_Test", "\\\\.\\pipe\\datapipe_Test", "-"}, &out));
    EXPECT_EQ("ack 2\n", out);
}

// A user who listens on the server's names while it is stopped does not keep it from starting: the
// names are taken back, and nothing meant for the server reaches that user.
TEST_F(CPipeSvTest, TheServerTakesItsNamesBackFromAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    OpenToUsers(root);
    kivo::testing::Child squatter;
    ASSERT_TRUE(squatter.Start(PipeHelper({"listen", kUser, "\\\\.\\pipe\\ctrlpipe_Other", "\\\\.\\pipe\\datapipe_Other"})));
    ASSERT_TRUE(squatter.WaitForOutput("listening")) << squatter.Output();
    uint32_t owner = 0;
    ASSERT_EQ(0u, kivo::platform::GetPipeOwner(u"\\\\.\\pipe\\ctrlpipe_Other", &owner));
    ASSERT_EQ(65534u, owner);

    EventRecorder otherRec;
    CPipeSv other;
    ASSERT_EQ(0u, other.Initialize(u"Other", EventRecorder::Callback, &otherRec));
    for (const char16_t* name : {u"\\\\.\\pipe\\ctrlpipe_Other", u"\\\\.\\pipe\\datapipe_Other"}) {
        ASSERT_EQ(0u, kivo::platform::GetPipeOwner(name, &owner));
        EXPECT_EQ(0u, owner);
    }
    auto a = NewClient("a");
    RawResult r = RawExchange(u"\\\\.\\pipe\\ctrlpipe_Other", ConnectRequest(a->name));
    EXPECT_EQ(1u, r.ack);
    EXPECT_EQ(std::string::npos, squatter.Output().find("got")) << squatter.Output();
}

// A client that never answers: every delivery to it fails after the short acknowledgement time-out, it is
// dropped after the third, and the other clients get every message meanwhile. It may register again.
TEST_F(CPipeSvTest, AClientThatNeverAnswersIsDroppedAndHoldsUpNoOtherClient) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    OpenToUsers(root);
    auto good = NewClient("good");
    ASSERT_EQ(1u, Register(good->name));
    kivo::testing::Child deaf;
    ASSERT_TRUE(deaf.Start(PipeHelper({"deaf", "Test", kUser})));
    ASSERT_TRUE(deaf.WaitForOutput("id 2\n")) << deaf.Output();

    const Bytes payload{4, 0, 0, 0};
    int rounds = 0;
    std::vector<DWORD> results;
    while (server.GetClientCount() == 2 && rounds < 6) {
        DWORD ack = 99;
        results.push_back(server.SendAll(payload.data(), DWORD(payload.size()), &ack, nullptr));
        ++rounds;
    }
    EXPECT_EQ(3, rounds);   // dropped at its third failure
    EXPECT_EQ((std::vector<DWORD>{ERROR_TIMEOUT, ERROR_TIMEOUT, ERROR_TIMEOUT}), results);
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_DISCONNECTED) == 1; }));
    EXPECT_EQ((std::vector<DWORD>{2}), Ids(PIPEEVENT_DISCONNECTED));
    EXPECT_TRUE(WaitUntil([&] { return good->rec.Count(PIPEEVENT_RECEIVED) == size_t(rounds); }));

    kivo::testing::Child again;
    ASSERT_TRUE(again.Start(PipeHelper({"deaf", "Test", kUser})));
    EXPECT_TRUE(again.WaitForOutput("id 2\n")) << again.Output();
}

// Connections that send nothing hold the control pipe at most their deadline each, and only a few of one
// user's at a time: a registration behind twenty of them is served at once.
TEST_F(CPipeSvTest, IdleControlConnectionsDelayNoRegistration) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    OpenToUsers(root);
    kivo::testing::Child idle;
    ASSERT_TRUE(idle.Start(PipeHelper({"idle", "\\\\.\\pipe\\ctrlpipe_Test", "20", kUser, "20000"})));
    ASSERT_TRUE(idle.WaitForOutput("idle 20")) << idle.Output();
    auto a = NewClient("a");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1u, Register(a->name));
    // Each idle connection ahead used to hold the pipe for the five-second read limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Idle connections of another user on the data pipe delay no registered client's command, and commands
// arriving together are handed over one at a time, each with its own payload.
TEST_F(CPipeSvTest, IdleDataConnectionsDelayNoCommand) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    OpenToUsers(root);
    auto a = NewClient("a");
    ASSERT_EQ(1u, Register(a->name));
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_CONNECTED) == 1; }));
    kivo::testing::Child idle;
    ASSERT_TRUE(idle.Start(PipeHelper({"idle", "\\\\.\\pipe\\datapipe_Test", "20", kUser, "20000"})));
    ASSERT_TRUE(idle.WaitForOutput("idle 20")) << idle.Output();
    std::atomic<int> inside{0}, most{0};
    rec.hook = [&](PIPE_EVENT* ev) {
        if (ev->dwEvent != PIPEEVENT_RECEIVED) return;
        most = std::max(most.load(), ++inside);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (DWORD v = 0; v < 6; ++v)
        senders.emplace_back([v] { RawExchange(kData, Frame(1, 8, Frame(PIPECMD_SWITCH_FUNCTION, v))); });
    for (auto& t : senders) t.join();
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_RECEIVED) == 6; }, 10000));
    // Each idle connection ahead used to hold the pipe for the five-second read limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(1, most.load());
    std::set<DWORD> values;
    for (auto& e : rec.Of(PIPEEVENT_RECEIVED)) {
        ASSERT_EQ(8u, e.copied);
        DWORD v = 0;
        std::memcpy(&v, e.payload.data() + 4, 4);
        values.insert(v);
    }
    EXPECT_EQ((std::set<DWORD>{0, 1, 2, 3, 4, 5}), values);
}

}  // namespace
