// Registry costs: one open-query-close of a DWORD value, one write, and one change notification
// round trip (set value -> event signalled) in-process and across two processes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/testing/core.h"

namespace {

// kKey serves the single-process benchmarks; kPing and kPong are the two keys of the cross-process
// round trip.
constexpr const char16_t* kKey = u"Software\\QEV\\KIVOViewer\\DevInfo";
constexpr const char16_t* kPing = u"Software\\Bench\\Ping";
constexpr const char16_t* kPong = u"Software\\Bench\\Pong";

using Root = kivo::testing::ScratchRoot;

// Creates or opens the key under HKEY_LOCAL_MACHINE. The result code is ignored, so a failure
// returns a null handle.
HKEY CreateKey(const char16_t* path) {
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    return k;
}

// Writes the 4 bytes of v as the REG_DWORD value "Interval" and returns the registry call's code.
LONG SetDword(HKEY k, DWORD v) {
    return RegSetValueExW(k, u"Interval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}

// The key is created, filled and closed before the loop, so each iteration pays for opening it by
// path.
void BM_OpenQueryClose(benchmark::State& state) {
    Root root;
    HKEY k = CreateKey(kKey);
    SetDword(k, 1000);
    RegCloseKey(k);
    for (auto _ : state) {
        HKEY h = nullptr;
        // The path is spelled in lower case while the key was created in mixed case; the open only
        // succeeds because key names compare without regard to case.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\qev\\kivoviewer\\devinfo", 0, KEY_READ, &h) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        // size goes in as the buffer length, 4. The check v != 1000 confirms that the value
        // written before the loop is the one read back.
        DWORD v = 0, type = 0, size = 4;
        if (RegQueryValueExW(h, u"Interval", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != 0 || v != 1000) {
            state.SkipWithError("query failed");
            break;
        }
        RegCloseKey(h);
    }
}
BENCHMARK(BM_OpenQueryClose);

// The key stays open across the loop, so only the query is timed. Its result is unchecked, and
// DoNotOptimize keeps the read value alive.
void BM_QueryOpenKey(benchmark::State& state) {
    Root root;
    HKEY k = CreateKey(kKey);
    SetDword(k, 1000);
    for (auto _ : state) {
        DWORD v = 0, type = 0, size = 4;
        RegQueryValueExW(k, u"Interval", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        benchmark::DoNotOptimize(v);
    }
    RegCloseKey(k);
}
BENCHMARK(BM_QueryOpenKey);

void BM_SetDword(benchmark::State& state) {
    Root root;
    HKEY k = CreateKey(kKey);
    // The pre-increment makes every write store a new value: 1, 2, 3, and so on.
    DWORD i = 0;
    for (auto _ : state)
        if (SetDword(k, ++i) != 0) {
            state.SkipWithError("set failed");
            break;
        }
    RegCloseKey(k);
}
BENCHMARK(BM_SetDword)->UseRealTime();

void BM_NotifyRoundTripInProcess(benchmark::State& state) {
    Root root;
    HKEY k = CreateKey(kKey);
    // Auto-reset, so each successful wait consumes the signal and the next iteration starts
    // unsignalled.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD i = 0;
    for (auto _ : state) {
        // A notification request reports a single change, so it is re-armed before every write.
        // Arming after the write could miss it.
        RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE);
        SetDword(k, ++i);
        if (WaitForSingleObject(ev, 5000) != WAIT_OBJECT_0) {
            state.SkipWithError("no notification");
            break;
        }
    }
    RegCloseKey(k);
    CloseHandle(ev);
}
BENCHMARK(BM_NotifyRoundTripInProcess)->UseRealTime();

// The other process of the cross-process round trip: on every change below Ping it sets a value in
// Pong (re-arming first, so no ping is missed).
int Echo() {
    // The child opens the same Ping and Pong keys; the parent passes its root in KIVO_ROOT before
    // exec.
    HKEY ping = CreateKey(kPing), pong = CreateKey(kPong);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Armed before "ready" is printed, so the parent's first write, which follows the handshake,
    // cannot be missed.
    RegNotifyChangeKeyValue(ping, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE);
    std::puts("ready");
    // stdout is redirected into a pipe and is therefore fully buffered; without the flush, the
    // parent's read would not see "ready".
    std::fflush(stdout);
    DWORD i = 0;
    for (;;) {
        // The echo returns only if a wait fails; otherwise it loops until the parent sends
        // SIGTERM.
        if (WaitForSingleObject(ev, INFINITE) != WAIT_OBJECT_0) return 1;
        RegNotifyChangeKeyValue(ping, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE);
        SetDword(pong, ++i);
    }
}

// The path of this executable, set in main, so the child can re-execute it with --echo.
std::string g_self;

void BM_NotifyRoundTripCrossProcess(benchmark::State& state) {
    Root root;
    HKEY ping = CreateKey(kPing), pong = CreateKey(kPong);
    int out[2];
    // The child's stdout goes into out[1], and the parent reads the handshake from out[0].
    if (pipe(out) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Redirects the child's stdout to the pipe before exec, so Echo's "ready" reaches the
        // parent.
        dup2(out[1], 1);
        close(out[0]);
        setenv("KIVO_ROOT", root.path().c_str(), 1);
        // main dispatches --echo to Echo. _exit runs only if exec fails, and it skips the parent's
        // exit-time handlers.
        execl(g_self.c_str(), g_self.c_str(), "--echo", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Closing the parent's write end lets read return 0, not block, if the child exits without
    // writing.
    close(out[1]);
    char buf[16] = {};
    // At most 15 bytes are read into a zeroed buffer, and only the first 5 are compared.
    if (read(out[0], buf, sizeof buf - 1) <= 0 || std::strncmp(buf, "ready", 5) != 0) {
        state.SkipWithError("echo process did not start");
    } else {
        HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        DWORD i = 0;
        for (auto _ : state) {
            // Pong is armed before Ping is written, so the echo's answer is the change this wait
            // sees.
            RegNotifyChangeKeyValue(pong, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE);
            SetDword(ping, ++i);
            if (WaitForSingleObject(ev, 5000) != WAIT_OBJECT_0) {
                state.SkipWithError("no answer");
                break;
            }
        }
        CloseHandle(ev);
        state.SetLabel("two writes + two notifications per iteration");
    }
    // Runs whether or not the handshake succeeded; waitpid reaps the child.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    RegCloseKey(ping);
    RegCloseKey(pong);
}
BENCHMARK(BM_NotifyRoundTripCrossProcess)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    g_self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Checked before benchmark::Initialize, so the benchmark library never sees the --echo flag.
    if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) return Echo();
    benchmark::Initialize(&argc, argv);
    // Any argument the library did not consume ends the program with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
