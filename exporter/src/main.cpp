// kivoexporter: the power monitor's readings and history as Prometheus metrics, over HTTP and as a
// textfile for the node exporter.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KIVOLog.h"
#include "exporter.h"
#include "http.h"
#include "kivo/PipeCommand.h"
#include "kivo/PipeCl.h"
#include "kivo/PipeData.h"
#include "kivo/ServiceWatch.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/power.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "options.h"
#include "textfile.h"

namespace {

using namespace kivo_exporter;

// File names inside the textfile folder and the state folder.
constexpr const char* kTextfileName = "kivo.prom";
constexpr const char* kStateName = "counters";


// Where the service's readings come from, as it names it in the runtime folder.
std::string ReadSource() {
    std::string s;
    if (!ReadFileText(kivo::platform::RuntimeDir() + "/kivomonsv.source", &s)) return "unknown";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "unknown" : s;
}

BatteryReading ReadBatteries() {
    BatteryReading b;
    std::vector<std::u16string> paths;
    // When the batteries cannot be listed, the result says no battery is present.
    if (kivo::platform::EnumBatteryInterfaces(&paths) != 0) return b;
    for (const auto& path : paths) {
        kivo::platform::SupplyReading r;
        if (kivo::platform::ReadBatterySupply(kivo::platform::BatterySupplyName(path), &r) != 0 || !r.present) continue;
        b.present = true;
        // mWh times 3.6 is joules, e.g. 50000 mWh gives 180000 J. A battery of unknown capacity
        // marks a battery as present but adds no energy.
        if (r.capacityMWh != BATTERY_UNKNOWN_CAPACITY) b.energyJ += r.capacityMWh * 3.6;
    }
    return b;
}

// The pipe's receiver thread hands notices over here.
struct Receiver {
    CPipeCl pipe;
    Exporter* exporter = nullptr;
    std::string source;
    // Atomic because the receiver thread stores it and the main loop reads it.
    std::atomic<uint64_t> lastNotice{0};
};

DWORD OnPipeEvent(PIPE_EVENT* pEvent, LPVOID lpData) {
    auto* rx = static_cast<Receiver*>(lpData);
    if (!pEvent) return 0;
    if (pEvent->dwEvent == PIPEEVENT_VALIDATE) {
        pEvent->dwRetCode = PIPEACK_ACCEPTED;
        return 0;
    }
    // Only received data of at least 4 bytes is decoded. Validation requests are accepted and
    // other events ignored.
    if (pEvent->dwEvent != PIPEEVENT_RECEIVED || pEvent->dwDataSize < 4) return 0;
    BYTE buf[sizeof(PIPEDATA_SYSINFO)] = {};
    const DWORD n = rx->pipe.GetReceivedData(buf, sizeof buf);
    const PipeCommand cmd = DecodePipeCommand(buf, n);
    // The buffer holds one sysinfo notice; other commands and notices of another size are dropped.
    if (cmd.dwCommand != PIPECMD_NOTIFY_SYSINFO || !cmd.bExactSize) return 0;
    const PIPEDATA_SYSINFO& info = cmd.stSysInfo;
    SYSTEMTIME now;
    // Local and monotonic times are taken on the receiver thread as the notice arrives.
    GetLocalTime(&now);
    const uint64_t tick = GetTickCount64();
    rx->exporter->Notice(info, rx->source, now, tick);
    rx->lastNotice.store(tick);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string error;
    if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &opt, &error)) {
        std::fprintf(stderr, "kivoexporter: %s\nTry 'kivoexporter --help'.\n", error.c_str());
        // Exit code 2 for bad options, 1 for a server that cannot listen.
        return 2;
    }
    if (opt.help) {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    if (opt.version) {
        std::printf("kivoexporter %s\n", KIVO_VERSION);
        return 0;
    }

    // SIGINT and SIGTERM are taken by sigtimedwait below; blocked before any thread starts.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocking here, before any thread exists, makes every later thread inherit the mask, so the
    // signals stay pending for sigtimedwait instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // With SIGPIPE ignored, a write to a connection the client closed fails with an error instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);

    const DWORD interval = CServiceWatch::ServiceIntervalMs();
    // Notices further apart than the service's interval times kMissedIntervals are not joined.
    Exporter exporter(&KIVOLogRead, &ReadBatteries, KIVO_VERSION, uint64_t(interval) * CServiceWatch::kMissedIntervals);

    // The counters of the last run.
    const std::string stateDir = opt.stateDir.empty() ? kivo::platform::UnderRoot("var/lib/kivoexporter") : opt.stateDir;
    bool keepState = kivo::platform::MakeDirs(stateDir, 0755) == 0;
    if (!keepState)
        std::fprintf(stderr, "kivoexporter: cannot make %s: the counters start anew after a restart\n", stateDir.c_str());
    std::string state;
    // A missing state file is not an error. A state that LoadState refuses is reported and the
    // counters start anew. Loading comes before the first Refresh, as CounterBook requires.
    if (ReadFileText(stateDir + "/" + kStateName, &state) && !exporter.LoadState(state))
        std::fprintf(stderr, "kivoexporter: %s/%s is no state of this program; ignored\n", stateDir.c_str(), kStateName);

    DWORD ret = KIVOLogInitialize(KIVOLOG_MODE_READER, interval, 0, 0);
    // A store that cannot be opened is not fatal; the refresh step retries opening it on each
    // interval.
    if (ret != 0) std::fprintf(stderr, "kivoexporter: cannot open the power log (error %u); trying again\n", ret);
    bool storeOpen = ret == 0;
    SYSTEMTIME now;
    GetLocalTime(&now);
    if (storeOpen) exporter.Refresh(now);

    HttpServer http;
    if (opt.web) {
        HttpLimits limits;
        if (!http.Start(opt.listen, limits,
                        [&](std::string_view method, std::string_view path, std::string_view accept) {
                            return Answer(method, path, accept, [&](bool om) {
                                // Text requests share the cached page; OpenMetrics is rendered per
                                // request.
                                return om ? exporter.Render(Format::kOpenMetrics) : *exporter.Text();
                            });
                        },
                        &error)) {
            std::fprintf(stderr, "kivoexporter: %s\n", error.c_str());
            if (storeOpen) KIVOLogFinalize();
            return 1;
        }
        const std::string ports = ListeningPorts(opt.listen);
        std::fprintf(stderr, "kivoexporter: serving /metrics on %s:%d\n",
                     ports.substr(0, ports.rfind(':') == std::string::npos ? 0 : ports.rfind(':')).c_str(), http.Port());
    }
    if (!opt.textfileDir.empty()) std::fprintf(stderr, "kivoexporter: writing %s/%s\n", opt.textfileDir.c_str(), kTextfileName);

    Receiver rx;
    rx.exporter = &exporter;
    CServiceWatch watch(interval);
    bool registered = false;
    uint64_t seenNotice = 0;
    const uint64_t intervalMs = uint64_t(opt.intervalSeconds * 1000);
    // The loop wakes five times a second (the service watch), or at every interval when that is shorter.
    const uint64_t stepMs = std::min<uint64_t>(200, intervalMs);
    const timespec step{0, long(stepMs) * 1000 * 1000};
    // Zero is never later than the tick, so the first pass of the loop refreshes and writes at
    // once.
    uint64_t nextRefresh = 0;   // the textfile is written right away
    DWORD lastTextfileError = 0;
    const std::string ctrl = kivo::platform::RuntimeDir() + "/pipe/ctrlpipe_KIVOViewer";
    auto registerNow = [&](uint64_t tick) {
        rx.source = ReadSource();
        DWORD id = 0;
        registered = rx.pipe.Initialize(PIPECL_MODE_RECEIVE, PIPE_NAME_SUFFIX, &id, OnPipeEvent, &rx, nullptr) == 0;
        // A failed registration marks the service down and tells the watch that no id is
        // registered.
        if (!registered) exporter.SetUp(false);
        watch.Registered(tick, registered ? id : 0);
    };
    registerNow(GetTickCount64());

    for (;;) {
        // sigtimedwait sleeps for one step and returns a signal number above 0 when SIGINT or
        // SIGTERM arrives.
        if (sigtimedwait(&stop, nullptr, &step) > 0) break;
        const uint64_t tick = GetTickCount64();
        // The watch only sees a notice tick that is new since the last pass.
        if (const uint64_t heard = rx.lastNotice.load(); heard != seenNotice) {
            seenNotice = heard;
            watch.Notice(heard);
        }
        // The service removes its control pipe when it stops.
        if (registered && !kivo::platform::Files()->Exists(kivo::platform::ToUtf16(ctrl))) {
            rx.pipe.Finalize(nullptr);
            registered = false;
            exporter.SetUp(false);
            watch.Registered(tick, 0);
        }
        // kLost marks the service down before registering again. kRegister only registers again.
        switch (watch.Check(tick)) {
            case CServiceWatch::Action::kLost:
                exporter.SetUp(false);
                if (registered) rx.pipe.Finalize(nullptr);
                registered = false;
                registerNow(tick);
                break;
            case CServiceWatch::Action::kRegister:
                if (registered) rx.pipe.Finalize(nullptr);
                registerNow(tick);
                break;
            case CServiceWatch::Action::kNone: break;
        }
        // The service watch runs on every step; the store, textfile and state run once per
        // interval.
        if (tick < nextRefresh) continue;
        nextRefresh = tick + intervalMs;
        if (!storeOpen) storeOpen = KIVOLogInitialize(KIVOLOG_MODE_READER, interval, 0, 0) == 0;
        GetLocalTime(&now);
        if (storeOpen) exporter.Refresh(now);
        if (!opt.textfileDir.empty()) {
            const DWORD r = ReplaceFile(opt.textfileDir, kTextfileName, *exporter.Text());
            // An error is logged only when it differs from the last one, so a lasting failure is
            // logged once and a recovery followed by a new failure is logged again.
            if (r != 0 && r != lastTextfileError)
                std::fprintf(stderr, "kivoexporter: cannot write %s/%s (error %u)\n", opt.textfileDir.c_str(),
                             kTextfileName, r);
            lastTextfileError = r;
        }
        if (keepState && ReplaceFile(stateDir, kStateName, exporter.SaveState()) != 0) {
            std::fprintf(stderr, "kivoexporter: cannot write %s/%s: the counters start anew after a restart\n",
                         stateDir.c_str(), kStateName);
            // After one failed write the state is no longer saved, including at exit.
            keepState = false;
        }
    }
    if (registered) rx.pipe.Finalize(nullptr);
    http.Stop();
    // Saved after the pipe and the HTTP server have stopped, so no notice arrives after the save.
    if (keepState) ReplaceFile(stateDir, kStateName, exporter.SaveState());
    if (storeOpen) KIVOLogFinalize();
    return 0;
}
