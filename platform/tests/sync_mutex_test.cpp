// Mutexes: ownership, recursion, abandonment, names, and exclusion between threads and processes.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "kivo/platform/clock.h"
#include "kivo/platform/text.h"
#include "sync_test_util.h"

#ifndef _WIN32
using synctest::Child;
#endif
using synctest::NowMs;

namespace {

class Mutex : public synctest::RootFixture {};

// Acquires in another thread: the wait result (or WAIT_FAILED) with the given time-out.
DWORD WaitFromOtherThread(HANDLE h, DWORD timeout, bool release = true) {
    DWORD r = WAIT_FAILED;
    std::thread([&] {
        r = WaitForSingleObject(h, timeout);
        if (release && (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0)) ReleaseMutex(h);
    }).join();
    return r;
}

TEST_F(Mutex, RecursiveForOwnerAndExclusiveForOtherThreads) {
    for (LPCWSTR name : {(LPCWSTR) nullptr, u"Global\\clog_mutex_name_x"}) {
        SCOPED_TRACE(name ? "named" : "unnamed");
        HANDLE m = CreateMutexW(nullptr, FALSE, name);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));   // recursion
        EXPECT_EQ(WAIT_TIMEOUT, WaitFromOtherThread(m, 30));
        EXPECT_TRUE(ReleaseMutex(m));
        EXPECT_EQ(WAIT_TIMEOUT, WaitFromOtherThread(m, 0));   // still held once
        EXPECT_TRUE(ReleaseMutex(m));
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
        EXPECT_EQ(WAIT_OBJECT_0, WaitFromOtherThread(m, 0));

        // Another thread may not release it for its owner.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
        BOOL released = TRUE;
        DWORD err = 0;
        std::thread([&] {
            released = ReleaseMutex(m);
            err = GetLastError();
        }).join();
        EXPECT_FALSE(released);
        EXPECT_EQ(ERROR_NOT_OWNER, err);
        EXPECT_TRUE(ReleaseMutex(m));
        CloseHandle(m);
    }
}

TEST_F(Mutex, InitialOwnerAndExistingNames) {
    HANDLE a = CreateMutexW(nullptr, TRUE, u"Global\\mtx_kivomonsv");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(WAIT_TIMEOUT, WaitFromOtherThread(a, 0));   // owned from creation

    HANDLE b = CreateMutexW(nullptr, TRUE, u"Global\\mtx_kivomonsv");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    HANDLE c = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\mtx_kivomonsv");
    ASSERT_NE(nullptr, c);
    // All three handles name one mutex, owned by this thread once.
    EXPECT_TRUE(ReleaseMutex(c));
    EXPECT_FALSE(ReleaseMutex(b));
    EXPECT_EQ(WAIT_OBJECT_0, WaitFromOtherThread(b, 0));

    // Names differ by case; a missing name cannot be opened.
    HANDLE d = CreateMutexW(nullptr, FALSE, u"Global\\MTX_kivomonsv");
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\nobody"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

    // Once every handle is closed the mutex is gone, though its lock file stays.
    for (HANDLE h : {a, b, c, d}) CloseHandle(h);
    EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\mtx_kivomonsv"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    HANDLE e = CreateMutexW(nullptr, FALSE, u"Global\\mtx_kivomonsv");
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    CloseHandle(e);
}

#ifndef _WIN32   // the POSIX mutexes are files in the runtime folder
TEST_F(Mutex, NamesStayInsideTheMutexFolder) {
    const char16_t* names[] = {
        u"Global\\$$$$pipe$datapipe_KIVOViewersv",
        u"Global\\clog_mutex_name_software$qev$KIVOViewer$DbgLog",
        u"..",
        u".",
        u"../../escape",
        u"a/b\\c",
        u"Global\\..\\..\\x",
        u"\u65e5\u672c",
    };
    std::vector<HANDLE> hs;
    for (auto n : names) {
        HANDLE h = CreateMutexW(nullptr, FALSE, n);
        ASSERT_NE(nullptr, h) << kivo::platform::ToUtf8(n);
        EXPECT_EQ(ERROR_SUCCESS, GetLastError()) << kivo::platform::ToUtf8(n);   // all distinct
        hs.push_back(h);
    }
    std::u16string longName(300, u'$');
    EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, longName.c_str()));
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, GetLastError());
    std::u16string maxName(260, u'$');
    HANDLE big = CreateMutexW(nullptr, FALSE, maxName.c_str());
    EXPECT_NE(nullptr, big);
    hs.push_back(big);

    // Every object is a plain file directly in R/run/kivo/mutex, and nothing appeared elsewhere.
    std::string dir = root_ + "/run/kivo/mutex";
    size_t files = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        ++files;
    }
    EXPECT_EQ(std::size(names) + 1, files);
    size_t everywhere = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(root_))
        if (entry.is_regular_file()) ++everywhere;
    EXPECT_EQ(files, everywhere);
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);
    for (auto& entry : std::filesystem::directory_iterator(dir)) {
        ASSERT_EQ(0, ::stat(entry.path().c_str(), &st));
        EXPECT_EQ(0666u, st.st_mode & 0777);
    }
    for (HANDLE h : hs) CloseHandle(h);
}

#endif

TEST_F(Mutex, ThreadEndingWhileOwningAbandonsIt) {
    for (LPCWSTR name : {(LPCWSTR) nullptr, u"Global\\KivoUpdateMutex"}) {
        SCOPED_TRACE(name ? "named" : "unnamed");
        HANDLE m = CreateMutexW(nullptr, FALSE, name);
        EXPECT_EQ(WAIT_OBJECT_0, WaitFromOtherThread(m, 0, /*release=*/false));
        EXPECT_EQ(WAIT_ABANDONED_0, WaitForSingleObject(m, 1000));
        EXPECT_TRUE(ReleaseMutex(m));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));   // abandoned once only
        EXPECT_TRUE(ReleaseMutex(m));
        CloseHandle(m);
    }
}

TEST_F(Mutex, WaitWithAbortEvent) {
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\clog_mutex_name_abort");
    HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE owned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread owner([&] {
        WaitForSingleObject(m, INFINITE);
        SetEvent(owned);
        WaitForSingleObject(done, 5000);
        ReleaseMutex(m);
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owned, 5000));
    HANDLE hs[2] = {m, abort};

    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, hs, FALSE, 40));

    std::thread aborter([&] {
        Sleep(30);
        SetEvent(abort);
    });
    int64_t t0 = NowMs();
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, hs, FALSE, 5000));
    EXPECT_LT(NowMs() - t0, 2000);   // woken by the event, not by the time-out
    aborter.join();

    // Both signalled: the mutex has the lower index. Release happens while we wait.
    ResetEvent(abort);
    SetEvent(done);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, hs, FALSE, 5000));
    EXPECT_TRUE(ReleaseMutex(m));
    owner.join();
    for (HANDLE h : {m, abort, owned, done}) CloseHandle(h);
}

#ifndef _WIN32   // forked children
TEST_F(Mutex, KilledOwnerProcessLeavesItAbandoned) {
    // The parent has the mutex open before the fork: the child still gets its own lock.
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\clog_mutex_name_kill");
    ASSERT_NE(nullptr, m);
    Child child([](int out) {
        HANDLE cm = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\clog_mutex_name_kill");
        if (!cm || WaitForSingleObject(cm, 5000) != WAIT_OBJECT_0) return 1;
        Child::Send(out, 'L');
        for (;;) pause();
    });
    ASSERT_TRUE(child.Started());
    ASSERT_EQ('L', child.Next());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m, 30));

    // A waiter already blocked is woken by the death, without waiting for a time-out.
    std::thread killer([&] {
        Sleep(50);
        child.Kill();
    });
    int64_t t0 = NowMs();
    EXPECT_EQ(WAIT_ABANDONED_0, WaitForSingleObject(m, 10000));
    EXPECT_LT(NowMs() - t0, 5000);
    killer.join();
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(Mutex, ReleaseInAnotherProcessWakesWaiter) {
    Child child([](int out) {
        HANDLE cm = CreateMutexW(nullptr, TRUE, u"Global\\handover");
        if (!cm) return 1;
        Child::Send(out, 'L');
        Sleep(80);
        ReleaseMutex(cm);
        Sleep(2000);   // keep the handle open while the parent acquires
        return 0;
    });
    ASSERT_EQ('L', child.Next());
    HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\handover");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 5000));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

// A thread that releases and at once waits again does not keep other waiters out: a released mutex
// is left to those already waiting, so turns are shared.
#endif

TEST_F(Mutex, WaitingThreadsAreNotStarvedByAGreedyOwner) {
    for (LPCWSTR name : {(LPCWSTR) nullptr, u"Global\\greedy"}) {
        SCOPED_TRACE(name ? "named" : "unnamed");
        HANDLE m = CreateMutexW(nullptr, FALSE, name);
        std::atomic<bool> stop{false};
        std::atomic<int> greedyTurns{0};
        std::thread greedy([&] {
            while (!stop) {
                if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) break;
                ++greedyTurns;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ReleaseMutex(m);
            }
        });
        while (greedyTurns == 0) Sleep(1);
        constexpr int kTurns = 30;
        int late = 0;
        for (int i = 0; i < kTurns; ++i) {
            if (WaitForSingleObject(m, 5000) != WAIT_OBJECT_0) {
                ++late;
                continue;
            }
            ReleaseMutex(m);
        }
        stop = true;
        greedy.join();
        EXPECT_EQ(0, late);
        // Taking turns, the greedy thread gets about as many as this one (unfair locking gives it
        // thousands while this thread waits).
        EXPECT_LT(greedyTurns.load(), 5 * kTurns);
        CloseHandle(m);
    }
}

#ifndef _WIN32   // forked children, other users, descriptors and lock files
TEST_F(Mutex, WaiterIsNotStarvedByAGreedyProcess) {
    Child greedy([](int out) {
        HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\greedy");
        if (!m) return 1;
        Child::Send(out, 'G');
        for (;;) {
            if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 2;
            usleep(200);
            ReleaseMutex(m);
        }
    });
    ASSERT_EQ('G', greedy.Next());
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\greedy");
    int late = 0;
    for (int i = 0; i < 30; ++i) {
        if (WaitForSingleObject(m, 5000) != WAIT_OBJECT_0) {
            ++late;
            continue;
        }
        ReleaseMutex(m);
    }
    greedy.Kill();
    EXPECT_EQ(0, late);
    CloseHandle(m);
}

// Two processes, two threads each, increment a counter in a file under the mutex: nothing is lost.
TEST_F(Mutex, ProcessesAndThreadsAreMutuallyExcluded) {
    const std::string counter = root_ + "/counter";
    {
        int fd = ::open(counter.c_str(), O_CREAT | O_RDWR, 0644);
        int zero = 0;
        ASSERT_EQ(ssize_t(sizeof zero), ::pwrite(fd, &zero, sizeof zero, 0));
        ::close(fd);
    }
    constexpr int kRounds = 300;
    auto work = [counter]() -> int {
        HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\counter_mutex");
        if (!m) return 1;
        int fd = ::open(counter.c_str(), O_RDWR);
        int failures = 0;
        auto loop = [&] {
            for (int i = 0; i < kRounds; ++i) {
                DWORD r = WaitForSingleObject(m, 10000);
                if (r != WAIT_OBJECT_0) {
                    ++failures;
                    continue;
                }
                int v = 0;
                ::pread(fd, &v, sizeof v, 0);
                if (i % 16 == 0) sched_yield();   // widen the window a lost update needs
                ++v;
                ::pwrite(fd, &v, sizeof v, 0);
                if (!ReleaseMutex(m)) ++failures;
            }
        };
        std::thread second(loop);
        loop();
        second.join();
        ::close(fd);
        CloseHandle(m);
        return failures;
    };
    Child a([&](int) { return work(); });
    Child b([&](int) { return work(); });
    EXPECT_EQ(0, a.Wait());
    EXPECT_EQ(0, b.Wait());
    int fd = ::open(counter.c_str(), O_RDONLY);
    int v = -1;
    ::pread(fd, &v, sizeof v, 0);
    ::close(fd);
    EXPECT_EQ(4 * kRounds, v);
}

// Each acquisition reads the lock file's state; its owner's reads leave the access time alone (on a
// disk file system every update of it is an inode write).
TEST_F(Mutex, AcquisitionsLeaveTheLockFilesAccessTime) {
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\atime");
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));   // written: the modification time is now
    ASSERT_TRUE(ReleaseMutex(m));
    std::string file;
    for (auto& entry : std::filesystem::directory_iterator(root_ + "/run/kivo/mutex")) file = entry.path();
    ASSERT_FALSE(file.empty());
    // An access time older than the modification time is what makes a relatime mount update it.
    const struct timespec past[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), past, 0));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
        ASSERT_TRUE(ReleaseMutex(m));
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(1000000000, st.st_atim.tv_sec);
    CloseHandle(m);
}

// The service runs as root and the viewer as a user: both must share "Global\" objects.
TEST_F(Mutex, SharedBetweenRootAndAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    HANDLE m = CreateMutexW(nullptr, TRUE, u"Global\\mtx_kivomonsv");
    ASSERT_NE(nullptr, m);
    Child user([](int out) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
        HANDLE um = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\mtx_kivomonsv");
        if (!um) return 11;
        Child::Send(out, 'O');
        if (WaitForSingleObject(um, 5000) != WAIT_OBJECT_0) return 12;
        ReleaseMutex(um);
        // A user-created object is usable by root as well.
        HANDLE own = CreateMutexW(nullptr, FALSE, u"Global\\KIVOViewerTool_AP_Mutex");
        if (!own || GetLastError() != ERROR_SUCCESS) return 13;
        Child::Send(out, 'C');
        Sleep(3000);
        return 0;
    });
    ASSERT_EQ('O', user.Next());
    Sleep(20);
    EXPECT_TRUE(ReleaseMutex(m));
    ASSERT_EQ('C', user.Next());
    HANDLE v = CreateMutexW(nullptr, FALSE, u"Global\\KIVOViewerTool_AP_Mutex");
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(v, 1000));
    ReleaseMutex(v);
    user.Kill();
    CloseHandle(v);
    CloseHandle(m);
}

// Every object's descriptors go with its last handle (or its thread).
TEST_F(Mutex, ClosingHandlesLeavesNoDescriptorsOpen) {
    auto openFds = [] {
        std::multiset<std::string> fds;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            fds.insert(std::filesystem::read_symlink(e.path(), ec).string());
        }
        return fds;
    };
    auto round = [] {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\fds");
        HANDLE m2 = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\fds");
        // A blocked wait on a named mutex (eventfd, inotify) while another thread owns it.
        std::thread owner([&] {
            WaitForSingleObject(m, INFINITE);
            Sleep(20);
            ReleaseMutex(m);
        });
        Sleep(5);
        HANDLE hs[2] = {m2, e};
        if (WaitForMultipleObjects(2, hs, FALSE, 5000) == WAIT_OBJECT_0) ReleaseMutex(m2);
        owner.join();
        // A thread with a queue and a timer.
        HANDLE t = CreateThread(nullptr, 0, [](void*) -> DWORD {
            SetTimer(nullptr, 0, 10, nullptr);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_TIMER);
            return 0;
        }, nullptr, 0, nullptr);
        WaitForSingleObject(t, 5000);
        HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, u"Global\\fds");
        void* v = MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        UnmapViewOfFile(v);
        kivo::platform::SharedCells cells;
        cells.Open("fds", 2);
        cells.TryClaim(0);
        for (HANDLE h : {e, m, m2, t, s}) CloseHandle(h);
    };
    // A blocking wait makes the calling thread's own wake-up descriptor, which stays.
    HANDLE warm = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(warm, 1);
    CloseHandle(warm);
    auto before = openFds();
    for (int i = 0; i < 3; ++i) round();
    // A thread drops its own reference to its handle's object just after signalling it.
    auto after = openFds();
    for (int i = 0; i < 100 && after != before; ++i) {
        Sleep(10);
        after = openFds();
    }
    EXPECT_EQ(before.size(), after.size());
    for (auto& f : after)
        if (after.count(f) > before.count(f)) ADD_FAILURE() << "still open: " << f;
}

#endif

}  // namespace
