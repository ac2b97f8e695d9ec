// A service for the tests: the service framework with operations that write down every call.
//
//   svc_probe /INSTALL path | /UNINSTALL | /START | /STOP   as any service program (name below)
//   svc_probe                                              run as the service
//
// The service name is $KIVO_PROBE_NAME (set by the test for the command line) or, when the service
// manager started it, $KIVO_SVC_NAME; default "kivoprobe". Each call is appended as one line to
// R/var/lib/<name>.calls. Configuration, HKLM\Software\KivoProbe\<name>:
//   "FailStart"   DWORD  BeforeMainLoop returns it (0: start normally)
//   "StartDelay"  DWORD  ms BeforeMainLoop waits first
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kivo/Reg.h"
#include "kivo/Service.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/root.h"
#include "kivo/platform/service.h"
#include "kivo/platform/text.h"

namespace {

// Service name used for the log file and the configuration key; main may replace it from the
// environment before any call is logged.
std::string g_name = "kivoprobe";

// Opens, appends and closes for each line, so every call is on disk as soon as it is made and the
// tests can read the log at any time; O_APPEND puts each line at the end. If the file cannot be
// opened the line is dropped, and write errors are ignored.
void Note(const std::string& line) {
    std::string path = kivo::platform::CommonAppDataDir() + "/" + g_name + ".calls";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

// Two lowercase hex digits per byte, in memory order: the four bytes 01 00 00 00 give "01000000";
// buf holds two digits and the terminator.
std::string Hex(const void* p, size_t n) {
    std::string out;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<const unsigned char*>(p)[i]);
        out += buf;
    }
    return out;
}

// Both numbers are always passed, and a format with one conversion leaves b unused; the result is
// cut to 127 characters.
std::string Fmt(const char* fmt, unsigned a, unsigned b = 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// Reads a DWORD from HKLM\Software\KivoProbe\<name>; when the key cannot be opened the result is
// 0, which means no delay and a normal start.
DWORD Config(const char16_t* value) {
    CReg reg;
    std::u16string key = u"Software\\KivoProbe\\" + kivo::platform::ToUtf16(g_name);
    DWORD v = 0;
    if (reg.OpenKey(key.c_str(), KEY_READ) == 0) reg.QueryDWORDValue(value, &v);
    return v;
}

class CProbe : public CService {
public:
    // Stop and shutdown end the main loop, which leads on to AfterMainLoop; pause only logs and
    // leaves the service running.
    DWORD OnStop() override {
        Note("stop");
        TerminateMainLoop();
        return 0;
    }
    DWORD OnShutdown() override {
        Note("shutdown");
        TerminateMainLoop();
        return 0;
    }
    DWORD OnPause() override {
        Note("pause");
        return 0;
    }
    DWORD OnInterrogate() override {
        Note("interrogate");
        return 0;
    }
    // The type is printed in hex; with data, a power-setting change logs the setting's bytes and
    // its data bytes, and any other type only notes that data was present.
    DWORD OnPowerEvent(DWORD type, LPVOID data) override {
        std::string line = Fmt("power type=%x", type);
        if (!data) {
            line += " data=null";
        } else if (type == PBT_POWERSETTINGCHANGE) {
            const auto* s = static_cast<const POWERBROADCAST_SETTING*>(data);
            line += " setting=" + Hex(&s->PowerSetting, sizeof s->PowerSetting) + " value=" + Hex(s->Data, s->DataLength);
        } else {
            line += " data=set";
        }
        Note(line);
        return 0;
    }
    // Built from two Fmt calls because Fmt takes at most two numbers.
    DWORD OnSessionChange(DWORD type, LPVOID data) override {
        if (!data) {
            Note(Fmt("session type=%x data=null", type));
        } else {
            const auto* n = static_cast<const WTSSESSION_NOTIFICATION*>(data);
            Note(Fmt("session type=%x id=%u", type, n->dwSessionId) + Fmt(" size=%u", n->cbSize));
        }
        return 0;
    }
    // 0x55 is a distinct return value, so the tests can check that the handler's result is passed
    // back.
    DWORD OnUnknownEvent(DWORD code, DWORD type) override {
        Note(Fmt("unknown code=%x type=%x", code, type));
        return 0x55;
    }
    // Logged before the delay; a non-zero return fails the start-up with that value, which the
    // tests read as the exit status of /START and as the service's exit code.
    DWORD BeforeMainLoop(SERVICE_STATUS_HANDLE) override {
        Note("before");
        if (DWORD delay = Config(u"StartDelay")) Sleep(delay);
        return Config(u"FailStart");
    }
    // Runs once the main loop has ended, and also after a failed start-up; it opens its own
    // manager connection to log the state an outside querier sees at this point, or query-failed.
    DWORD AfterMainLoop(SERVICE_STATUS_HANDLE) override {
        // What a querier sees while we clean up.
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        std::u16string name = kivo::platform::ToUtf16(g_name);
        SC_HANDLE h = scm ? OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS st{};
        if (h && QueryServiceStatus(h, &st)) {
            Note(Fmt("after state=%u", st.dwCurrentState));
        } else {
            Note("after query-failed");
        }
        if (h) CloseServiceHandle(h);
        if (scm) CloseServiceHandle(scm);
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // KIVO_PROBE_NAME, set by tests for command-line runs, takes precedence over KIVO_SVC_NAME;
    // empty values are ignored.
    if (const char* n = std::getenv("KIVO_PROBE_NAME"); n && *n) {
        g_name = n;
    } else if (const char* s = std::getenv("KIVO_SVC_NAME"); s && *s) {
        g_name = s;
    }
    g_TraceLog.Initialize(u"Software\\QEV\\KIVOViewer\\DbgLog");
    std::vector<std::u16string> args;
    for (int i = 0; i < argc; ++i) args.push_back(kivo::platform::ToUtf16(argv[i]));
    // Pointers into args, which must outlive wargv; null-terminated like argv.
    std::vector<LPWSTR> wargv;
    for (auto& a : args) wargv.push_back(a.data());
    wargv.push_back(nullptr);

    CProbe probe;
    std::u16string name = kivo::platform::ToUtf16(g_name);
    // Dependencies default to winmgmt; the two appended nulls end the double-null-terminated list,
    // and the size passed counts them, in bytes.
    std::u16string deps = kivo::platform::ToUtf16(std::getenv("KIVO_PROBE_DEPENDS") ? std::getenv("KIVO_PROBE_DEPENDS") : "winmgmt");
    deps.push_back(u'\0');
    deps.push_back(u'\0');
    probe.Initialize(name.c_str(), u"Kivo probe", u"Service used by the tests.", deps.c_str(),
                     DWORD(deps.size() * sizeof(char16_t)));
    DWORD result = 0;
    // When ArgCheck returns false the process runs as the service through ServiceEntry; otherwise
    // result keeps what ArgCheck set.
    if (!probe.ArgCheck(argc, wargv.data(), &result)) result = probe.ServiceEntry();
    probe.Finalize();
    g_TraceLog.Close();
    // An exit status holds only 8 bits, so larger results are clamped to 255; 31 passes through
    // unchanged.
    return result > 255 ? 255 : int(result);
}
