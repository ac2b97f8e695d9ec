// kivolog live: a terminal view of the running service for servers and SSH sessions.
#include "live.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "apps.h"
#include "kivo/AppEnergyFile.h"
#include "kivo/PipeCommand.h"
#include "kivo/PipeCl.h"
#include "kivo/ServiceWatch.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/power.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"

namespace kivolog_cli {

namespace {

// The machine has no system battery (a desktop, or a notebook with its battery taken out).
bool NoSystemBattery() {
    SYSTEM_POWER_STATUS st{};
    return GetSystemPowerStatus(&st) && st.BatteryFlag == 128;
}

// The service names where its power-draw readings come from in the runtime folder.
std::string ReadSource() {
    std::string s;
    kivo::platform::Files()->ReadWholeFile(kivo::platform::ToUtf16(kivo::platform::RuntimeDir() + "/kivomonsv.source"),
                                           &s);
    s = s.substr(0, s.find('\n'));
    return s.empty() ? "unknown" : s;
}

// kivolog top instead of kivolog live; whether the table is drawn on a terminal.
bool g_bTop = false;
bool g_bTopTerminal = false;
bool g_bTopMissingSaid = false;

void PrintTop() {
    kivo::apps::LiveApps live;
    const uint32_t err = kivo::apps::ReadLiveFile(&live);
    if (err != 0) {
        if (!g_bTopMissingSaid)
            std::printf("the service shares no power among applications (switched off by DevInfo AppAttribution, "
                        "or no CPU times to read)\n");
        g_bTopMissingSaid = true;
        return;
    }
    g_bTopMissingSaid = false;
    const std::string table = FormatTop(live, 15);
    std::printf("%s%s\n", g_bTopTerminal ? "\033[H\033[2J" : "", table.c_str());
}

// The registration and whether notices still come: a client the service dropped (it did not take its
// notices for a while) hears nothing more, finds that out from the silence, and registers again.
struct Live {
    CPipeCl pipe;
    std::mutex lock;
    CServiceWatch watch{5000};
};

DWORD OnNotice(PIPE_EVENT* pEvent, LPVOID lpData) {
    auto* live = static_cast<Live*>(lpData);
    CPipeCl* pipe = &live->pipe;
    if (!pEvent) return 0;
    if (pEvent->dwEvent == PIPEEVENT_VALIDATE) {
        pEvent->dwRetCode = PIPEACK_ACCEPTED;
        return 0;
    }
    if (pEvent->dwEvent != PIPEEVENT_RECEIVED || pEvent->dwDataSize < 4) return 0;
    BYTE buf[sizeof(PIPEDATA_SYSINFO)] = {};
    const DWORD n = pipe->GetReceivedData(buf, sizeof buf);
    const PipeCommand cmd = DecodePipeCommand(buf, n);
    if (cmd.dwCommand == PIPECMD_NOTIFY_SYSINFO && cmd.bExactSize) {
        std::lock_guard<std::mutex> lock(live->lock);
        live->watch.Notice(GetTickCount64());
    }
    if (cmd.dwCommand == PIPECMD_NOTIFY_SYSINFO && cmd.bExactSize && g_bTop) {
        PrintTop();
    } else if (cmd.dwCommand == PIPECMD_NOTIFY_SYSINFO && cmd.bExactSize) {
        const PIPEDATA_SYSINFO& info = cmd.stSysInfo;
        // The notice says AC and 0 % for a machine without a battery; only the machine itself tells that
        // apart from an empty battery on AC.
        const bool noBattery = info.byBatteryStatus == 1 && info.byBatteryLifePercent == 0 && NoSystemBattery();
        std::printf("%s\n", FormatLiveNotice(info, ReadSource(), noBattery).c_str());
    } else if (cmd.dwCommand == PIPECMD_SWITCH_FUNCTION && cmd.bComplete) {
        std::printf("logging switched %s\n", cmd.dwFunction ? "on" : "off");
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

std::string FormatLiveNotice(const PIPEDATA_SYSINFO& info, const std::string& source, bool noBattery) {
    WCHAR plan[PIPEDATA_POWERPLAN_LEN];
    std::memcpy(plan, info.szPowerPlan, sizeof plan);
    plan[PIPEDATA_POWERPLAN_LEN - 1] = 0;
    std::string level = info.byKIVOLevel ? std::to_string(info.byKIVOLevel) : std::string("-");
    const unsigned percent = info.byBatteryLifePercent;
    std::string battery;
    switch (info.byBatteryStatus) {
        case 1: battery = noBattery ? "AC, no battery" : "AC " + std::to_string(percent) + "%"; break;
        case 2: battery = "battery " + std::to_string(percent) + "%"; break;
        case 3: battery = "charging " + std::to_string(percent) + "%"; break;
        default: battery = "power unknown"; break;
    }
    char line[512];
    std::snprintf(line, sizeof line, "%4.0f W  plan \"%s\"  %s  level %s  (%s)", info.dbWatt,
                  kivo::platform::ToUtf8(plan).c_str(), battery.c_str(), level.c_str(), source.c_str());
    return line;
}

int RunTop() {
    g_bTop = true;
    g_bTopTerminal = isatty(STDOUT_FILENO) == 1;
    return RunLive();
}

int RunLive() {
    // SIGINT and SIGTERM are taken by sigwait below; blocked before the pipe's threads start, so that
    // none of them is interrupted and the unregistration runs on this thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Live live;
    live.watch = CServiceWatch(CServiceWatch::ServiceIntervalMs());
    DWORD id = 0;
    const DWORD ret = live.pipe.Initialize(PIPECL_MODE_RECEIVE, PIPE_NAME_SUFFIX, &id, OnNotice, &live, nullptr);
    if (ret != 0) {
        std::fprintf(stderr, "kivolog: %s\n", CPipeCl::DescribeFailure(ret, PIPE_NAME_SUFFIX).c_str());
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(live.lock);
        live.watch.Registered(GetTickCount64(), id);
    }
    std::fprintf(stderr, "kivolog: watching the live readings (client %u); Ctrl-C to stop\n", id);
    // The service removes its control pipe when it stops; look every second whether it is still there,
    // and whether its notices still come.
    const std::u16string ctrl = kivo::platform::ToUtf16(kivo::platform::RuntimeDir() + "/pipe/ctrlpipe_KIVOViewer");
    const timespec second{1, 0};
    for (;;) {
        if (sigtimedwait(&stop, nullptr, &second) > 0) break;
        if (!kivo::platform::Files()->Exists(ctrl)) {
            live.pipe.Finalize(nullptr);
            std::fprintf(stderr, "kivolog: the monitoring service stopped\n");
            return 1;
        }
        CServiceWatch::Action action;
        {
            std::lock_guard<std::mutex> lock(live.lock);
            action = live.watch.Check(GetTickCount64());
        }
        if (action == CServiceWatch::Action::kNone) continue;
        if (action == CServiceWatch::Action::kLost)
            std::fprintf(stderr, "kivolog: no reading from the service for %u ms: registering again\n",
                         live.watch.SilenceLimitMs());
        // The old registration (should the service still have it) is given up first.
        live.pipe.Finalize(nullptr);
        const DWORD again = live.pipe.Initialize(PIPECL_MODE_RECEIVE, PIPE_NAME_SUFFIX, &id, OnNotice, &live, nullptr);
        {
            std::lock_guard<std::mutex> lock(live.lock);
            live.watch.Registered(GetTickCount64(), again == 0 ? id : 0);
        }
        if (again == 0)
            std::fprintf(stderr, "kivolog: registered again (client %u)\n", id);
        else
            std::fprintf(stderr, "kivolog: %s; trying again\n", CPipeCl::DescribeFailure(again, PIPE_NAME_SUFFIX).c_str());
    }
    live.pipe.Finalize(nullptr);
    std::fprintf(stderr, "kivolog: unregistered\n");
    return 0;
}

}  // namespace kivolog_cli
