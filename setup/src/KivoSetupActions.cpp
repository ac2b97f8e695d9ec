// MCA_PreInstall and MCA_PreUninstall.
#include "kivo/setup/KivoSetupActions.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Resource.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/file.h"
#include "kivo/platform/process.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/platform/window.h"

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

// Runs the service program with the one argument "/STOP" (by its absolute path: no shell, no search),
// under this process's machine root, with no output and no inherited descriptors, and waits for it up
// to 30 s. Whatever happens, the removal goes on.
void StopService() {
    const std::string program = UnderProgramFiles(kServiceProgramPath);
    if (program.empty()) return;
    kivo::platform::RunProgramAndWait(program, {"/STOP"}, kStopWaitMs, nullptr);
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
    if (!tool.empty() && kivo::platform::Files()->Exists(ToUtf16(tool))) return ERROR_SUCCESS;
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
