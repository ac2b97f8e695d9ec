// The version a Windows machine runs: the kernel's answer.
#include "osversion_internal.h"
#include "win32_sys.h"

namespace kivo::platform {

bool SystemOsVersion(DWORD* major, DWORD* minor) {
    uint32_t ma = 0, mi = 0;
    if (!sys::OsVersion(&ma, &mi)) return false;
    *major = ma;
    *minor = mi;
    return true;
}

}  // namespace kivo::platform
