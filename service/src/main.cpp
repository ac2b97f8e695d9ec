// kivomonsv: the monitoring service and its own installer.
//
//   kivomonsv /INSTALL path [/D]   register (automatic start; /D delayed)
//   kivomonsv /UNINSTALL           stop and remove
//   kivomonsv /START | /STOP       start or stop the service
//   kivomonsv                      run as the service (started by the service manager)
//   kivomonsv --help | --version
//
// The exit status is the action's result (a Win32 code; codes above 255 exit with 255 and are named
// on standard error).
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Resource.h"
#include "ServiceCtrl.h"
#include "kivo/ServiceWait.h"
#include "kivo/Reg.h"
#include "kivo/TraceLog.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/text.h"
#include "kivo/platform/window.h"

namespace {

constexpr const char16_t* REGKEY_PATH_DBGLOG = u"Software\\QEV\\KIVOViewer\\DbgLog";
constexpr const char16_t* REGKEY_PATH_KIVOVIEWER = u"Software\\QEV\\KIVOViewer";
constexpr const char16_t* REGENTRY_SVWAITTIME = u"ServiceWaitTime";
constexpr const char16_t* SERVICE_NAME = u"kivomonsv";
constexpr const char16_t* WMI_SERVICE_NAME = u"winmgmt";
constexpr DWORD kDefaultServiceWaitTime = 60000;

}  // namespace

int wmain(int argc, LPWSTR* argv) {
    CServiceCtrl Svc;

    g_TraceLog.Initialize(REGKEY_PATH_DBGLOG);
    KIVO_TRACE(0, u"========== WELCOME (kivomonsv) ==========");

    WCHAR szDisplayName[256] = {};
    WCHAR szDescription[1024] = {};
    LoadResString(IDS_SERVICE_DISPLAYNAME, szDisplayName, 256);
    LoadResString(IDS_SERVICE_DESCRIPTION, szDescription, 1024);

    // The dependency list: "winmgmt" alone, double-NUL-terminated.
    static const char16_t szDependencies[] = u"winmgmt\0";
    Svc.Initialize(SERVICE_NAME, szDisplayName, szDescription, szDependencies, DWORD(sizeof szDependencies));

    DWORD dwRet = ERROR_SUCCESS;
    if (Svc.ArgCheck(argc, argv, &dwRet)) {
        KIVO_TRACE(0, u"Svc.ArgCheck(%s). (retcode: %u)", argc > 1 ? argv[1] : u"", dwRet);
        Svc.Finalize();
        KIVO_TRACE(0, u"========== GOODBYE (kivomonsv) ==========");
        g_TraceLog.Close();
        return int(dwRet);
    }

    DWORD dwSvWaitLimit = kDefaultServiceWaitTime;
    {
        CReg reg;
        DWORD dwErr = reg.OpenKey(REGKEY_PATH_KIVOVIEWER, KEY_READ);
        if (dwErr != ERROR_SUCCESS) {
            KIVO_TRACE(0, u"Error in OpenKey(). code:%u", dwErr);
        } else {
            DWORD dwValue = 0;
            dwErr = reg.QueryDWORDValue(REGENTRY_SVWAITTIME, &dwValue);
            if (dwErr != ERROR_SUCCESS) {
                KIVO_TRACE(0, u"Error in QueryDWORDValue(REGENTRY_SVWAITTIME). code:%u", dwErr);
            } else {
                dwSvWaitLimit = dwValue;
            }
        }
    }
    KIVO_TRACE(0, u"dwSvWaitLimit:%u", dwSvWaitLimit);

    dwRet = WaitForService(WMI_SERVICE_NAME, dwSvWaitLimit);
    if (dwRet != ERROR_SUCCESS) {
        KIVO_TRACE(0, u"Error in WaitForService(%s). code:%u", WMI_SERVICE_NAME, dwRet);
        Svc.Finalize();
        KIVO_TRACE(0, u"========== GOODBYE (kivomonsv) ==========");
        g_TraceLog.Close();
        return int(dwRet);
    }

    // What crashed processes left in the window folder goes when the service starts and when it stops.
    kivo::platform::RemoveStaleWindowObjects();
    dwRet = Svc.InitializeEx();
    if (dwRet == ERROR_SUCCESS) dwRet = Svc.ServiceEntry();

    Svc.FinalizeEx();
    kivo::platform::RemoveStaleWindowObjects();
    Svc.Finalize();
    KIVO_TRACE(0, u"========== GOODBYE (kivomonsv) ==========");
    g_TraceLog.Close();
    return int(dwRet);
}

constexpr const char* kUsage =
    "Usage: kivomonsv /INSTALL PATH [/D]   register the service (automatic start; /D delayed)\n"
    "       kivomonsv /UNINSTALL           stop and remove it\n"
    "       kivomonsv /START | /STOP       start or stop it\n"
    "       kivomonsv                      run as the service (the service manager starts it so)\n"
    "       kivomonsv --help | --version\n"
    "\n"
    "The exit status is the action's result: 0, or a Win32 code (codes above 255 exit with 255 and are\n"
    "named on standard error).\n";

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kivomonsv %s\n", KIVO_VERSION);
        return 0;
    }
    // A handful of threads that each allocate a little: one allocator arena for all of them, instead of
    // one per thread, each with pages of its own that stay resident for the life of the service.
    mallopt(M_ARENA_MAX, 1);
    // Each half-hour totalization reads a whole day's file into memory (some hundreds of kilobytes) and
    // gives it back afterwards. With the allocator's sliding thresholds, the first such buffer freed would
    // send the later ones to the heap and let the heap keep up to twice their size free at its top; fixed
    // thresholds keep large buffers in mappings of their own, which go back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    std::vector<std::u16string> args;
    for (int i = 0; i < argc; ++i) args.push_back(kivo::platform::ToUtf16(argv[i]));
    std::vector<LPWSTR> wargv;
    for (auto& a : args) wargv.push_back(a.data());
    wargv.push_back(nullptr);
    const DWORD dwRet = DWORD(wmain(argc, wargv.data()));
    if (dwRet > 255) {
        std::fprintf(stderr, "kivomonsv: result %u\n", dwRet);
        return 255;
    }
    return int(dwRet);
}
