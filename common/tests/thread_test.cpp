// Worker thread and the critical-section lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common_test_util.h"
#include "kivo/Thread.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/sync.h"

using kivo::test::TempRoot;

namespace {

// Key whose values configure g_TraceLog for these tests.
constexpr char16_t kKey[] = u"Software\\QEV\\KIVOViewer\\DbgLog";

// Switches the module's trace on (short form, library level) for one test.
class TracedThreadTest : public ::testing::Test {
protected:
    // root is a member, so the logging settings land under it.
    void SetUp() override {
        kivo::test::SetRegSz(kKey, u"filename", u"thread.log");
        kivo::test::SetRegDword(kKey, u"logform", 1);
        kivo::test::SetRegDword(kKey, u"loglevel", 2);
        ASSERT_EQ(0u, g_TraceLog.Initialize(kKey));
    }
    void TearDown() override { g_TraceLog.Close(); }
    // Returns an empty string when the log file does not exist, so a test can search it even when
    // nothing was written.
    std::u16string Trace() {
        return kivo::test::FileExists(kivo::test::AppData("thread.log")) ? kivo::test::ReadTraceText(kivo::test::AppData("thread.log"))
                                                                  : std::u16string();
    }
    TempRoot root;
};

// Counts its one call so a test can prove the function ran. The return value 7 is never checked.
DWORD ReturnAtOnce(LPVOID ctx) {
    static_cast<std::atomic<int>*>(ctx)->fetch_add(1);
    return 7;
}

// Both null checks fail before any thread starts, so no terminate event exists, and the trace
// names each argument.
TEST_F(TracedThreadTest, RejectsNullArguments) {
    int dummy = 0;
    CThread thread;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, thread.Initialize(nullptr, &dummy));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, thread.Initialize(&ReturnAtOnce, nullptr));   // even when the function ignores it
    EXPECT_EQ(nullptr, thread.GetTerminateEvent());
    const std::u16string trace = Trace();
    EXPECT_NE(std::u16string::npos, trace.find(u" lpFunc is NULL.\r\n"));
    EXPECT_NE(std::u16string::npos, trace.find(u" lpData is NULL.\r\n"));
}

// Before Initialize there is no thread id, so PostMsg fails with 21.
TEST_F(TracedThreadTest, PostMsgBeforeInitializeIsNotReady) {
    CThread thread;
    EXPECT_EQ(21u, thread.PostMsg(WM_USER, 1, 2));
    EXPECT_NE(std::u16string::npos, Trace().find(u" m_dwThreadId is NULL.\r\n"));
}

// Terminate returns well inside the four-second bound because the function has already ended, and
// the count of 1 shows it ran once. After Finalize, PostMsg is refused again with 21, and the
// trace shows the start wait and the exit with no timeout.
TEST_F(TracedThreadTest, FunctionThatReturnsAtOnceEndsWithoutTimeout) {
    std::atomic<int> calls{0};
    CThread thread;
    ASSERT_EQ(0u, thread.Initialize(&ReturnAtOnce, &calls));
    EXPECT_NE(nullptr, thread.GetTerminateEvent());
    EXPECT_NE(0u, thread.GetThreadId());
    const auto start = std::chrono::steady_clock::now();
    thread.Terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(nullptr, thread.GetTerminateEvent());
    thread.Finalize();
    EXPECT_EQ(21u, thread.PostMsg(WM_USER, 0, 0));

    const std::u16string trace = Trace();
    EXPECT_NE(std::u16string::npos, trace.find(u" wait for thread starting.\r\n"));
    EXPECT_NE(std::u16string::npos, trace.find(u" Exit thread.\r\n"));
    EXPECT_EQ(std::u16string::npos, trace.find(u"Timeout!"));
}

// A worker with a message queue: records the messages it gets until the terminate event is set.
struct QueueWorker {
    CThread thread;
    // Manual-reset event the worker sets once its message queue exists. The test posts only after
    // it is set.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::pair<UINT, WPARAM>> received;   // read by the test only after Finalize
    // Atomic because the test polls it while the worker writes.
    std::atomic<size_t> count{0};
    ~QueueWorker() { CloseHandle(ready); }

    static DWORD Run(LPVOID ctx) {
        auto* self = static_cast<QueueWorker*>(ctx);
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);   // creates the queue
        SetEvent(self->ready);
        HANDLE terminate = self->thread.GetTerminateEvent();
        for (;;) {
            // Index 0 is the terminate event. Any other wake means input arrived, and the loop
            // drains every queued message before waiting again.
            DWORD r = MsgWaitForMultipleObjects(1, &terminate, FALSE, INFINITE, QS_ALLINPUT);
            if (r == WAIT_OBJECT_0) return 0;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                self->received.push_back({msg.message, msg.wParam});
                ++self->count;
            }
        }
    }
};

TEST_F(TracedThreadTest, PostMsgReachesTheWorkerInOrder) {
    QueueWorker worker;
    ASSERT_EQ(0u, worker.thread.Initialize(&QueueWorker::Run, &worker));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker.ready, 5000));
    // 20 posts must arrive in order, each carrying its index as wParam.
    for (WPARAM i = 0; i < 20; ++i) ASSERT_EQ(0u, worker.thread.PostMsg(WM_USER + 1, i, 0));
    // Let the worker drain its queue before it is told to stop.
    for (int i = 0; i < 500 && worker.count.load() < 20; ++i) Sleep(10);
    // received is read only after Finalize has stopped the worker.
    worker.thread.Finalize();
    ASSERT_EQ(20u, worker.received.size());
    for (WPARAM i = 0; i < 20; ++i) {
        EXPECT_EQ(WM_USER + 1, worker.received[i].first);
        EXPECT_EQ(i, worker.received[i].second);
    }
    EXPECT_EQ(std::u16string::npos, Trace().find(u"Timeout!"));
}

// Ignores the terminate event until the test lets it go; then reports whether the event was still
// there to be seen.
struct Stubborn {
    HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE terminate = nullptr;
    // Starts at a value no wait can return, so a check made before the thread looked cannot pass.
    std::atomic<DWORD> sawTerminate{0xFFFFFFFF};

    static DWORD Run(LPVOID ctx) {
        auto* self = static_cast<Stubborn*>(ctx);
        // Waits up to 30 s for letGo, then polls terminate without blocking.
        WaitForSingleObject(self->letGo, 30000);
        self->sawTerminate = WaitForSingleObject(self->terminate, 0);
        SetEvent(self->done);
        return 0;
    }
};

TEST_F(TracedThreadTest, FunctionThatIgnoresTerminateIsAbandonedAfterFiveSeconds) {
    static Stubborn stubborn;   // outlives the abandoned thread
    CThread thread;
    ASSERT_EQ(0u, thread.Initialize(&Stubborn::Run, &stubborn));
    // Set after Initialize. The thread reads it only once letGo is set, long after this
    // assignment.
    stubborn.terminate = thread.GetTerminateEvent();

    const auto start = std::chrono::steady_clock::now();
    thread.Terminate();
    const auto waited = std::chrono::steady_clock::now() - start;
    // Only a lower bound, just under five seconds, to allow for timer slack.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_NE(std::u16string::npos, Trace().find(u"  Timeout! Terminate thread.\r\n"));
    EXPECT_EQ(nullptr, thread.GetTerminateEvent());
    thread.Finalize();

    // The abandoned thread carries on and still finds its terminate event set.
    SetEvent(stubborn.letGo);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(stubborn.done, 10000));
    EXPECT_EQ(WAIT_OBJECT_0, stubborn.sawTerminate.load());
}

// The owning thread can enter again, and another thread blocks until the outer lock is released.
TEST(StackLock, NestsOnOneThreadAndExcludesOthers) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    std::atomic<bool> otherGotIt{false};
    std::thread other;
    {
        CStackLock outer(&cs);
        {
            CStackLock inner(&cs);   // the same thread may enter again
        }
        other = std::thread([&] {
            CStackLock lock(&cs);
            otherGotIt = true;
        });
        // Gives the other thread time to try, and it must still be blocked.
        Sleep(100);
        EXPECT_FALSE(otherGotIt.load());
    }
    // Joined only after the outer lock is released, which is what lets the other thread in.
    other.join();
    EXPECT_TRUE(otherGotIt.load());
    DeleteCriticalSection(&cs);
}

}  // namespace
