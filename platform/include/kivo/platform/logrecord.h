/* The sample record: what the service measures once per sample and per power event. The log store keeps
 * it (KIVOLog.h) and the pipes build their live notice from it (kivo/PipeSysInfo.h); it lives here so that
 * both see it without one including the other.
 *
 * Plain C. Strings are UTF-16 (char16_t) arrays, NUL-terminated, cut to their array length. The layout
 * uses natural alignment and is fixed: the size is checked below. */
#ifndef KIVO_PLATFORM_LOGRECORD_H
#define KIVO_PLATFORM_LOGRECORD_H

#include <stddef.h>

#include "kivo/platform/types.h"

/* dwPowerStatus */
#define KIVOLOG_POWERSTATUS_UNKNOWN 0u
#define KIVOLOG_POWERSTATUS_S0 1u        /* PC running; periodic sample */
#define KIVOLOG_POWERSTATUS_FROM_S3S4 2u /* resumed from sleep or hibernation */
#define KIVOLOG_POWERSTATUS_TO_S3S4 3u   /* entering sleep or hibernation */
#define KIVOLOG_POWERSTATUS_TO_S5 4u     /* shutting down */
#define KIVOLOG_POWERSTATUS_START 5u     /* logging starts */
#define KIVOLOG_POWERSTATUS_END 6u       /* logging ends */

/* dwBatteryStatus */
#define KIVOLOG_BATTERY_UNKNOWN 0u
#define KIVOLOG_BATTERY_AC 1u
#define KIVOLOG_BATTERY_DC 2u
#define KIVOLOG_BATTERY_CHARGING 3u

/* dwInputStatus, dwSCRStatus, dwMonitorStatus1/2 */
#define KIVOLOG_ONOFF_UNKNOWN 0u
#define KIVOLOG_ONOFF_OFF 1u
#define KIVOLOG_ONOFF_ON 2u

#define KIVOLOG_POWERPLAN_LEN 129
#define KIVOLOG_MONITORNAME_LEN 33
#define KIVOLOG_USERNAME_LEN 257

/* The sample record. The caller fills it; the store adds the time stamp. */
typedef struct _KivoLogData {
    DWORD dwPowerStatus;        /* KIVOLOG_POWERSTATUS_* */
    DWORD dwPCWatt;             /* power draw of the PC, mW */
    DWORD dwMonWatt;            /* power draw of the external monitors, mW */
    DWORD dwBatteryStatus;      /* KIVOLOG_BATTERY_* */
    DWORD dwBatteryLifePercent; /* % */
    DWORD dwBatteryCapacity;    /* remaining battery capacity, mWh */
    DWORD dwReductionWatt;      /* power saved by the active plan, mW */
    WCHAR szPowerPlan[KIVOLOG_POWERPLAN_LEN]; /* friendly name of the active power plan */
    DWORD dwCPUUsage;           /* % */
    DWORD dwInputStatus;        /* KIVOLOG_ONOFF_* */
    DWORD dwHDDUsage;           /* % */
    DWORD dwSCRStatus;          /* KIVOLOG_ONOFF_* */
    WCHAR szMonitorName1[KIVOLOG_MONITORNAME_LEN];
    DWORD dwMonitorStatus1;     /* KIVOLOG_ONOFF_* */
    DWORD dwLCDLevel1;
    WCHAR szMonitorName2[KIVOLOG_MONITORNAME_LEN];
    DWORD dwMonitorStatus2;     /* KIVOLOG_ONOFF_* */
    DWORD dwLCDLevel2;
    DWORD dwKIVOLevel;          /* 0 unknown, 1..5 */
    WCHAR szUserName[KIVOLOG_USERNAME_LEN];
} KivoLogData;

#ifdef __cplusplus
#define KIVO_RECORD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KIVO_RECORD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
KIVO_RECORD_STATIC_ASSERT(sizeof(KivoLogData) == 976, "KivoLogData layout");
KIVO_RECORD_STATIC_ASSERT(offsetof(KivoLogData, szPowerPlan) == 28 && offsetof(KivoLogData, dwCPUUsage) == 288 &&
                              offsetof(KivoLogData, dwMonitorStatus1) == 372 &&
                              offsetof(KivoLogData, dwMonitorStatus2) == 448 && offsetof(KivoLogData, szUserName) == 460,
                          "KivoLogData field offsets");
#undef KIVO_RECORD_STATIC_ASSERT

#endif
