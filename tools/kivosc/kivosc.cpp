// kivosc: the service manager from the command line.
//
//   kivosc query NAME
//   kivosc start NAME
//   kivosc stop NAME
//   kivosc control NAME CODE [EVENT [DATA]]
//
//   kivosc --help | --version
//
// Exit status: 0 done, 1 the service manager refused or failed (the message names the Win32 code),
// 2 wrong usage, 3 (query) the service is not running.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kivo/platform/clock.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/service.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "kivosc_args.h"

using namespace kivo::platform;
using namespace kivosc;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;
// 60000 ms, about 60 seconds: how long start and stop poll for the service to settle.
constexpr DWORD kWaitLimitMs = 60000;

const char* kUsage =
    "usage: kivosc query NAME\n"
    "       kivosc start NAME\n"
    "       kivosc stop NAME\n"
    "       kivosc control NAME CODE [EVENT [DATA]]\n"
    "       kivosc --help | --version\n"
    "\n"
    "query exits with 3 when the service is not running.\n"
    "\n"
    "CODE   1..255 or a name: stop pause continue interrogate shutdown paramchange netbindadd\n"
    "       netbindremove netbindenable netbinddisable deviceevent hardwareprofilechange powerevent\n"
    "       sessionchange preshutdown timechange triggerevent\n"
    "EVENT  a number, or for powerevent: suspend resumesuspend resumeautomatic resumecritical\n"
    "       powerstatuschange batterylow oemevent powersettingchange; for sessionchange:\n"
    "       console_connect console_disconnect remote_connect remote_disconnect logon logoff lock\n"
    "       unlock remote_control\n"
    "DATA   sessionchange: the session id; powersettingchange: SETTING=VALUE, SETTING a GUID or\n"
    "       powerscheme_personality active_powerscheme acdc_power_source battery_percentage_remaining\n"
    "       idle_background_task system_awaymode monitor_power_on, VALUE a number, a GUID or\n"
    "       min_power_savings max_power_savings typical_power_savings; otherwise a number (4 bytes)\n"
    "       or hex:BYTES\n";

// A null problem prints only the usage text, which happens on a run with no arguments. Every call
// exits with 2.
int Usage(const char* problem) {
    if (problem) std::fprintf(stderr, "kivosc: %s\n", problem);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// Prints the Win32 code both as text and as a number. ERROR_BADDB also names the damaged database
// file, or "(unknown file)" when RegDamagedDatabase returns an empty path. Returns 1.
int Failed(const char* what, const std::string& name, DWORD err) {
    std::fprintf(stderr, "kivosc: %s %s: %s (%u)\n", what, name.c_str(), ErrorText(err), err);
    if (err == ERROR_BADDB) {
        std::string file = RegDamagedDatabase();
        std::fprintf(stderr,
                     "kivosc: the registry database %s is damaged: restore it from a backup, or move it aside to "
                     "start over from the defaults (then reinstall the services)\n",
                     file.empty() ? "(unknown file)" : file.c_str());
    }
    return kExitFailed;
}

// Joins the names of the set flags with spaces, in table order, and ignores bits that are not in
// the table. For example, STOP|SHUTDOWN gives "STOP SHUTDOWN", and a value with no listed bit
// gives "none".
std::string AcceptedText(DWORD accepted) {
    static const struct {
        DWORD flag;
        const char* name;
    } kFlags[] = {
        {SERVICE_ACCEPT_STOP, "STOP"},
        {SERVICE_ACCEPT_PAUSE_CONTINUE, "PAUSE_CONTINUE"},
        {SERVICE_ACCEPT_SHUTDOWN, "SHUTDOWN"},
        {SERVICE_ACCEPT_PARAMCHANGE, "PARAMCHANGE"},
        {SERVICE_ACCEPT_NETBINDCHANGE, "NETBINDCHANGE"},
        {SERVICE_ACCEPT_HARDWAREPROFILECHANGE, "HARDWAREPROFILECHANGE"},
        {SERVICE_ACCEPT_POWEREVENT, "POWEREVENT"},
        {SERVICE_ACCEPT_SESSIONCHANGE, "SESSIONCHANGE"},
        {SERVICE_ACCEPT_PRESHUTDOWN, "PRESHUTDOWN"},
        {SERVICE_ACCEPT_TIMECHANGE, "TIMECHANGE"},
        {SERVICE_ACCEPT_TRIGGEREVENT, "TRIGGEREVENT"},
    };
    std::string out;
    for (const auto& f : kFlags) {
        if (accepted & f.flag) {
            if (!out.empty()) out += ' ';
            out += f.name;
        }
    }
    return out.empty() ? "none" : out;
}

void PrintStatus(const std::string& name, const SERVICE_STATUS_PROCESS& st) {
    std::printf("%s: %s", name.c_str(), ServiceStateName(st.dwCurrentState));
    // The pid is printed only when it is non-zero.
    if (st.dwProcessId) std::printf(" (pid %u)", st.dwProcessId);
    std::printf("\n  type 0x%x, accepts 0x%x (%s), exit code %u, checkpoint %u, wait hint %u ms\n",
                st.dwServiceType, st.dwControlsAccepted, AcceptedText(st.dwControlsAccepted).c_str(),
                st.dwWin32ExitCode, st.dwCheckPoint, st.dwWaitHint);
}

bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS* st, DWORD* err) {
    DWORD needed = 0;
    // The buffer is one fixed-size struct, so needed is never looked at. On failure, GetLastError
    // is kept in err for Failed.
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(st), sizeof *st, &needed))
        return true;
    *err = GetLastError();
    return false;
}

// Polls until the state is one of the two wanted ones (or the limit passes).
bool WaitFor(SC_HANDLE service, DWORD a, DWORD b, SERVICE_STATUS_PROCESS* st, DWORD* err) {
    // The deadline is fixed once, so the total wait stays near kWaitLimitMs however long each
    // query takes.
    const ULONGLONG deadline = GetTickCount64() + kWaitLimitMs;
    for (;;) {
        // A failing query ends the wait with that query's own error.
        if (!Query(service, st, err)) return false;
        if (st->dwCurrentState == a || st->dwCurrentState == b) return true;
        // The state is checked before the deadline, so a service that settles on the final poll
        // still counts as success.
        if (GetTickCount64() >= deadline) {
            *err = ERROR_SERVICE_REQUEST_TIMEOUT;
            return false;
        }
        // Sleeping 50 ms between polls means at most about 1200 queries within the limit.
        Sleep(50);
    }
}

int Run(int argc, char** argv) {
    // With no command at all, plain usage is printed. With a command but no name, the problem is
    // reported.
    if (argc < 3) return Usage(argc < 2 ? nullptr : "missing service name");
    std::string cmd = argv[1];
    std::string name = argv[2];
    std::u16string wname = ToUtf16(name);

    ControlArgs control;
    if (cmd == "control") {
        // control takes a CODE and at most an EVENT and DATA, which is 4 to 6 arguments counting
        // argv[0].
        if (argc < 4) return Usage("missing control code");
        if (argc > 6) return Usage("too many arguments");
        std::string problem;
        // Arguments that were not given are passed as null, so that ParseControlArgs can tell them
        // apart from empty strings.
        if (!ParseControlArgs(argv[3], argc > 4 ? argv[4] : nullptr, argc > 5 ? argv[5] : nullptr, &control, &problem))
            return Usage(problem.c_str());
    } else if (cmd == "query" || cmd == "start" || cmd == "stop") {
        if (argc > 3) return Usage("too many arguments");
    } else {
        return Usage(("unknown command: " + cmd).c_str());
    }

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return Failed("open", "service manager", GetLastError());
    // query asks only for status rights. start, stop and control open the service with
    // SERVICE_ALL_ACCESS, so they fail at this open wherever that access is not granted.
    DWORD access = cmd == "query" ? SERVICE_QUERY_STATUS : SERVICE_ALL_ACCESS;
    SC_HANDLE service = OpenServiceW(manager, wname.c_str(), access);
    if (!service) {
        DWORD err = GetLastError();
        // The manager handle is closed before returning, because the common cleanup at the end is
        // not reached from here.
        CloseServiceHandle(manager);
        return Failed(cmd.c_str(), name, err);
    }

    int rc = kExitOk;
    SERVICE_STATUS_PROCESS st{};
    DWORD err = 0;
    if (cmd == "query") {
        if (Query(service, &st, &err)) {
            PrintStatus(name, st);
            // Every state other than running gives exit status 3, pending states included.
            if (st.dwCurrentState != SERVICE_RUNNING) rc = kExitNotRunning;
        } else {
            rc = Failed("query", name, err);
        }
    } else if (cmd == "start") {
        if (!StartServiceW(service, 0, nullptr)) {
            rc = Failed("start", name, GetLastError());
        } else if (!WaitFor(service, SERVICE_RUNNING, SERVICE_STOPPED, &st, &err)) {
            rc = Failed("start", name, err);
        } else {
            PrintStatus(name, st);
            if (st.dwCurrentState != SERVICE_RUNNING) {
                std::fprintf(stderr, "kivosc: start %s: the service stopped while starting (exit code %u)\n",
                             name.c_str(), st.dwWin32ExitCode);
                rc = kExitFailed;
            }
        }
    } else if (cmd == "stop") {
        SERVICE_STATUS s{};
        if (!ControlService(service, SERVICE_CONTROL_STOP, &s)) {
            rc = Failed("stop", name, GetLastError());
        } else if (!WaitFor(service, SERVICE_STOPPED, SERVICE_STOPPED, &st, &err)) {
            rc = Failed("stop", name, err);
        } else {
            PrintStatus(name, st);
        }
    } else {
        SERVICE_STATUS after{};
        DWORD handlerResult = 0;
        // This call returns its error code directly, 0 on success, rather than a BOOL plus
        // GetLastError. handlerResult holds what the service's handler returned.
        err = SendServiceControl(service, control.code, control.eventType,
                                 control.data.empty() ? nullptr : control.data.data(), DWORD(control.data.size()),
                                 &after, &handlerResult);
        const char* codeName = ServiceControlName(control.code);
        if (err != 0) {
            rc = Failed("control", name, err);
        } else {
            // An empty codeName drops the parentheses, so a code with no name prints as just its
            // number.
            std::printf("%s: control %u%s%s%s, event 0x%x, %zu data bytes: handler returned %u (%s); %s\n",
                        name.c_str(), control.code, *codeName ? " (" : "", codeName, *codeName ? ")" : "",
                        control.eventType, control.data.size(), handlerResult, ErrorText(handlerResult),
                        ServiceStateName(after.dwCurrentState));
        }
    }
    // The service handle is released before the manager that opened it, on every path that got
    // this far.
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return rc;
}

}  // namespace

// --help, -h and --version are honoured only as the sole argument. They print to stdout and exit
// 0, unlike Usage, which prints to stderr and exits 2.
int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kivosc %s\n", KIVO_VERSION);
        return kExitOk;
    }
    return Run(argc, argv);
}
