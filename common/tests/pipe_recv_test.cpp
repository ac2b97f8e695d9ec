// CPipe endpoints and the data-message frame of CPipeRecv.
#include <atomic>

#include "pipe_test_util.h"

using namespace kivo::test;

namespace {

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\datapipe_KIVOViewer";

// A do-nothing callback for receivers, which must have one.
DWORD NoOp(LPVOID) { return 0; }

// The type must be PIPE_TYPE_RECEIVE or PIPE_TYPE_SEND, so 3 and 0 fail. A receiver needs a name
// and a callback, while a sender may pass a null callback. A 258-character name is refused. '/' or
// ".." after the prefix is ERROR_INVALID_NAME. An 80-character name (9 prefix + 71) is accepted.
TEST(CPipeTest, InitializeRefusesBadArgumentsAndASecondCall) {
    TempRoot root;
    int ctx = 0;
    const std::u16string tooLong = u"\\\\.\\pipe\\" + std::u16string(249, u'x');   // 258 characters
    const std::u16string longest = u"\\\\.\\pipe\\" + std::u16string(71, u'x');
    struct Case {
        DWORD type;
        const char16_t* name;
        LPPIPEFUNC func;
        DWORD expected;
    } cases[] = {
        {3, kPipe, NoOp, ERROR_INVALID_PARAMETER},
        {0, kPipe, NoOp, ERROR_INVALID_PARAMETER},
        {PIPE_TYPE_RECEIVE, nullptr, NoOp, ERROR_INVALID_PARAMETER},
        {PIPE_TYPE_RECEIVE, kPipe, nullptr, ERROR_INVALID_PARAMETER},
        {PIPE_TYPE_SEND, tooLong.c_str(), nullptr, ERROR_INVALID_PARAMETER},
        {PIPE_TYPE_SEND, u"\\\\.\\pipe\\a/b", nullptr, ERROR_INVALID_NAME},
        {PIPE_TYPE_SEND, u"\\\\.\\pipe\\..", nullptr, ERROR_INVALID_NAME},
        {PIPE_TYPE_SEND, longest.c_str(), nullptr, 0},
    };
    for (const Case& c : cases) {
        CPipe p;
        EXPECT_EQ(c.expected, p.Initialize(c.type, c.name, c.func, &ctx)) << "type " << c.type;
        // IsInitialized is true exactly when Initialize returned 0.
        EXPECT_EQ(c.expected == 0, p.IsInitialized());
    }
    CPipe recv;
    ASSERT_EQ(0u, recv.Initialize(PIPE_TYPE_RECEIVE, kPipe, NoOp, &ctx));
    // A second Initialize on an endpoint already set up returns ERROR_PIPE_BUSY, whichever type it
    // asks for.
    EXPECT_EQ(ERROR_PIPE_BUSY, recv.Initialize(PIPE_TYPE_RECEIVE, kPipe, NoOp, &ctx));
    EXPECT_EQ(ERROR_PIPE_BUSY, recv.Initialize(PIPE_TYPE_SEND, kPipe, nullptr, nullptr));
    CPipe other;   // a second receiver for a pipe that is served
    // While one receiver serves the name, another receiver gets ERROR_INVALID_HANDLE and stays
    // uninitialized.
    EXPECT_EQ(ERROR_INVALID_HANDLE, other.Initialize(PIPE_TYPE_RECEIVE, kPipe, NoOp, &ctx));
    EXPECT_FALSE(other.IsInitialized());
}

TEST(CPipeTest, EndpointLocksAreNamedAfterThePipeAndDirection) {
    TempRoot root;
    int ctx = 0;
    CPipe recv, send;
    ASSERT_EQ(0u, recv.Initialize(PIPE_TYPE_RECEIVE, kPipe, NoOp, &ctx));
    ASSERT_EQ(0u, send.Initialize(PIPE_TYPE_SEND, kPipe, nullptr, nullptr));
    // The lock name is the pipe name mangled like CMutexLock's: "\\.\pipe\" becomes "$$$$pipe$".
    // "sv" is added for the receiving side and "cl" for the sending side.
    EXPECT_EQ(std::u16string(u"Global\\$$$$pipe$datapipe_KIVOViewersv"), recv.GetLockName());
    EXPECT_EQ(std::u16string(u"Global\\$$$$pipe$datapipe_KIVOViewercl"), send.GetLockName());
}

TEST(CPipeTest, SendChecksItsStateAndArguments) {
    TempRoot root;
    CPipe p;
    DWORD ack = 77;
    // Before Initialize, both Send and SendRequest return ERROR_NOT_READY.
    EXPECT_EQ(ERROR_NOT_READY, p.Send("x", 1, &ack, nullptr));
    EXPECT_EQ(ERROR_NOT_READY, p.SendRequest(PIPEREQUEST_CLOSE, nullptr, 1, &ack, nullptr));
    ASSERT_EQ(0u, p.Initialize(PIPE_TYPE_SEND, kPipe, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, p.Send(nullptr, 1, &ack, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, p.Send("x", 1, nullptr, nullptr));
    // Rejected calls leave *ack untouched.
    EXPECT_EQ(77u, ack);
    char buf[4];
    DWORD got = 0;
    EXPECT_EQ(ERROR_INVALID_HANDLE, p.Receive(buf, 4, &got, nullptr));   // a sender has no pipe
    EXPECT_EQ(ERROR_INVALID_HANDLE, p.SendAck(0, nullptr));
}

TEST(CPipeTest, SendingToAPipeNobodyServesFailsAtOnce) {
    TempRoot root;
    CPipe p;
    ASSERT_EQ(0u, p.Initialize(PIPE_TYPE_SEND, kPipe, nullptr, nullptr));
    DWORD ack = 77;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, p.Send("abcd", 4, &ack, nullptr));
    // No busy retries (those would take seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    // The sender reports ERROR_FILE_NOT_FOUND and writes no acknowledgement.
    EXPECT_EQ(77u, ack);
}

class CPipeRecvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // source is set before Initialize, so events arriving from the first message on can be
        // tied to this receiver.
        rec.source = &recv;
        ASSERT_EQ(0u, recv.Initialize(kPipe, EventRecorder::Callback, &rec));
        ASSERT_EQ(0u, sender.Initialize(PIPE_TYPE_SEND, kPipe, nullptr, nullptr));
    }
    void TearDown() override {
        // The sender is finalized before the receiver it sends to.
        sender.Finalize(nullptr);
        recv.Finalize(nullptr);
    }
    // Sends a whole frame through a sending endpoint: the result, and the acknowledgement in *ack.
    DWORD SendFrame(const Bytes& frame, DWORD* ack) { return sender.Send(frame.data(), DWORD(frame.size()), ack, nullptr); }

    TempRoot root;
    EventRecorder rec;
    CPipeRecv recv;
    CPipe sender;
};

TEST_F(CPipeRecvTest, AcceptedMessageIsAcknowledgedThenDelivered) {
    DWORD ack = 99;
    // A frame is the client id (5), the announced size (8) and then the payload. The
    // acknowledgement 0 comes back to Send before delivery, so RECEIVED is waited for.
    ASSERT_EQ(0u, SendFrame(Frame(5, 8, Frame(0x01020304, 0x05060708)), &ack));
    EXPECT_EQ(0u, ack);
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_RECEIVED) == 1; }));
    auto v = rec.Of(PIPEEVENT_VALIDATE);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(5u, v[0].ev.dwClientId);
    EXPECT_EQ(8u, v[0].ev.dwDataSize);
    auto r = rec.Of(PIPEEVENT_RECEIVED)[0];
    EXPECT_EQ(5u, r.ev.dwClientId);
    EXPECT_EQ(8u, r.ev.dwDataSize);
    EXPECT_EQ(0u, r.ev.dwRetCode);
    // The recorder copied all 8 bytes from within the callback.
    EXPECT_EQ(8u, r.copied);
    EXPECT_EQ(Frame(0x01020304, 0x05060708), r.payload);
}

// A zero-size message raises only VALIDATE. Whatever answer that callback sets is what the sender
// gets: 0 first, then 4.
TEST_F(CPipeRecvTest, EmptyMessageGetsOnlyTheValidateEvent) {
    DWORD ack = 99;
    ASSERT_EQ(0u, SendFrame(Frame(5, 0), &ack));
    EXPECT_EQ(0u, ack);
    rec.validateAck = 4;
    ASSERT_EQ(0u, SendFrame(Frame(6, 0), &ack));
    EXPECT_EQ(4u, ack);
    EXPECT_EQ(2u, rec.Count(PIPEEVENT_VALIDATE));
    EXPECT_EQ(0u, rec.Count(PIPEEVENT_RECEIVED));
}

// A refused sender's whole 300-byte payload is still read and answered with PIPEACK_REFUSED, but
// RECEIVED never fires.
TEST_F(CPipeRecvTest, RefusedSenderIsReadFullyAndAnsweredButNotDelivered) {
    rec.validateAck = PIPEACK_REFUSED;
    DWORD ack = 99;
    ASSERT_EQ(0u, SendFrame(Frame(7, 300, Bytes(300, 0xAB)), &ack));
    EXPECT_EQ(PIPEACK_REFUSED, ack);
    // A callback that leaves the preset answer alone refuses too.
    rec.answerValidate = false;
    ASSERT_EQ(0u, SendFrame(Frame(7, 4, Bytes(4, 1)), &ack));
    EXPECT_EQ(PIPEACK_REFUSED, ack);
    EXPECT_EQ(2u, rec.Count(PIPEEVENT_VALIDATE));
    EXPECT_EQ(0u, rec.Count(PIPEEVENT_RECEIVED));
}

// A size with the top bit set, a size above PIPE_MAX_DATA_SIZE, or a payload shorter than
// announced is never delivered or answered. Each of the four frames still raises VALIDATE once.
TEST_F(CPipeRecvTest, OversizedOrTruncatedFramesAreDroppedWithoutAnswer) {
    struct Case {
        DWORD announced;
        size_t sent;
        bool mayCutWrite;   // the receiver may drop the sender while it is still writing
    } cases[] = {
        {0x80000000u, 0, false},      // the top bit: a negative size
        {0xFFFFFFFFu, 16, false},
        {PIPE_MAX_DATA_SIZE + 1, PIPE_MAX_DATA_SIZE + 1, true},   // more than any message needs: not even read
        {100, 40, false},             // the message ends before its announced size
    };
    for (const Case& c : cases) {
        DWORD ack = 99;
        const DWORD r = SendFrame(Frame(1, c.announced, Bytes(c.sent, 0x5A)), &ack);
        if (c.mayCutWrite && ack == 2) {
            EXPECT_EQ(ERROR_NO_DATA, r) << "dropped while writing";
        } else {
            EXPECT_EQ(ERROR_BROKEN_PIPE, r) << c.announced;
            EXPECT_EQ(3u, ack) << "the sender got as far as waiting for the answer, which never came";
        }
    }
    EXPECT_EQ(4u, rec.Count(PIPEEVENT_VALIDATE));
    EXPECT_EQ(0u, rec.Count(PIPEEVENT_RECEIVED));
    // The endpoint goes on serving.
    DWORD ack = 99;
    // Exactly PIPE_MAX_DATA_SIZE is accepted, and the endpoint keeps serving after the drops.
    EXPECT_EQ(0u, SendFrame(Frame(1, PIPE_MAX_DATA_SIZE, Bytes(PIPE_MAX_DATA_SIZE, 0x11)), &ack));
    EXPECT_EQ(0u, ack);
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_RECEIVED) == 1; }));
    EXPECT_EQ(Bytes(PIPE_MAX_DATA_SIZE, 0x11), rec.Of(PIPEEVENT_RECEIVED)[0].payload);
}

TEST_F(CPipeRecvTest, ShortHeaderOrNothingAtAllIsDropped) {
    // 0, 3 and 7 bytes are all shorter than the 8-byte header. The write succeeds, but no answer
    // comes back and VALIDATE never fires.
    for (size_t n : {0u, 3u, 7u}) {
        RawResult r = RawExchange(kPipe, Bytes(n, 1));
        EXPECT_EQ(0u, r.err);
        EXPECT_EQ(0u, r.ackBytes) << n;
    }
    EXPECT_EQ(0u, rec.Count(PIPEEVENT_VALIDATE));
}

TEST_F(CPipeRecvTest, GetReceivedDataCopiesOnlyOnTheDeliveringThreadAndAtMostTheBuffer) {
    std::atomic<DWORD> otherThread{99};
    std::atomic<DWORD> nullBuffer{99};
    // fetchLen limits the recorder's own copy to 4 of the 8 bytes.
    rec.fetchLen = 4;
    rec.hook = [&](PIPE_EVENT* ev) {
        if (ev->dwEvent != PIPEEVENT_RECEIVED) return;
        // A null buffer copies nothing and returns 0.
        nullBuffer = recv.GetReceivedData(nullptr, 8);
        std::thread t([&] {
            char b[8];
            // A thread other than the one delivering the event gets 0.
            otherThread = recv.GetReceivedData(b, 8);
        });
        t.join();
    };
    DWORD ack = 99;
    // The payload is little-endian, so 0x44332211 gives 11 22 33 44 as its first four bytes.
    ASSERT_EQ(0u, SendFrame(Frame(2, 8, Frame(0x44332211, 0x88776655)), &ack));
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_RECEIVED) == 1; }));
    auto r = rec.Of(PIPEEVENT_RECEIVED)[0];
    EXPECT_EQ(4u, r.copied);
    EXPECT_EQ(Bytes({0x11, 0x22, 0x33, 0x44}), r.payload);
    EXPECT_EQ(0u, otherThread.load());
    EXPECT_EQ(0u, nullBuffer.load());
    char b[8];
    EXPECT_EQ(0u, recv.GetReceivedData(b, 8));   // nothing held outside a delivery
}

TEST_F(CPipeRecvTest, TwoProcessesSendingAtOnceAreServedOneAfterTheOther) {
    const int kEach = 25;
    kivo::testing::Child p1, p2;
    // Each helper sends 25 messages of 8 bytes: its tag followed by a running index.
    ASSERT_TRUE(p1.Start(PipeHelper({"send", "\\\\.\\pipe\\datapipe_KIVOViewer", "25", "1", "0xA1"})));
    ASSERT_TRUE(p2.Start(PipeHelper({"send", "\\\\.\\pipe\\datapipe_KIVOViewer", "25", "1", "0xB2"})));
    EXPECT_EQ("sent 25\n", p1.ReadLine(60000));
    EXPECT_EQ("sent 25\n", p2.ReadLine(60000));
    EXPECT_EQ(0, p1.Wait());
    EXPECT_EQ(0, p2.Wait());

    ASSERT_TRUE(WaitUntil([&] { return rec.Count(PIPEEVENT_RECEIVED) == 2 * kEach; }));
    // next holds the index each tag expects next: slot 0 for 0xA1 and slot 1 for 0xB2.
    std::vector<int> next(2, 0);
    for (auto& e : rec.Of(PIPEEVENT_RECEIVED)) {
        ASSERT_EQ(8u, e.payload.size());
        uint32_t tag, index;
        std::memcpy(&tag, e.payload.data(), 4);
        std::memcpy(&index, e.payload.data() + 4, 4);
        ASSERT_TRUE(tag == 0xA1 || tag == 0xB2) << tag;
        int& expected = next[tag == 0xA1 ? 0 : 1];
        EXPECT_EQ(uint32_t(expected), index);   // each sender's messages whole and in its order
        ++expected;
    }
    EXPECT_EQ(kEach, next[0]);
    EXPECT_EQ(kEach, next[1]);
}

// A raw connection writes half of the 8-byte header and stalls. Finalize must still return
// quickly, remove the pipe's file, and leave later Sends with ERROR_FILE_NOT_FOUND.
TEST_F(CPipeRecvTest, FinalizeInterruptsAStalledSender) {
    kivo::platform::PipeConnection c;
    ASSERT_EQ(0u, c.Connect(kPipe, 0));
    ASSERT_EQ(0u, c.Write("\x01\x00\x00\x00", 4, nullptr, 1000));   // half a header, and then nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    recv.Finalize(nullptr);
    // Well before the receiver's own 5 s read limit or the thread's 5 s stop limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    // The receiving pipe exists as a file named after it in PipeDir.
    EXPECT_FALSE(FileExists(kivo::platform::PipeDir() + "/datapipe_KIVOViewer"));
    DWORD ack = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, sender.Send("abcdefgh", 8, &ack, nullptr));
}

}  // namespace
