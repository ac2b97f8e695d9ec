// Power schemes: the active plan, its friendly name and its AC/DC setting indexes, kept in the
// registry in the Windows layout below
//   HKLM\SYSTEM\CurrentControlSet\Control\Power\User\PowerSchemes
//     ActivePowerScheme (REG_SZ)  the active scheme's GUID, lower case, no braces
//     PlatformProfile (REG_SZ)    the last platform profile the store acted on (see below)
//     <scheme-guid>\FriendlyName (REG_SZ)
//     <scheme-guid>\<subgroup-guid>\<setting-guid>\ACSettingIndex, DCSettingIndex (REG_DWORD)
// seeded with the standard three plans on first use. The user key argument of every call must be
// null (no per-user overrides). Results are Win32 codes (0 = success).
//
// Platform profile: where R/sys/firmware/acpi/platform_profile exists, a profile the store has not
// acted on yet ("low-power"/"quiet"/"cool" -> Power saver, "balanced" -> Balanced, "performance" and
// "balanced-performance" -> High performance) makes its plan the active one the next time the active
// scheme is asked for (when the caller may write HKLM). A plan chosen afterwards by hand (kivoreg,
// kivopowercfg, PowerSetActiveScheme) stays active until the profile changes again.
//
// Power profile daemon: a service registered for power-setting notifications follows the daemon's
// ActiveProfile on the system bus where the machine root is "/" or KIVO_POWER_PROFILES=1 ("0" never):
// "power-saver" -> Power saver, "balanced" -> Balanced, "performance" -> High performance, each new
// profile once (PowerSchemes "PowerProfile" keeps the last one acted on), as above.
//
// Sleep and hibernation allowed: HKLM\SYSTEM\CurrentControlSet\Control\Power "SleepAllowed" and
// "HibernateAllowed" (REG_DWORD, non-zero = allowed) win when present; otherwise the kernel's
// R/sys/power/state decides ("mem" = sleep, "disk" = hibernate); otherwise not allowed.
//
// The older scheme interface (numbered schemes) is kept per user and per machine:
//   HKCU\Control Panel\PowerCfg
//     CurrentPowerPolicy (REG_SZ)  the active scheme's index in decimal
//     PowerPolicies\<index>        Name, Description (REG_SZ); VideoTimeoutAc/Dc, SpindownTimeoutAc/Dc,
//                                  IdleTimeoutAc/Dc (seconds, 0 = never), IdleActionAc/Dc
//                                  (POWER_ACTION), ThrottlePolicyAc/Dc (PO_THROTTLE_*) (REG_DWORD)
//   HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Controls Folder\PowerCfg
//     PowerPolicies\<index>        DozeS4TimeoutAc/Dc (seconds from sleeping to hibernating, REG_DWORD)
//     ProcessorPolicies\<index>    DynamicThrottleAc/Dc (PO_THROTTLE_*, REG_DWORD)
// seeded with the six classic schemes on first use (HKLM only when the caller may write it).
// A missing value reads as 0.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kivo/platform/service.h"   // GUID
#include "kivo/platform/types.h"

// The active scheme's GUID in a block the caller frees with LocalFree.
DWORD PowerGetActiveScheme(HANDLE userRootPowerKey, GUID** activePolicyGuid);
// Makes an existing scheme the active one (2 when there is no such scheme, 5 without write access).
DWORD PowerSetActiveScheme(HANDLE userRootPowerKey, const GUID* schemeGuid);
// Friendly name of a scheme (subgroup and setting null) as UTF-16 with its terminating null. With a null
// buffer, *bufferSize receives the size in bytes; a buffer too small gives 234 with the size needed.
DWORD PowerReadFriendlyName(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                            const GUID* powerSettingGuid, BYTE* buffer, DWORD* bufferSize);
// A setting's index on mains / battery; a null subgroup means a setting directly below the scheme.
// 2 when the scheme or setting is missing, 87 for null scheme, setting or output.
DWORD PowerReadACValueIndex(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                            const GUID* powerSettingGuid, DWORD* acValueIndex);
DWORD PowerReadDCValueIndex(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                            const GUID* powerSettingGuid, DWORD* dcValueIndex);
// Writes a setting's index (creating the setting's key); 5 without write access to HKLM.
DWORD PowerWriteACValueIndex(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                             const GUID* powerSettingGuid, DWORD acValueIndex);
DWORD PowerWriteDCValueIndex(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                             const GUID* powerSettingGuid, DWORD dcValueIndex);
// Scheme GUIDs in store order: index 0, 1, ... ; 259 past the last. With a null buffer *bufferSize
// receives sizeof(GUID). accessFlags must be ACCESS_SCHEME (the only kind enumerated).
#define ACCESS_SCHEME 16u
DWORD PowerEnumerate(HANDLE rootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid, DWORD accessFlags,
                     DWORD index, BYTE* buffer, DWORD* bufferSize);

// Memory blocks handed out by the layer (LMEM_ZEROINIT honoured); LocalFree returns null on success.
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HANDLE LocalAlloc(UINT flags, size_t bytes);
HANDLE LocalFree(HANDLE mem);

// Whether the machine may sleep (S3) and hibernate (S4): the plan store's answer (TRUE/FALSE).
BOOL IsPwrSuspendAllowed();
BOOL IsPwrHibernateAllowed();

// ---- Standard scheme, subgroup and setting GUIDs ----
inline constexpr GUID GUID_MAX_POWER_SAVINGS = {0xa1841308, 0x3541, 0x4fab, {0xbc, 0x81, 0xf7, 0x15, 0x56, 0xf2, 0x0b, 0x4a}};
inline constexpr GUID GUID_MIN_POWER_SAVINGS = {0x8c5e7fda, 0xe8bf, 0x4a96, {0x9a, 0x85, 0xa6, 0xe2, 0x3a, 0x8c, 0x63, 0x5c}};
inline constexpr GUID GUID_TYPICAL_POWER_SAVINGS = {0x381b4222, 0xf694, 0x41f0, {0x96, 0x85, 0xff, 0x5b, 0xb2, 0x60, 0xdf, 0x2e}};
inline constexpr GUID GUID_VIDEO_SUBGROUP = {0x7516b95f, 0xf776, 0x4464, {0x8c, 0x53, 0x06, 0x16, 0x7f, 0x40, 0xcc, 0x99}};
inline constexpr GUID GUID_VIDEO_POWERDOWN_TIMEOUT = {0x3c0bc021, 0xc8a8, 0x4e07, {0xa9, 0x73, 0x6b, 0x14, 0xcb, 0xcb, 0x2b, 0x7e}};
inline constexpr GUID GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS = {0xaded5e82, 0xb909, 0x4619, {0x99, 0x49, 0xf5, 0xd7, 0x1d, 0xac, 0x0b, 0xcb}};
inline constexpr GUID GUID_DISK_SUBGROUP = {0x0012ee47, 0x9041, 0x4b5d, {0x9b, 0x77, 0x53, 0x5f, 0xba, 0x8b, 0x14, 0x42}};
inline constexpr GUID GUID_DISK_POWERDOWN_TIMEOUT = {0x6738e2c4, 0xe8a5, 0x4a42, {0xb1, 0x6a, 0xe0, 0x40, 0xe7, 0x69, 0x75, 0x6e}};
inline constexpr GUID GUID_SLEEP_SUBGROUP = {0x238c9fa8, 0x0aad, 0x41ed, {0x83, 0xf4, 0x97, 0xbe, 0x24, 0x2c, 0x8f, 0x20}};
inline constexpr GUID GUID_STANDBY_TIMEOUT = {0x29f6c1db, 0x86da, 0x48c5, {0x9f, 0xdb, 0xf2, 0xb6, 0x7b, 0x1f, 0x44, 0xda}};
inline constexpr GUID GUID_HIBERNATE_TIMEOUT = {0x9d7815a6, 0x7ee4, 0x497e, {0x88, 0x88, 0x51, 0x5a, 0x05, 0xf0, 0x23, 0x64}};
inline constexpr GUID GUID_PROCESSOR_SETTINGS_SUBGROUP = {0x54533251, 0x82be, 0x4824, {0x96, 0xc1, 0x47, 0xb6, 0x0b, 0x74, 0x0d, 0x00}};
inline constexpr GUID GUID_PROCESSOR_THROTTLE_MAXIMUM = {0xbc5038f7, 0x23e0, 0x4960, {0x96, 0xda, 0x33, 0xab, 0xaf, 0x59, 0x35, 0xec}};
inline constexpr GUID GUID_PROCESSOR_THROTTLE_MINIMUM = {0x893dee8e, 0x2bef, 0x41e0, {0x89, 0xc6, 0xb5, 0x5d, 0x09, 0x29, 0x96, 0x4c}};

// ---- The older (numbered) scheme interface ----
// The records carry the fields the store keeps; the rest of the classic records is not modelled.
typedef enum {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
} POWER_ACTION;

#define PO_THROTTLE_NONE 0u
#define PO_THROTTLE_CONSTANT 1u
#define PO_THROTTLE_DEGRADE 2u
#define PO_THROTTLE_ADAPTIVE 3u

typedef struct {
    POWER_ACTION Action;
    DWORD Flags;
    DWORD EventCode;
} POWER_ACTION_POLICY;

typedef struct {
    DWORD Revision;
    POWER_ACTION_POLICY IdleAc;
    POWER_ACTION_POLICY IdleDc;
    DWORD IdleTimeoutAc;
    DWORD IdleTimeoutDc;
    BYTE ThrottlePolicyAc;
    BYTE ThrottlePolicyDc;
    DWORD VideoTimeoutAc;
    DWORD VideoTimeoutDc;
    DWORD SpindownTimeoutAc;
    DWORD SpindownTimeoutDc;
} USER_POWER_POLICY;

typedef struct {
    DWORD Revision;
    DWORD DozeS4TimeoutAc;
    DWORD DozeS4TimeoutDc;
} MACHINE_POWER_POLICY;

typedef struct {
    USER_POWER_POLICY user;
    MACHINE_POWER_POLICY mach;
} POWER_POLICY;

typedef struct {
    DWORD Revision;
    BYTE DynamicThrottle;
} PROCESSOR_POWER_POLICY;

typedef struct {
    DWORD Revision;
    PROCESSOR_POWER_POLICY ProcessorPolicyAc;
    PROCESSOR_POWER_POLICY ProcessorPolicyDc;
} MACHINE_PROCESSOR_POWER_POLICY;

// BOOL functions set the last error (sync.h GetLastError) on failure: 2 no such scheme, 87 null output,
// 5 without write access.
BOOL GetActivePwrScheme(UINT* schemeIndex);
BOOL SetActivePwrScheme(UINT schemeIndex, const void* globalPolicy, const POWER_POLICY* policy);
BOOL ReadPwrScheme(UINT schemeIndex, POWER_POLICY* policy);
BOOL ReadProcessorPwrScheme(UINT schemeIndex, MACHINE_PROCESSOR_POWER_POLICY* policy);
// Calls proc for each scheme in index order with its name and description (sizes in bytes including
// the terminating null) until proc returns FALSE. TRUE when the schemes could be read.
typedef BOOL (*PWRSCHEMESENUMPROC)(UINT index, DWORD nameSize, LPWSTR name, DWORD descriptionSize,
                                   LPWSTR description, POWER_POLICY* policy, LPARAM context);
BOOL EnumPwrSchemes(PWRSCHEMESENUMPROC proc, LPARAM context);

namespace kivo::platform {

// A GUID in the registry's text form: lower case, no braces ("381b4222-f694-41f0-9685-ff5bb260df2e").
std::u16string GuidToString(const GUID& guid);
// Parses that form (braces and either case accepted); false when the text is not a GUID.
bool GuidFromString(std::u16string_view text, GUID* guid);
inline bool SameGuid(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// The processor's identification: regs = EAX, EBX, ECX, EDX of CPUID for the leaf. False where the
// processor has no such instruction or the leaf is beyond its highest one. Any thread may call it.
bool Cpuid(uint32_t leaf, uint32_t regs[4]);
// Test seam: answers Cpuid in this process instead of the processor (empty function: the processor again).
void SetCpuidOverride(std::function<bool(uint32_t leaf, uint32_t regs[4])> fn);

}  // namespace kivo::platform
