// The version a POSIX machine behaves as: a platform setting kept in the registry.
#include <string>

#include "kivo/platform/registry.h"
#include "osversion_internal.h"

namespace kivo::platform {

bool SystemOsVersion(DWORD* major, DWORD* minor) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) != 0)
        return false;
    WCHAR buffer[64] = {};
    DWORD type = REG_NONE;
    DWORD size = sizeof(buffer) - sizeof(WCHAR);
    LONG err = RegQueryValueExW(key, u"CurrentVersion", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (err != 0 || type != REG_SZ) return false;
    std::u16string text(buffer, size / sizeof(WCHAR));
    while (!text.empty() && text.back() == 0) text.pop_back();
    return ParseOsVersion(text, major, minor);
}

// Three condition bits per field, in the order of the type mask bits.

}  // namespace kivo::platform
