// Named mutex lock: name rules, results of Lock, recursion, a holder in another thread or process.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "common_test_util.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/sync.h"

using kivo::test::TempRoot;

namespace {

// Each case checks the name Initialize builds and the time-out it keeps: "Global\" is put in
// front, every backslash and dot becomes '$', and a zero time-out is stored as INFINITE. "Global\"
// is 7 characters, so 253 'n's make a 260-character name and succeed. 254 'n's make 261 and fail
// with 87, leaving an empty name and INFINITE.
TEST(MutexLock, InitializeBuildsTheGlobalNameAndTimeout) {
    TempRoot root;
    struct Case {
        std::u16string name;
        DWORD timeout;
        DWORD result;
        std::u16string fullName;
        DWORD effectiveTimeout;
    } cases[] = {
        {u"a.b\\c", 0, 0, u"Global\\a$b$c", INFINITE},
        {u"clog_mutex_name_Software\\QEV\\x.y", 3000, 0, u"Global\\clog_mutex_name_Software$QEV$x$y", 3000},
        {std::u16string(253, u'n'), 10, 0, u"Global\\" + std::u16string(253, u'n'), 10},   // 260 characters
        {std::u16string(254, u'n'), 10, 87, u"", INFINITE},                               // 261
    };
    for (const Case& c : cases) {
        // The names run to hundreds of characters, so a failure is tagged with the name's length.
        SCOPED_TRACE(c.name.size());
        CMutexLock lock;
        EXPECT_EQ(c.result, lock.Initialize(c.name.c_str(), c.timeout));
        EXPECT_EQ(c.fullName, lock.GetName());
        EXPECT_EQ(c.effectiveTimeout, lock.GetTimeout());
        // Only a successful Initialize leaves a mutex that another handle can open by the full
        // name.
        if (c.result == 0) {
            // The mangled name is the system-wide object.
            HANDLE other = OpenMutexW(SYNCHRONIZE, FALSE, c.fullName.c_str());
            EXPECT_NE(nullptr, other);
            if (other) CloseHandle(other);
        }
        // Close resets the time-out to INFINITE and the handle to null, whether or not Initialize
        // succeeded.
        lock.Close();
        EXPECT_EQ(INFINITE, lock.GetTimeout());
        EXPECT_EQ(nullptr, lock.GetHandle());
    }
    CMutexLock lock;
    // A null name fails with the same code the 261-character name gets.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lock.Initialize(nullptr, 0));
}

TEST(MutexLock, WithoutMutexLockAndUnlockReturnNotReady) {
    CMutexLock lock;
    // 21 is the value of ERROR_NOT_READY: Lock and Unlock need a prior successful Initialize.
    EXPECT_EQ(21u, lock.Lock());
    EXPECT_EQ(21u, lock.Unlock());
}

// The owning thread takes the lock twice. A second CMutexLock on the same name in another thread,
// with a 100 ms time-out, gets ERROR_BUSY until both Unlocks have run.
TEST(MutexLock, IsRecursiveForItsOwner) {
    TempRoot root;
    CMutexLock lock;
    ASSERT_EQ(0u, lock.Initialize(u"recursion", 100));
    ASSERT_EQ(0u, lock.Lock());
    ASSERT_EQ(0u, lock.Lock());

    // The helper unlocks only when it acquired the lock, so a thread that ends never leaves the
    // mutex held.
    auto tryFromAnotherThread = [] {
        CMutexLock other;
        EXPECT_EQ(0u, other.Initialize(u"recursion", 100));
        DWORD r = other.Lock();
        if (r == 0) other.Unlock();
        return r;
    };
    DWORD r = 0;
    // Joining before reading r keeps the write in the thread ordered before the check.
    std::thread([&] { r = tryFromAnotherThread(); }).join();
    EXPECT_EQ(ERROR_BUSY, r);

    EXPECT_EQ(0u, lock.Unlock());
    std::thread([&] { r = tryFromAnotherThread(); }).join();
    EXPECT_EQ(ERROR_BUSY, r) << "one Unlock must not release a lock taken twice";

    EXPECT_EQ(0u, lock.Unlock());
    std::thread([&] { r = tryFromAnotherThread(); }).join();
    EXPECT_EQ(0u, r);
    // After the helper's own Lock and Unlock, the first lock's count is already back to zero, so a
    // third Unlock has nothing to release.
    EXPECT_NE(0u, lock.Unlock()) << "unlocking a lock not held must fail";
}

TEST(MutexLock, TimeOutAndAbortWhileAnotherThreadHoldsIt) {
    TempRoot root;
    HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        CMutexLock lock;
        ASSERT_EQ(0u, lock.Initialize(u"held.by.thread", 0));
        ASSERT_EQ(0u, lock.Lock());
        SetEvent(holding);
        // The 10 s bound lets the holder end even if the test stops before it sets release.
        WaitForSingleObject(release, 10000);
        lock.Unlock();
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holding, 5000));

    CMutexLock lock;
    ASSERT_EQ(0u, lock.Initialize(u"held.by.thread", 200));
    // The 200 ms time-out runs out while the other thread holds the mutex.
    EXPECT_EQ(ERROR_BUSY, lock.Lock());

    HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // An abort event that is not set leaves the plain time-out result.
    EXPECT_EQ(ERROR_BUSY, lock.Lock(abort));
    SetEvent(abort);
    // Both events are manual-reset, so abort stays set for every later Lock below.
    EXPECT_EQ(ERROR_OPERATION_ABORTED, lock.Lock(abort));

    // With an infinite time-out, only the abort event ends the wait.
    CMutexLock patient;
    ASSERT_EQ(0u, patient.Initialize(u"held.by.thread", 0));
    // A zero time-out became INFINITE, so ERROR_OPERATION_ABORTED here proves the abort event ends
    // an otherwise endless wait.
    EXPECT_EQ(ERROR_OPERATION_ABORTED, patient.Lock(abort));

    SetEvent(release);
    holder.join();
    // Free mutex and set abort event: the mutex comes first.
    EXPECT_EQ(0u, lock.Lock(abort));
    EXPECT_EQ(0u, lock.Unlock());
    CloseHandle(abort);
    CloseHandle(holding);
    CloseHandle(release);
}

TEST(MutexLock, HolderInAnotherProcessTimesOutThenAbandons) {
    TempRoot root;
    kivo::testing::Child helper;
    ASSERT_TRUE(kivo::test::StartHelper(helper, {"hold-mutex", "cross.process", "1500"}));
    // Trying only after "locked" arrives makes sure the helper owns the mutex first. The 60 s
    // bound allows for a slow process start.
    ASSERT_EQ("locked\n", helper.ReadLine(60000));

    CMutexLock lock;
    ASSERT_EQ(0u, lock.Initialize(u"cross.process", 200));
    // The dot in the name becomes '$' in the system-wide name.
    EXPECT_EQ(u"Global\\cross$process", std::u16string(lock.GetName()));
    EXPECT_EQ(ERROR_BUSY, lock.Lock());

    // The holder exits without releasing it: the next wait gets it (abandoned counts as acquired).
    EXPECT_EQ(0, helper.Wait());
    EXPECT_EQ(0u, lock.Lock());
    EXPECT_EQ(0u, lock.Unlock());
}

}  // namespace
