// A stand-in for the installer session the actions are given: an opaque handle with named properties
// and a condition evaluator for the simple comparisons the actions ask ("UILevel > 2").
//
// The maintainer scripts open one with MsiOpenPackageSession: UILevel 5 (full interface) when the
// package is installed from a terminal and DEBIAN_FRONTEND is not "noninteractive", else 2 (none).
// A session is used by one thread at a time.
#pragma once

#include "kivo/platform/types.h"

// Exported from libKivoSetupActions.so (everything else in it is hidden).
#define KIVO_SETUP_API __attribute__((visibility("default")))

typedef struct KivoMsiSession* MSIHANDLE;

typedef enum tagMSICONDITION {
    MSICONDITION_FALSE = 0,
    MSICONDITION_TRUE = 1,
    MSICONDITION_NONE = 2,    // empty condition
    MSICONDITION_ERROR = 3,   // not understood
} MSICONDITION;

#define INSTALLUILEVEL_NONE 2
#define INSTALLUILEVEL_FULL 5

#ifdef __cplusplus
extern "C" {
#endif

// A session with the given UI level (property "UILevel"). Null when out of memory.
KIVO_SETUP_API MSIHANDLE MsiCreateSession(int uiLevel);
// A session for the running maintainer script: UI level as described above.
KIVO_SETUP_API MSIHANDLE MsiOpenPackageSession(void);
KIVO_SETUP_API void MsiCloseSession(MSIHANDLE hInstall);

// Sets (null or empty value: removes) a property. 0, or 6 for a null handle, 87 for a null name.
KIVO_SETUP_API UINT MsiSetPropertyW(MSIHANDLE hInstall, LPCWSTR name, LPCWSTR value);
// Copies a property into value[*cch] (missing: empty). 234 with the needed length (without the
// terminator) in *cch when it does not fit; 6 / 87 for bad arguments.
KIVO_SETUP_API UINT MsiGetPropertyW(MSIHANDLE hInstall, LPCWSTR name, LPWSTR value, DWORD* cch);

// Evaluates "NAME", "NOT NAME" or "NAME OP VALUE" with OP one of = <> < > <= >=; a value that is a
// number (and a property holding one) compares as an integer, otherwise as text.
KIVO_SETUP_API MSICONDITION MsiEvaluateConditionW(MSIHANDLE hInstall, LPCWSTR condition);

#ifdef __cplusplus
}
#endif
