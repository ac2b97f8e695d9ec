// The Windows version this machine behaves as: $KIVO_WINVER, else the registry, else 6.1.
#include "kivo/platform/osversion.h"

#include <cstdlib>
#include <string>

#include "kivo/platform/sync.h"
#include "osversion_internal.h"

namespace {

// "major.minor" with decimal numbers (anything after the minor number, as in "6.1.7601", is ignored).
int FieldShift(DWORD typeBit) {
    // Maps a single-bit type flag to its three-bit field in the condition mask: bit 1 gives shift
    // 0, bit 2 gives 3, and bit 4 gives 6.
    int shift = 0;
    while (typeBit > 1) {
        typeBit >>= 1;
        ++shift;
    }
    return shift * 3;
}

// Any other condition, including 0 for a field that was never set, does not hold.
bool Holds(int condition, int cmp) {
    switch (condition) {
    case VER_EQUAL: return cmp == 0;
    case VER_GREATER: return cmp > 0;
    case VER_GREATER_EQUAL: return cmp >= 0;
    case VER_LESS: return cmp < 0;
    case VER_LESS_EQUAL: return cmp <= 0;
    default: return false;
    }
}

int Compare(DWORD a, DWORD b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

namespace kivo::platform {

// Accepts digits, a dot, digits, then either the end or another dot. For example, "10.0" gives 10
// and 0, "6.1.7601" gives 6 and 1, and "6", "6.x" and "6.1x" return false. The outputs are written
// only on success.
bool ParseOsVersion(const std::u16string& text, DWORD* major, DWORD* minor) {
    size_t i = 0;
    auto number = [&](DWORD* out) {
        size_t start = i;
        unsigned long long v = 0;
        // At most six digits per number, so a seventh digit leaves a non-dot character next and
        // the parse fails; the cap also keeps v far below DWORD range.
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && i - start < 6) {
            v = v * 10 + (text[i] - u'0');
            ++i;
        }
        if (i == start) return false;
        *out = static_cast<DWORD>(v);
        return true;
    };
    DWORD ma = 0, mi = 0;
    if (!number(&ma)) return false;
    if (i >= text.size() || text[i] != u'.') return false;
    ++i;
    if (!number(&mi)) return false;
    if (i < text.size() && text[i] != u'.') return false;
    *major = ma;
    *minor = mi;
    return true;
}

void GetOsVersion(DWORD* major, DWORD* minor) {
    DWORD ma = 6, mi = 1;
    const char* env = std::getenv("KIVO_WINVER");
    std::u16string envText;
    if (env) envText.assign(env, env + std::char_traits<char>::length(env));
    // The environment value wins only when it parses; otherwise the system is asked. The reset
    // restores 6.1 whatever a failed source may have written. Environment bytes are widened one by
    // one without UTF-8 decoding.
    if (!(env && ParseOsVersion(envText, &ma, &mi)) && !kivo::platform::SystemOsVersion(&ma, &mi)) {
        ma = 6;
        mi = 1;
    }
    if (major) *major = ma;
    if (minor) *minor = mi;
}

}  // namespace kivo::platform

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    // Writes the condition's low three bits into the field of every set bit of typeMask, replacing
    // that field's previous value. The loop ends once bit passes typeMask or overflows to 0, and a
    // field whose shift exceeds 61 would not fit in 64 bits.
    for (DWORD bit = 1; bit != 0 && bit <= typeMask; bit <<= 1) {
        if (!(typeMask & bit)) continue;
        const int shift = FieldShift(bit);
        if (shift > 61) break;
        conditionMask &= ~(ULONGLONG(7) << shift);
        conditionMask |= ULONGLONG(condition & 7) << shift;
    }
    return conditionMask;
}

// Only the major and minor versions can be tested; any other type bit fails with invalid
// parameter, and a failed test sets ERROR_OLD_WIN_VERSION.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG conditionMask) {
    const DWORD supported = VER_MAJORVERSION | VER_MINORVERSION;
    if (!info || typeMask == 0 || (typeMask & ~supported) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD major = 0, minor = 0;
    kivo::platform::GetOsVersion(&major, &minor);
    const int majorCond = int((conditionMask >> FieldShift(VER_MAJORVERSION)) & 7);
    const int minorCond = int((conditionMask >> FieldShift(VER_MINORVERSION)) & 7);

    bool holds;
    // When both versions are tested, only the major field's condition is applied, and the minor
    // field's condition is ignored. For example, running 6.1 against 6.0 with greater-or-equal:
    // the majors are equal, the minor 1 > 0 gives cmp 1, so the test holds.
    if ((typeMask & supported) == supported) {
        // One version number: the minor decides only when the majors are equal.
        int cmp = Compare(major, info->dwMajorVersion);
        if (cmp == 0) cmp = Compare(minor, info->dwMinorVersion);
        holds = Holds(majorCond, cmp);
    } else if (typeMask & VER_MAJORVERSION) {
        holds = Holds(majorCond, Compare(major, info->dwMajorVersion));
    } else {
        holds = Holds(minorCond, Compare(minor, info->dwMinorVersion));
    }
    if (!holds) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}
