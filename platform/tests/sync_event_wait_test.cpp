// Events, waits for any of several objects, handles and last error.
#include <atomic>
#include <thread>
#include <vector>

#include "kivo/platform/clock.h"
#include "sync_test_util.h"

using synctest::NowMs;

namespace {

struct Events {
    std::vector<HANDLE> h;
    ~Events() {
        for (HANDLE e : h) CloseHandle(e);
    }
};

TEST(Event, ManualAndAutoResetTable) {
    struct Case {
        BOOL manual;
        BOOL initial;
        bool setFirst;
        DWORD firstWait;
        DWORD secondWait;   // a second wait sees whether the first consumed the signal
    } cases[] = {
        {TRUE, FALSE, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {TRUE, TRUE, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {TRUE, FALSE, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {FALSE, FALSE, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {FALSE, TRUE, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {FALSE, FALSE, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual=" << c.manual << " initial=" << c.initial << " set=" << c.setFirst);
        HANDLE e = CreateEventW(nullptr, c.manual, c.initial, nullptr);
        ASSERT_NE(nullptr, e);
        if (c.setFirst) {
            ASSERT_TRUE(SetEvent(e));
            ASSERT_TRUE(SetEvent(e));   // setting twice is still one signal
        }
        EXPECT_EQ(c.firstWait, WaitForSingleObject(e, 0));
        EXPECT_EQ(c.secondWait, WaitForSingleObject(e, 0));
        ASSERT_TRUE(ResetEvent(e));
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
        EXPECT_TRUE(CloseHandle(e));
    }
}

TEST(Event, NamedEventsAreNotSupported) {
    EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, u"Global\\x"));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
}

// Several threads wait on one auto-reset event: each SetEvent lets exactly one through.
TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            HANDLE hs[2] = {e, stop};
            if (WaitForMultipleObjects(2, hs, FALSE, 5000) == WAIT_OBJECT_0) ++woken;
        });
    }
    Sleep(50);   // let them block
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(SetEvent(e));
        int64_t until = NowMs() + 2000;
        while (woken.load() < round && NowMs() < until) Sleep(1);
        Sleep(30);   // a second (wrong) wake-up would show here
        EXPECT_EQ(round, woken.load());
    }
    SetEvent(stop);
    for (auto& t : threads) t.join();
    EXPECT_EQ(3, woken.load());
    CloseHandle(e);
    CloseHandle(stop);
}

TEST(Wait, AnyReturnsLowestSignalledIndexOrTimeout) {
    struct Case {
        std::vector<int> state;   // per handle: 0 clear, 1 set (manual reset), 2 set (auto reset)
        DWORD timeout;
        DWORD expected;
    } cases[] = {
        {{0, 0, 0}, 0, WAIT_TIMEOUT},
        {{0, 0, 0}, 30, WAIT_TIMEOUT},
        {{1, 0, 0}, 0, WAIT_OBJECT_0},
        {{0, 0, 1}, 0, WAIT_OBJECT_0 + 2},
        {{0, 1, 1}, INFINITE, WAIT_OBJECT_0 + 1},
        {{1, 1, 1}, 10, WAIT_OBJECT_0},
        {{0, 2, 2}, 0, WAIT_OBJECT_0 + 1},
        {{0, 2, 2}, 50, WAIT_OBJECT_0 + 1},
        {{2, 1, 2}, INFINITE, WAIT_OBJECT_0},
    };
    for (const auto& c : cases) {
        Events ev;
        for (int s : c.state) ev.h.push_back(CreateEventW(nullptr, s != 2, s != 0, nullptr));
        int64_t t0 = NowMs();
        DWORD r = WaitForMultipleObjects(DWORD(ev.h.size()), ev.h.data(), FALSE, c.timeout);
        EXPECT_EQ(c.expected, r);
        if (r == WAIT_TIMEOUT) {
            EXPECT_GE(NowMs() - t0, int64_t(c.timeout));
        }
        // Only the object that satisfied the wait is taken: every other auto-reset event is still set.
        for (size_t i = 0; i < c.state.size(); ++i) {
            if (c.state[i] != 2) continue;
            const DWORD still = WaitForSingleObject(ev.h[i], 0);
            EXPECT_EQ(r == WAIT_OBJECT_0 + i ? WAIT_TIMEOUT : WAIT_OBJECT_0, still) << "handle " << i;
        }
    }
}

TEST(Wait, WakesWhenAnotherThreadSetsTheEvent) {
    HANDLE hs[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr),
                    CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread setter([&] {
        Sleep(30);
        SetEvent(hs[1]);
    });
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, hs, FALSE, 5000));
    setter.join();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hs[1], 0));   // auto-reset: consumed by the wait
    for (HANDLE h : hs) CloseHandle(h);
}

TEST(Wait, BadArgumentsAndHandles) {
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE hs[2] = {e, e};
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, hs, TRUE, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(0, hs, FALSE, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(DWORD(many.size()), many.data(), FALSE, 0));

    ASSERT_TRUE(CloseHandle(e));
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(e, 0));   // closed
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(nullptr, 0));
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(INVALID_HANDLE_VALUE, 0));

#ifndef _WIN32
    // A new object may reuse the slot but never the value of the closed handle (the layer's own handle
    // table; Windows hands out a closed handle's value again).
    HANDLE e2 = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_NE(e, e2);
    EXPECT_FALSE(SetEvent(e));
    CloseHandle(e2);
#endif
}

TEST(Handle, DuplicateNamesTheSameObject) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE d = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_NE(e, d);
    SetEvent(e);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(d, 0));
    CloseHandle(e);   // the duplicate keeps the object
    EXPECT_TRUE(ResetEvent(d));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(d, 0));
    CloseHandle(d);
}

TEST(LastError, IsPerThread) {
    // Read while both threads are alive and between calls that could set it themselves (starting and
    // joining a thread may leave codes of their own).
    std::atomic<int> step{0};
    DWORD seen = 0;
    std::thread other([&] {
        while (step.load() != 1) {
        }
        seen = GetLastError();
        SetLastError(99);
        step.store(2);
        while (step.load() != 3) {
        }
    });
    SetLastError(1234);
    step.store(1);
    while (step.load() != 2) {
    }
    const DWORD mine = GetLastError();
    step.store(3);
    other.join();
    EXPECT_EQ(0u, seen);
    EXPECT_EQ(1234u, mine);
}

}  // namespace
