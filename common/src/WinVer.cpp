// Comparison of the running Windows version with a major/minor pair.
#include "kivo/WinVer.h"

#include "kivo/TraceLog.h"
#include "kivo/platform/osversion.h"

namespace {

bool Verify(DWORD major, DWORD minor, BYTE condition) {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, condition);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, condition);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION, mask) != FALSE;
}

}  // namespace

BYTE CWinVer::CompareVersion(DWORD major, DWORD minor) {
    KIVO_ENTER(2);
    BYTE result = kUnknown;
    if (Verify(major, minor, VER_EQUAL)) {
        result = kEqual;
    } else if (Verify(major, minor, VER_LESS)) {
        result = kOlder;
    } else if (Verify(major, minor, VER_GREATER)) {
        result = kNewer;
    }
    KIVO_TRACE(2, u"Version %u.%u: result %u", major, minor, static_cast<unsigned>(result));
    // The comparison code is a result, not an error, unless it is undetermined.
    if (result == kUnknown)
        KIVO_TRACE(2, u"Exit - Error! retval:%08x", static_cast<DWORD>(result));
    else
        KIVO_TRACE(2, u"Exit retval:%08x", static_cast<DWORD>(result));
    return result;
}
