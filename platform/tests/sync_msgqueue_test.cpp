// Thread message queues and thread timers.
#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "kivo/platform/clock.h"
#include "sync_test_util.h"

using synctest::NowMs;

namespace {

// A thread that makes its queue when told, then collects messages until WM_QUIT.
struct Receiver {
    HANDLE makeQueue = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE queueReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> tid{0};
    std::vector<MSG> got;
    int quitCode = -1;
    std::thread th;

    Receiver() {
        th = std::thread([this] {
            tid = GetCurrentThreadId();
            WaitForSingleObject(makeQueue, 10000);
            MSG m;
            PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
            SetEvent(queueReady);
            while (GetMessageW(&m, nullptr, 0, 0)) got.push_back(m);
            quitCode = int(m.wParam);
        });
        while (!tid) Sleep(1);
    }
    ~Receiver() {
        if (th.joinable()) th.join();
        CloseHandle(makeQueue);
        CloseHandle(queueReady);
    }
};

TEST(MsgQueue, PostedMessagesArriveInOrderThenQuit) {
    Receiver r;
    EXPECT_FALSE(PostThreadMessageW(r.tid, WM_USER, 0, 0));   // no queue yet
    EXPECT_EQ(ERROR_INVALID_THREAD_ID, GetLastError());
    SetEvent(r.makeQueue);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.queueReady, 5000));

    // Two posting threads; each one's messages keep their order.
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) PostThreadMessageW(r.tid, WM_APP, WPARAM(i), 2);
    });
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(PostThreadMessageW(r.tid, WM_USER + 1, WPARAM(i), 1));
    other.join();
    ASSERT_TRUE(PostThreadMessageW(r.tid, WM_QUIT, 17, 0));
    r.th.join();

    EXPECT_EQ(17, r.quitCode);
    ASSERT_EQ(400u, r.got.size());
    WPARAM next[3] = {0, 0, 0};
    for (const MSG& m : r.got) {
        ASSERT_TRUE(m.lParam == 1 || m.lParam == 2);
        EXPECT_EQ(next[m.lParam], m.wParam);
        next[m.lParam] = m.wParam + 1;
        EXPECT_EQ(nullptr, m.hwnd);
    }
    // The thread has ended: its queue is gone.
    EXPECT_FALSE(PostThreadMessageW(r.tid, WM_USER, 0, 0));
    EXPECT_EQ(ERROR_INVALID_THREAD_ID, GetLastError());
}

TEST(MsgQueue, MsgWaitWakesOnPostAndPrefersHandles) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> tid{0};
    std::atomic<DWORD> firstWake{0}, secondWake{0};
    std::thread waiter([&] {
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
        tid = GetCurrentThreadId();
        firstWake = MsgWaitForMultipleObjects(1, &stop, FALSE, 5000, QS_ALLPOSTMESSAGE);
        PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
        // A message and a signalled handle: the handle wins.
        PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
        SetEvent(stop);
        secondWake = MsgWaitForMultipleObjects(1, &stop, FALSE, 0, QS_ALLINPUT);
    });
    while (!tid) Sleep(1);
    Sleep(30);
    int64_t t0 = NowMs();
    ASSERT_TRUE(PostThreadMessageW(tid, WM_USER + 5, 0, 0));
    waiter.join();
    EXPECT_LT(NowMs() - t0, 2000);
    EXPECT_EQ(WAIT_OBJECT_0 + 1, firstWake.load());
    EXPECT_EQ(WAIT_OBJECT_0, secondWake.load());
    CloseHandle(stop);
}

TEST(MsgQueue, WakeMaskAndFilters) {
    MSG m;
    UINT_PTR id = SetTimer(nullptr, 0, 20, nullptr);
    ASSERT_NE(0u, id);
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 0));

    // Only the timer wakes a QS_TIMER wait; the posted message is left alone.
    EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_EQ(UINT(WM_TIMER), m.message);
    EXPECT_EQ(id, m.wParam);
    KillTimer(nullptr, id);
    EXPECT_EQ(WAIT_TIMEOUT, MsgWaitForMultipleObjects(0, nullptr, FALSE, 40, QS_TIMER));

    // PM_NOREMOVE looks without taking; a range filter skips what is outside it.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(UINT(WM_USER), m.message);
    EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_POSTMESSAGE));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(1u, m.wParam);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

    // WM_QUIT comes after the posted messages that precede it.
    PostQuitMessage(3);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 0, 0);
    ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
    EXPECT_EQ(UINT(WM_USER + 2), m.message);
    EXPECT_FALSE(GetMessageW(&m, nullptr, 0, 0));
    EXPECT_EQ(UINT(WM_QUIT), m.message);
    EXPECT_EQ(3u, m.wParam);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST(MsgQueue, WhatAnEarlierWaitLeftInTheQueueEndsTheNextWaitAtOnce) {
    std::thread([] {
        MSG m;
        // A wait that reads the timer's expiry but does not take the WM_TIMER leaves it pending: the next
        // wait must not sleep until the following period (its descriptor no longer shows it).
        UINT_PTR id = SetTimer(nullptr, 0, 600, nullptr);
        ASSERT_NE(0u, id);
        ASSERT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER));
        int64_t t0 = NowMs();
        EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER));
        EXPECT_LT(NowMs() - t0, 300);
        ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
        KillTimer(nullptr, id);

        // Likewise a posted message that a wait saw and nobody took.
        ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 7, 0, 0));
        ASSERT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_POSTMESSAGE));
        t0 = NowMs();
        EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(0, nullptr, FALSE, 2000, QS_POSTMESSAGE));
        EXPECT_LT(NowMs() - t0, 300);
        ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(UINT(WM_USER + 7), m.message);
    }).join();
}

// Once every post is taken, a wait sleeps: what woke the earlier waits must not stay readable (a wait
// would then spin through its time-out). Posts from another thread race the taking ones.
TEST(MsgQueue, AWaitAfterEveryPostIsTakenSleeps) {
    std::thread([] {
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
        const DWORD me = GetCurrentThreadId();
        constexpr int kPosts = 2000;
        std::thread poster([me] {
            for (int i = 0; i < kPosts; ++i) PostThreadMessageW(me, WM_USER, WPARAM(i), 0);
        });
        for (int i = 0; i < kPosts; ++i) {
            ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
            ASSERT_EQ(WPARAM(i), m.wParam);
        }
        poster.join();
        EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        timespec c0, c1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        EXPECT_EQ(WAIT_TIMEOUT, MsgWaitForMultipleObjects(0, nullptr, FALSE, 300, QS_ALLINPUT));
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        const int64_t cpuMs = (c1.tv_sec - c0.tv_sec) * 1000 + (c1.tv_nsec - c0.tv_nsec) / 1000000;
        EXPECT_LT(cpuMs, 150) << "the wait spun instead of sleeping";
    }).join();
}

TEST(MsgQueue, TimerTicksCoalesceAndStopWhenKilled) {
    std::thread([] {
        UINT_PTR id = SetTimer(nullptr, 0, 15, nullptr);
        ASSERT_NE(0u, id);
        MSG m;
        for (int tick = 0; tick < 3; ++tick) {
            ASSERT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER));
            ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
            EXPECT_EQ(id, m.wParam);
        }
        // Several periods unread still make one WM_TIMER.
        Sleep(80);
        EXPECT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

        // Resetting with the returned id keeps the id; a second timer has another.
        EXPECT_EQ(id, SetTimer(nullptr, id, 15, nullptr));
        UINT_PTR id2 = SetTimer(nullptr, 0, 1000, nullptr);
        EXPECT_NE(id, id2);
        EXPECT_TRUE(KillTimer(nullptr, id2));

        // A pending WM_TIMER goes with its timer, and no other follows.
        Sleep(40);
        EXPECT_TRUE(KillTimer(nullptr, id));
        EXPECT_FALSE(KillTimer(nullptr, id));
        EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(WAIT_TIMEOUT, MsgWaitForMultipleObjects(0, nullptr, FALSE, 60, QS_ALLINPUT));
    }).join();
}

#ifndef _WIN32   // on Windows the system sets the limit (USERPostMessageLimit); Wine sets none
TEST(MsgQueue, QueueLimit) {
    std::thread([] {
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
        DWORD me = GetCurrentThreadId();
        int accepted = 0;
        while (accepted < 20000 && PostThreadMessageW(me, WM_USER, 0, 0)) ++accepted;
        EXPECT_EQ(10000, accepted);
        EXPECT_EQ(ERROR_NOT_ENOUGH_QUOTA, GetLastError());
        ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_TRUE(PostThreadMessageW(me, WM_USER, 0, 0));
    }).join();
}

// A facility's fd attached to the queue turns its input into messages of the waiting thread.
#endif

#ifndef _WIN32   // message sources and the queue's descriptor are for POSIX event loops
TEST(MsgQueue, MessageSourceRunsOnTheQueueThread) {
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    std::atomic<bool> attached{false};
    DWORD callbackThread = 0, loopThread = 0;
    MSG got{};
    std::thread loop([&] {
        loopThread = GetCurrentThreadId();
        kivo::platform::AddMessageSource(p[0], [&] {
            char c;
            if (::read(p[0], &c, 1) == 1) {
                callbackThread = GetCurrentThreadId();
                PostThreadMessageW(GetCurrentThreadId(), WM_CLOSE, WPARAM(c), 0);
            }
        });
        attached = true;
        if (GetMessageW(&got, nullptr, 0, 0)) kivo::platform::RemoveMessageSource(p[0]);
    });
    while (!attached) Sleep(1);
    Sleep(20);
    ASSERT_EQ(1, ::write(p[1], "x", 1));
    loop.join();
    EXPECT_EQ(UINT(WM_CLOSE), got.message);
    EXPECT_EQ(WPARAM('x'), got.wParam);
    EXPECT_EQ(loopThread, callbackThread);
    ::close(p[0]);
    ::close(p[1]);
}

// The wake fd a toolkit's event loop watches: readable exactly while a look at the queue has something to
// take — a post from another thread, WM_QUIT, an expired timer (made before or after the fd was asked
// for), a readable message source — and quiet again once it is taken or the timer/source is gone.
TEST(MsgQueue, WakeFdIsReadableWhileTheQueueHasSomethingToTake) {
    std::thread owner([] {
        auto readable = [](int fd, int ms) {
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, ms) == 1;
        };
        const UINT_PTR early = SetTimer(nullptr, 0, 30, nullptr);   // before the fd exists
        ASSERT_NE(0u, early);
        const int fd = kivo::platform::MessageQueueFd();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fd, kivo::platform::MessageQueueFd());   // one per queue
        MSG m{};

        EXPECT_TRUE(readable(fd, 5000));   // the early timer
        ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(UINT(WM_TIMER), m.message);
        KillTimer(nullptr, early);
        EXPECT_FALSE(readable(fd, 100)) << "a killed timer still wakes";

        const DWORD self = GetCurrentThreadId();
        std::thread([self] { PostThreadMessageW(self, WM_USER, 7, 0); }).join();
        EXPECT_TRUE(readable(fd, 0));
        ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(UINT(WM_USER), m.message);
        EXPECT_FALSE(readable(fd, 0)) << "readable after the post was taken";

        const UINT_PTR late = SetTimer(nullptr, 0, 20, nullptr);   // after
        EXPECT_TRUE(readable(fd, 5000));
        ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(UINT(WM_TIMER), m.message);
        KillTimer(nullptr, late);
        EXPECT_FALSE(readable(fd, 100));

        int p[2];
        ASSERT_EQ(0, ::pipe(p));
        kivo::platform::AddMessageSource(p[0], [&] {
            char c;
            if (::read(p[0], &c, 1) == 1) PostThreadMessageW(GetCurrentThreadId(), WM_APP, WPARAM(c), 0);
        });
        ASSERT_EQ(1, ::write(p[1], "s", 1));
        EXPECT_TRUE(readable(fd, 0));
        ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(UINT(WM_APP), m.message);
        EXPECT_EQ(WPARAM('s'), m.wParam);
        EXPECT_FALSE(readable(fd, 0));
        kivo::platform::RemoveMessageSource(p[0]);
        ASSERT_EQ(1, ::write(p[1], "t", 1));
        EXPECT_FALSE(readable(fd, 50)) << "a removed source still wakes";
        ::close(p[0]);
        ::close(p[1]);

        PostQuitMessage(3);
        EXPECT_TRUE(readable(fd, 0));
        ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(UINT(WM_QUIT), m.message);
        EXPECT_FALSE(readable(fd, 0));
    });
    owner.join();
}

#endif

}  // namespace
