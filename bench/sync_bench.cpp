// Kernel objects: cost of the uncontended paths and wake-up latency of the contended ones.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/testing/core.h"

namespace {

void MutexUncontended(benchmark::State& state) {
    // Argument 1 creates the named mutex and 0 an unnamed one. Neither is owned at creation.
    HANDLE m = CreateMutexW(nullptr, FALSE, state.range(0) ? u"Global\\bench_mutex" : nullptr);
    for (auto _ : state) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    CloseHandle(m);
}
BENCHMARK(MutexUncontended)->ArgName("named")->Arg(0)->Arg(1);

void MutexRecursive(benchmark::State& state) {
    // Owned from creation, so each wait in the loop re-enters a held mutex: the count goes to 2,
    // and the release brings it back to 1. The ReleaseMutex after the loop drops the initial
    // ownership.
    HANDLE m = CreateMutexW(nullptr, TRUE, u"Global\\bench_mutex_rec");
    for (auto _ : state) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    ReleaseMutex(m);
    CloseHandle(m);
}
BENCHMARK(MutexRecursive);

// Two threads of one process take turns on one named mutex (each iteration: one acquire + release
// while the other thread wants it too).
void MutexContendedThreads(benchmark::State& state) {
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\bench_mutex_threads");
    std::atomic<bool> stop{false};
    // The other thread contends until stop is set, checking it once per acquire and release.
    std::thread other([&] {
        while (!stop) {
            WaitForSingleObject(m, INFINITE);
            ReleaseMutex(m);
        }
    });
    for (auto _ : state) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    // The main thread no longer holds the mutex, so the other thread's pending wait completes, it
    // sees stop and exits, and join returns.
    stop = true;
    other.join();
    CloseHandle(m);
}
BENCHMARK(MutexContendedThreads)->UseRealTime();

// Another process holds the mutex for short turns: waits here sleep in poll and are woken by the
// release (lock-file change seen through inotify).
void MutexContendedProcesses(benchmark::State& state) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child opens the mutex by the same name, so both processes share it. It holds each
        // turn for 50 µs and loops until it is killed.
        HANDLE cm = CreateMutexW(nullptr, FALSE, u"Global\\bench_mutex_procs");
        for (;;) {
            WaitForSingleObject(cm, INFINITE);
            usleep(50);
            ReleaseMutex(cm);
        }
    }
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\bench_mutex_procs");
    for (auto _ : state) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    CloseHandle(m);
}
// A fixed 2000 iterations, because every wait may sleep behind the child's 50 µs turns.
BENCHMARK(MutexContendedProcesses)->UseRealTime()->Iterations(2000);

void EventSetWait(benchmark::State& state) {
    // Auto-reset: each wait returns at once and clears the signal for the next SetEvent.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) {
        SetEvent(e);
        WaitForSingleObject(e, INFINITE);
    }
    CloseHandle(e);
}
BENCHMARK(EventSetWait);

// Round trip between two threads through two auto-reset events.
void EventPingPong(benchmark::State& state) {
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Manual-reset and first in the wait array, so once set it wins over ping. The loop goes on
    // only while the result is ping's index.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread other([&] {
        HANDLE hs[2] = {stop, ping};
        while (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) SetEvent(pong);
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    SetEvent(stop);
    other.join();
    for (HANDLE h : {ping, pong, stop}) CloseHandle(h);
}
BENCHMARK(EventPingPong)->UseRealTime();

// Post to a worker that waits with MsgWaitForMultipleObjects and answers through an event.
void PostThreadMessageRoundTrip(benchmark::State& state) {
    HANDLE answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> tid{0};
    std::thread worker([&] {
        MSG msg;
        // Peeking creates the thread's message queue before tid is published; a PostThreadMessageW
        // to a thread without a queue fails.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        tid = GetCurrentThreadId();
        // WAIT_OBJECT_0 + 1 means posted messages arrived. The inner loop drains them all, setting
        // answered once per message, while stop ends the loop.
        while (MsgWaitForMultipleObjects(1, &stop, FALSE, INFINITE, QS_ALLPOSTMESSAGE) == WAIT_OBJECT_0 + 1) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) SetEvent(answered);
        }
    });
    while (!tid) std::this_thread::yield();
    for (auto _ : state) {
        // One posted message per iteration; the auto-reset answered event is then consumed by the
        // wait.
        PostThreadMessageW(tid, WM_USER, 0, 0);
        WaitForSingleObject(answered, INFINITE);
    }
    SetEvent(stop);
    worker.join();
    CloseHandle(answered);
    CloseHandle(stop);
}
BENCHMARK(PostThreadMessageRoundTrip)->UseRealTime();

void SharedCellsRead(benchmark::State& state) {
    kivo::platform::SharedCells cells;
    // The cells set is opened as "bench_cells" with 3 cells, and Add(2, 1) runs on cell 2 only, so
    // arguments 0 and 2 read the untouched cell and the added-to cell.
    cells.Open("bench_cells", 3);
    cells.Add(2, 1);
    for (auto _ : state) benchmark::DoNotOptimize(cells.Read(state.range(0)));
}
BENCHMARK(SharedCellsRead)->ArgName("cell")->Arg(0)->Arg(2);

void SharedCellsClaimRelease(benchmark::State& state) {
    kivo::platform::SharedCells cells;
    cells.Open("bench_cells", 3);
    for (auto _ : state) {
        // TryClaim and Release form one pair per iteration; DoNotOptimize keeps the claim's
        // result.
        benchmark::DoNotOptimize(cells.TryClaim(1));
        cells.Release(1);
    }
}
BENCHMARK(SharedCellsClaimRelease);

// One access to the sibling-running flag as the level library makes it: open, map, read, unmap, close.
void SectionFlagAccess(benchmark::State& state) {
    // keep holds the 8-byte mapping open, so OpenFileMappingW finds it by name on every iteration.
    HANDLE keep = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, u"Global\\MAP_TEST");
    for (auto _ : state) {
        HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\MAP_TEST");
        void* v = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
        uint64_t value;
        // Exactly 8 bytes are copied, the mapping's size.
        std::memcpy(&value, v, sizeof value);
        benchmark::DoNotOptimize(value);
        UnmapViewOfFile(v);
        CloseHandle(h);
    }
    CloseHandle(keep);
}
BENCHMARK(SectionFlagAccess);

}  // namespace

int main(int argc, char** argv) {
    // The root lives until main returns and covers every benchmark; an empty path ends the program
    // with 1 before anything runs.
    kivo::testing::ScratchRoot root("kivo-sync-bench");
    if (root.path().empty()) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
