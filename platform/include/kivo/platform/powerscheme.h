// Power schemes: the active plan, its friendly name and its AC/DC setting indexes, kept in the
// registry in the Windows layout below
//   HKLM\SYSTEM\CurrentControlSet\Control\Power\User\PowerSchemes
//     ActivePowerScheme (REG_SZ)  the active scheme's GUID, lower case, no braces
//     <scheme-guid>\FriendlyName (REG_SZ)
//     <scheme-guid>\<subgroup-guid>\<setting-guid>\ACSettingIndex, DCSettingIndex (REG_DWORD)
// seeded with the standard three plans on first use. The user key argument of every call must be
// null (no per-user overrides). Results are Win32 codes (0 = success).
#pragma once

#include "kivo/platform/service.h"   // GUID
#include "kivo/platform/types.h"

// The active scheme's GUID in a block the caller frees with LocalFree.
DWORD PowerGetActiveScheme(HANDLE userRootPowerKey, GUID** activePolicyGuid);
DWORD PowerSetActiveScheme(HANDLE userRootPowerKey, const GUID* schemeGuid);
// Friendly name of a scheme (subgroup and setting null) as UTF-16 with its terminating null. With a null
// buffer, *bufferSize receives the size in bytes; a buffer too small gives 234 with the size needed.
DWORD PowerReadFriendlyName(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                            const GUID* powerSettingGuid, BYTE* buffer, DWORD* bufferSize);
DWORD PowerReadACValueIndex(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                            const GUID* powerSettingGuid, DWORD* acValueIndex);
DWORD PowerReadDCValueIndex(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                            const GUID* powerSettingGuid, DWORD* dcValueIndex);
// Memory blocks handed out by the layer (LMEM_ZEROINIT honoured); LocalFree returns null on success.
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HANDLE LocalAlloc(UINT flags, size_t bytes);
HANDLE LocalFree(HANDLE mem);

// Whether the machine may sleep (S3) and hibernate (S4): the plan store's answer (TRUE/FALSE).
BOOL IsPwrSuspendAllowed();
BOOL IsPwrHibernateAllowed();
