// MCA_PreInstall and MCA_PreUninstall.
#include "kivo/setup/KivoSetupActions.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Resource.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/platform/window.h"

extern char** environ;

using kivo::platform::ToUtf16;
using kivo::platform::ToUtf8;

#define MB_ICONERROR 0x10u

namespace {

constexpr size_t kMaxPath = 260;   // paths of at most 259 characters
constexpr DWORD kStopWaitMs = 30000;
constexpr int kCloseRounds = 60;
constexpr DWORD kCloseIntervalMs = 500;
constexpr const char16_t* kKivoViewerKey = u"Software\\QEV\\KIVOViewer";
constexpr const char* kKivoToolPath = "Rapton/Rapton.exe";
constexpr const char* kServiceProgramPath = "KIVOViewer/kivomonsv";
constexpr const char16_t* kViewerClass = u"KIVOViewerTool_AP_Class";
constexpr const char16_t* kAgentClass = u"KIVOViewerTool_MW_Class";

// The message box of a package script: the title and the text on standard error, where the package
// front end shows a script's output. Returns IDOK (1).
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR title, UINT type) {
    std::string out = ToUtf8(title ? title : u"") + "\n" + ToUtf8(text ? text : u"") + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    return 1;
}

// NOKIVOMODE read into four bytes; a missing key or value (or any other failure) counts as 0.
DWORD NoKivoMode() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKivoViewerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, u"NOKIVOMODE", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = 0;
    RegCloseKey(key);
    return value;
}

// "<Program Files>/<relative>", or empty when it would not fit the 259-character limit (a cut path
// could name another file).
std::string UnderProgramFiles(const char* relative) {
    std::string path = kivo::platform::ProgramFilesDir() + "/" + relative;
    return path.size() < kMaxPath ? path : std::string();
}

void ShowNoKivoTool() {
    char16_t title[kMaxPath] = {};
    LoadSetupString(IDS_SETUP_TITLE, title, int(kMaxPath));
    // The installer's own dialog owns the box when there is one.
    HWND owner = FindWindowW(u"MsiDialogCloseClass", title);
    DWORD units = SetupStringBlockSize(IDS_SETUP_NO_KIVO_TOOL);
    if (units == 0) return;
    std::unique_ptr<char16_t[]> text(new (std::nothrow) char16_t[units]);
    if (!text) return;
    if (LoadSetupString(IDS_SETUP_NO_KIVO_TOOL, text.get(), int(units)) == 0)
        kivo::platform::U16Copy(text.get(), units, kNoKivoToolText);
    MessageBoxW(owner, text.get(), title, MB_ICONERROR);
}

// Waits up to `ms` for the child to end and reaps it; false on time-out (the child is left running).
bool WaitChild(pid_t pid, DWORD ms) {
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, int(ms));
        while (r < 0 && errno == EINTR);
        ::close(pidfd);
        if (r <= 0) return false;
        return ::waitpid(pid, nullptr, 0) == pid;
    }
    // Kernels without pidfd: look every 50 ms.
    for (DWORD waited = 0;; waited += 50) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (waited >= ms) return false;
        Sleep(50);
    }
}

// Runs the service program with the one argument "/STOP" (by its absolute path: no shell, no search),
// under this process's machine root, with no output and no inherited descriptors, and waits for it up
// to 30 s. Whatever happens, the removal goes on.
void StopService() {
    std::string program = UnderProgramFiles(kServiceProgramPath);
    if (program.empty()) return;
    std::string rootVar = "KIVO_ROOT=" + kivo::platform::MachineRoot();
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (std::string_view(*e).rfind("KIVO_ROOT=", 0) != 0) env.push_back(*e);
    env.push_back(rootVar.data());
    env.push_back(nullptr);
    char stop[] = "/STOP";
    char* argv[] = {program.data(), stop, nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (err == 0) WaitChild(pid, kStopWaitMs);
}

// Asks every window of the class to close: up to 60 rounds, half a second apart, as long as one is found.
void CloseWindows(LPCWSTR cls) {
    for (int round = 0; round < kCloseRounds; ++round) {
        HWND hwnd = FindWindowW(cls, nullptr);
        if (!hwnd) return;
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        Sleep(kCloseIntervalMs);
    }
}

}  // namespace

extern "C" {

UINT MCA_PreInstall(MSIHANDLE hInstall) {
    if (NoKivoMode() != 0) return ERROR_SUCCESS;
    std::string tool = UnderProgramFiles(kKivoToolPath);
    if (!tool.empty() && ::access(tool.c_str(), F_OK) == 0) return ERROR_SUCCESS;
    if (MsiEvaluateConditionW(hInstall, u"UILevel > 2") == MSICONDITION_TRUE) ShowNoKivoTool();
    return ERROR_INSTALL_FAILURE;
}

UINT MCA_PreUninstall(MSIHANDLE hInstall) {
    StopService();
    return MCA_CloseApplications(hInstall);
}

UINT MCA_CloseApplications(MSIHANDLE) {
    CloseWindows(kViewerClass);
    CloseWindows(kAgentClass);
    return ERROR_SUCCESS;
}

}  // extern "C"
