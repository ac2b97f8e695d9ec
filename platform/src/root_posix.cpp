// The well-known folders and native paths on POSIX systems: everything below the machine root.
#include <sys/stat.h>

#include <cerrno>

#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "kivo/platform/types.h"

namespace kivo::platform {

// Each folder is computed again on every call, so a later override or KIVO_ROOT change moves it.
std::string CommonAppDataDir() { return UnderRoot("var/lib"); }
std::string RegistryDir() { return UnderRoot("var/lib/kivo/registry"); }
std::string RuntimeDir() { return UnderRoot("run/kivo"); }
std::string ProgramFilesDir() { return UnderRoot("opt"); }
std::string SysClassDir() { return UnderRoot("sys/class"); }

uint32_t MakeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    std::string cur;
    size_t pos = 0;
    // Creates each level from the top: "/a/b" tries "", which is skipped, then "/a", then "/a/b".
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), mode) == 0) {
            ::chmod(cur.c_str(), mode);   // the umask must not narrow folders other users rely on
        } else if (errno != EEXIST) {
            // An existing level is accepted; any other failure stops at that level.
            return Win32FromErrno(errno);
        }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Win32FromErrno(errno);
    // A path that already exists as a file gives ERROR_ALREADY_EXISTS rather than success.
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

std::string NativePath(std::u16string_view windowsPath) {
    std::string out = ToUtf8(windowsPath);
    for (char& c : out) {
        // Only separators change, so "C:\x" becomes "C:/x" with the drive prefix kept.
        if (c == '\\') c = '/';
    }
    return out;
}

}  // namespace kivo::platform
