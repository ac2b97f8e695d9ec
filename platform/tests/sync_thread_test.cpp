// Threads: start, id, exit code, signalled handle, TerminateThread.
#ifndef _WIN32
#include <sys/syscall.h>
#endif

#include <atomic>
#include <thread>

#include "kivo/platform/clock.h"
#include "sync_test_util.h"

namespace {

struct Ctx {
    HANDLE go = nullptr;
    std::atomic<DWORD> seenId{0};
    DWORD code = 0;
};

DWORD Worker(void* p) {
    auto* c = static_cast<Ctx*>(p);
#ifdef _WIN32
    c->seenId = GetCurrentThreadId();
#else
    c->seenId = DWORD(::syscall(SYS_gettid));
#endif
    if (c->go) WaitForSingleObject(c->go, 10000);
    return c->code;
}

TEST(Thread, HandleSignalledAtExitWithExitCode) {
    Ctx c;
    c.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    c.code = 42;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, Worker, &c, 0, &id);
    ASSERT_NE(nullptr, t);
    // The id is known once CreateThread returns (the thread's function may not have begun yet), and it is
    // the id the thread itself has.
    EXPECT_NE(0u, id);
    EXPECT_NE(GetCurrentThreadId(), id);
    ASSERT_TRUE(kivo::testing::WaitUntil([&] { return c.seenId.load() != 0; }));
    EXPECT_EQ(c.seenId.load(), id);

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(t, 20));

    // A thread handle takes part in a wait for any, beside an event.
    HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hs[2] = {other, t};
    SetEvent(c.go);
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, hs, FALSE, 5000));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 0));   // stays signalled
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(42u, code);
    for (HANDLE h : {t, other, c.go}) CloseHandle(h);
}

TEST(Thread, StackSizeAndBadArguments) {
    Ctx c;
    c.code = 7;
    HANDLE t = CreateThread(nullptr, 64 * 1024, Worker, &c, 0, nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 5000));
    CloseHandle(t);

    EXPECT_EQ(nullptr, CreateThread(nullptr, 0, nullptr, &c, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(nullptr, CreateThread(nullptr, 0, Worker, &c, CREATE_SUSPENDED, nullptr));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());

    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD code;
    EXPECT_FALSE(GetExitCodeThread(e, &code));   // not a thread
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    CloseHandle(e);
}

// TerminateThread gives up on the thread: the handle is signalled with the given code at once, and
// the code the thread returns later does not replace it.
TEST(Thread, TerminateSignalsTheHandleAndKeepsItsCode) {
    static Ctx c;   // the thread outlives this test body until it is let go
    c.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    c.code = 5;
    HANDLE t = CreateThread(nullptr, 0, Worker, &c, 0, nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_TRUE(TerminateThread(t, 99));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(99u, code);
    SetEvent(c.go);
    Sleep(30);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(99u, code);
    CloseHandle(t);
}

TEST(Thread, CurrentThreadPseudoHandleDuplicates) {
    std::atomic<DWORD> id{0};
    std::atomic<HANDLE> shared{nullptr};
    std::atomic<bool> release{false};
    std::thread th([&] {
        id = GetCurrentThreadId();
        HANDLE h = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        shared = h;
        while (!release) Sleep(1);
    });
    while (!shared) Sleep(1);
    HANDLE real = shared;
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(real, 0));
    release = true;
    th.join();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(real, 5000));   // signalled when the thread ended
    EXPECT_NE(0u, id.load());
    EXPECT_EQ(DWORD(::getpid()), GetCurrentProcessId());
    CloseHandle(real);
}

}  // namespace
