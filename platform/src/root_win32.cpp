// The well-known folders and native paths on Windows. Without KIVO_ROOT (or an override) everything is
// where the system keeps it: the common application data folder and the program files folder; with a
// root, the same layout below it as on POSIX systems, so tests keep their private roots.
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/platform/types.h"
#include "win32_sys.h"

namespace kivo::platform {
namespace {

bool Redirected() { return MachineRoot() != "/"; }

std::string CommonAppData() {
    std::u16string dir = sys::CommonAppDataFolder();
    return dir.empty() ? std::string("C:\\ProgramData") : ToUtf8(dir);
}

}  // namespace

std::string CommonAppDataDir() { return Redirected() ? UnderRoot("var/lib") : CommonAppData(); }
std::string RegistryDir() { return Redirected() ? UnderRoot("var/lib/kivo/registry") : CommonAppData() + "\\Kivo\\registry"; }
std::string RuntimeDir() { return Redirected() ? UnderRoot("run/kivo") : CommonAppData() + "\\Kivo\\run"; }
std::string ProgramFilesDir() {
    if (Redirected()) return UnderRoot("opt");
    std::u16string dir = sys::ProgramFilesFolder();
    return dir.empty() ? std::string("C:\\Program Files") : ToUtf8(dir);
}
std::string SysClassDir() { return UnderRoot("sys/class"); }

uint32_t MakeDirs(const std::string& path, unsigned /*mode: folders inherit their parent's access list*/) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    std::u16string wide = ToUtf16(path);
    for (char16_t& c : wide) {
        if (c == u'/') c = u'\\';
    }
    while (wide.size() > 1 && wide.back() == u'\\') wide.pop_back();
    if (sys::KindOf(wide.c_str()) == sys::PathKind::kDirectory) return ERROR_SUCCESS;
    // Levels from the top; a drive ("C:") or a share ("\\host\share") is never created.
    size_t pos = 0;
    if (wide.size() >= 2 && wide[1] == u':') pos = 2;
    if (wide.rfind(u"\\\\", 0) == 0) {
        pos = wide.find(u'\\', 2);
        pos = pos == std::u16string::npos ? wide.size() : wide.find(u'\\', pos + 1);
        if (pos == std::u16string::npos) pos = wide.size();
    }
    while (pos < wide.size()) {
        size_t next = wide.find(u'\\', pos + 1);
        if (next == std::u16string::npos) next = wide.size();
        std::u16string cur = wide.substr(0, next);
        pos = next;
        if (cur.empty() || cur.back() == u':') continue;
        if (!sys::CreateDir(cur.c_str())) {
            uint32_t err = sys::LastError();
            if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return err;
        }
    }
    switch (sys::KindOf(wide.c_str())) {
        case sys::PathKind::kDirectory: return ERROR_SUCCESS;
        case sys::PathKind::kFile: return ERROR_ALREADY_EXISTS;
        default: return sys::LastError() ? sys::LastError() : ERROR_PATH_NOT_FOUND;
    }
}

std::string NativePath(std::u16string_view windowsPath) {
    std::string out = ToUtf8(windowsPath);
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

}  // namespace kivo::platform
