// Which Windows version the system behaves as (on Linux a platform setting, see kivo/platform/osversion.h).
#pragma once

#include "kivo/platform/types.h"

class CWinVer {
public:
    // Result codes of CompareVersion.
    static constexpr BYTE kEqual = 1;     // the running version is major.minor
    static constexpr BYTE kNewer = 2;     // it is newer
    static constexpr BYTE kOlder = 4;     // it is older
    static constexpr BYTE kUnknown = 0xFF;

    // Compares the running version with major.minor: 1 equal, 4 older, 2 newer, 0xFF undetermined.
    static BYTE CompareVersion(DWORD major, DWORD minor);
    static BYTE IsWinXP() { return CompareVersion(5, 1); }
    static BYTE IsWinVS() { return CompareVersion(6, 0); }
    static BYTE IsWin7() { return CompareVersion(6, 1); }
};
