// Test double of the power-mode tool: writes the registry values the tool shares with the Kivo-level
// library and calls the library's two exports meant for it. Also lends tests a second process.
//
//   kivo_rapton_double [--NAME=VALUE ...] COMMAND ...
// Values, written before the commands run (for the active scheme: below HKLM
// Software\QEV\Rapton\PowerSettings\<scheme GUID> on 6.0 and later, below HKCU Control Panel\PowerCfg
// \PowerPolicies\<index> before):
//   --levels=0,20,...       BLevel and BValue under Software\QEV\Rapton
//   --ALSBC=e,ua,la,ud,ld   five bytes          --LCDBC=N   (older versions only)
//   --BrightnessMonitor=N   --BrightnessMonitorEnable=N     --Indicator=N or --Indicator= (empty)
//   --MonitorName1=TEXT     under Software\QEV\Rapton\PowerSettings
// Commands: start (KivoApiInitializeApp), stop (KivoApiFinalizeApp), update, get-active,
// hold-mutex (owns "Global\KivoUpdateMutex" until SIGTERM). Each prints "command=result".
// It runs on the tests' fixed processor (see kivo::testing::FakeProcessor), not the machine's.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "KivoLevel.h"
#include "kivo/platform/osversion.h"
#include "kivo/platform/powerscheme.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::platform::ToUtf16;

std::vector<unsigned long> Numbers(const std::string& text) {
    std::vector<unsigned long> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::strtoul(item.c_str(), nullptr, 0));
    return out;
}

bool Write(HKEY hive, const std::u16string& path, const std::u16string& name, DWORD type, const void* data,
           DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != 0) return false;
    bool ok = RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size) == 0;
    RegCloseKey(key);
    return ok;
}

// Where the tool keeps its per-scheme values for the active scheme.
bool SchemeKey(HKEY* hive, std::u16string* path) {
    DWORD major = 0, minor = 0;
    kivo::platform::GetOsVersion(&major, &minor);
    if (major >= 6) {
        GUID* scheme = nullptr;
        if (PowerGetActiveScheme(nullptr, &scheme) != 0) return false;
        *hive = HKEY_LOCAL_MACHINE;
        *path = u"Software\\QEV\\Rapton\\PowerSettings\\" + kivo::platform::GuidToString(*scheme);
        LocalFree(scheme);
        return true;
    }
    UINT index = 0;
    if (!GetActivePwrScheme(&index)) return false;
    *hive = HKEY_CURRENT_USER;
    *path = u"Control Panel\\PowerCfg\\PowerPolicies\\" + ToUtf16(std::to_string(index));
    return true;
}

bool WriteValue(const std::string& name, const std::string& value) {
    if (name == "levels") {
        std::vector<WORD> levels;
        for (unsigned long v : Numbers(value)) levels.push_back(WORD(v));
        DWORD count = DWORD(levels.size());
        return Write(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton", u"BLevel", REG_DWORD, &count, 4) &&
               Write(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton", u"BValue", REG_BINARY, levels.data(),
                     DWORD(levels.size() * 2));
    }
    if (name == "MonitorName1") {
        std::u16string text = ToUtf16(value);
        text.resize(33, u'\0');
        return Write(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings", u"MonitorName1", REG_SZ,
                     text.data(), 66);
    }
    HKEY hive = nullptr;
    std::u16string path;
    if (!SchemeKey(&hive, &path)) return false;
    if (name == "ALSBC") {
        std::vector<BYTE> bytes;
        for (unsigned long v : Numbers(value)) bytes.push_back(BYTE(v));
        return Write(hive, path, u"ALSBC", REG_BINARY, bytes.data(), DWORD(bytes.size()));
    }
    if (name == "Indicator" && value.empty()) return Write(hive, path, u"Indicator", REG_DWORD, nullptr, 0);
    DWORD v = DWORD(std::strtoul(value.c_str(), nullptr, 0));
    return Write(hive, path, ToUtf16(name), REG_DWORD, &v, 4);
}

int HoldMutex() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\KivoUpdateMutex");
    if (!mutex || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 1;
    std::printf("hold-mutex=held\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    std::printf("hold-mutex=released\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kivo::testing::FakeProcessor processor;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            size_t eq = arg.find('=');
            std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
            if (!WriteValue(name, value)) {
                std::fprintf(stderr, "cannot write %s\n", name.c_str());
                return 2;
            }
        } else if (arg == "start") {
            std::printf("start=%d\n", KivoApiInitializeApp());
        } else if (arg == "stop") {
            std::printf("stop=%d\n", KivoApiFinalizeApp());
        } else if (arg == "update") {
            std::printf("update=%d\n", KivoApiUpdateActiveKivoLevel());
        } else if (arg == "get-active") {
            std::printf("get-active=0x%x\n", unsigned(KivoApiGetActiveKivoLevel()));
        } else if (arg == "hold-mutex") {
            return HoldMutex();
        } else {
            std::fprintf(stderr, "unknown command %s\n", arg.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
