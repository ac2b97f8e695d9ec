/* KivoLevel: the Kivo-level library's exported interface (plain C).
 *
 * Rates the active power scheme with a Kivo level from 0 (nothing could be rated) to 5 (the most
 * energy-saving settings), stores it under HKLM "Software\QEV\Rapton\PowerSettings" value
 * "ActiveSchemeKivoLevel", and publishes the connected supported monitors. Process-wide state, no
 * handles handed out, no trace. BOOL results are 1 for success and 0 for failure. */
#ifndef KIVO_LEVEL_H
#define KIVO_LEVEL_H

#include "kivo/platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KIVOAPI __attribute__((visibility("default")))
#else
#define KIVOAPI
#endif

/* Result and state codes (a level 0..5 is returned as itself). */
#define KIVOLEVEL_NOT_SET 0xF001u              /* the scheme's Indicator value exists but is empty */
#define KIVOLEVEL_UNKNOWN 0xF002u              /* the level could not be determined or read */
#define KIVOLEVEL_NOT_SUPPORTED 0xF003u        /* older than version 6.0 and no stored level */
#define KIVOLEVEL_NO_SUPPORTED_MONITOR 0xF012u /* the supported-monitor list is missing or empty */
#define KIVOLEVEL_BLEVEL_UNKNOWN 0xF021u       /* a monitor's brightness level is not known */
#define KIVOLEVEL_BLEVEL_NONE 0xF022u          /* a monitor entry has no brightness level */

/* Callback codes. */
#define KIVOLEVEL_MONITOR_CHANGE 1u
#define KIVOLEVEL_REQUEST_MONITORUPDATE 2u
#define KIVOLEVEL_LEVEL_CHANGE 3u

/* Runs on a library thread; the result is ignored. */
typedef DWORD (*KivoLevelNotifyProc)(DWORD code, void* context);

#define KIVO_MONITOR_NAME_LEN 33

typedef struct _KIVO_MONITOR_ENTRY {
    WCHAR szMonitorName[KIVO_MONITOR_NAME_LEN]; /* display name, NUL-terminated; empty when none */
    DWORD dwBLevel;                             /* brightness level 0..9, or 0xF021 / 0xF022 */
} KIVO_MONITOR_ENTRY;

typedef struct _KIVO_MONITOR_INFO {
    KIVO_MONITOR_ENTRY Monitor[2]; /* monitor 1 and monitor 2 */
} KIVO_MONITOR_INFO;

/* Input of KivoApiGetKivoLevel. 0xFFFFFFFF in a u32 field = not available (not scored). Timeouts in
 * seconds (0 = never), processor states in percent, brightness as a position in the display's
 * brightness-level table (256 = not known). */
typedef struct _KIVO_SCHEME_SETTINGS {
    DWORD dwMachineType; /* 1 battery present; 2 no battery, no supported monitor; 3 no battery, supported monitors */
    DWORD dwVideoTimeoutAc;
    DWORD dwVideoTimeoutDc;
    DWORD dwDiskTimeoutAc;
    DWORD dwDiskTimeoutDc;
    DWORD dwStandbyTimeoutAc;
    DWORD dwStandbyTimeoutDc;
    DWORD dwHibernateTimeoutAc;
    DWORD dwHibernateTimeoutDc;
    DWORD dwMaxThrottleAc;
    DWORD dwMinThrottleAc;
    DWORD dwMaxThrottleDc;
    DWORD dwMinThrottleDc;
    DWORD dwMonitorBrightnessEnable; /* 1 = the power-mode tool controls the external monitor's brightness */
    DWORD dwBrightnessAc;            /* position on mains, or the external monitor's level (type 3) */
    DWORD dwBrightnessDc;
    BYTE bAlsEnable;                 /* 1 = ambient-light brightness control on */
    BYTE bAlsUpperAc;
    BYTE bAlsLowerAc;
    BYTE bAlsUpperDc;
    BYTE bAlsLowerDc;
} KIVO_SCHEME_SETTINGS;

#ifdef __cplusplus
static_assert(sizeof(KIVO_MONITOR_ENTRY) == 72, "KIVO_MONITOR_ENTRY layout");
static_assert(offsetof(KIVO_MONITOR_ENTRY, dwBLevel) == 68, "KIVO_MONITOR_ENTRY layout");
static_assert(sizeof(KIVO_MONITOR_INFO) == 144, "KIVO_MONITOR_INFO layout");
static_assert(offsetof(KIVO_SCHEME_SETTINGS, dwBrightnessDc) == 60, "KIVO_SCHEME_SETTINGS layout");
static_assert(offsetof(KIVO_SCHEME_SETTINGS, bAlsEnable) == 64, "KIVO_SCHEME_SETTINGS layout");
static_assert(offsetof(KIVO_SCHEME_SETTINGS, bAlsLowerDc) == 68, "KIVO_SCHEME_SETTINGS layout");
static_assert(sizeof(KIVO_SCHEME_SETTINGS) == 72, "KIVO_SCHEME_SETTINGS layout");
#else
_Static_assert(sizeof(KIVO_MONITOR_ENTRY) == 72, "KIVO_MONITOR_ENTRY layout");
_Static_assert(offsetof(KIVO_MONITOR_ENTRY, dwBLevel) == 68, "KIVO_MONITOR_ENTRY layout");
_Static_assert(sizeof(KIVO_MONITOR_INFO) == 144, "KIVO_MONITOR_INFO layout");
_Static_assert(offsetof(KIVO_SCHEME_SETTINGS, dwBrightnessDc) == 60, "KIVO_SCHEME_SETTINGS layout");
_Static_assert(offsetof(KIVO_SCHEME_SETTINGS, bAlsEnable) == 64, "KIVO_SCHEME_SETTINGS layout");
_Static_assert(offsetof(KIVO_SCHEME_SETTINGS, bAlsLowerDc) == 68, "KIVO_SCHEME_SETTINGS layout");
_Static_assert(sizeof(KIVO_SCHEME_SETTINGS) == 72, "KIVO_SCHEME_SETTINGS layout");
#endif

/* Service side: shared section "Global\MAP_TEST", hidden notification window, PowerSettings watcher. */
KIVOAPI BOOL KivoApiInitializeSrv(void);
KIVOAPI BOOL KivoApiFinalizeSrv(void); /* always 1 */
/* 1 if callback is non-NULL, else 0; both are stored either way. */
KIVOAPI BOOL KivoApiRegisterCallback(KivoLevelNotifyProc callback, void* context);
KIVOAPI BOOL KivoApiUnregisterCallback(void); /* always 1 */
/* Watch side: brightness table, "Global\KivoUpdateMutex", one recompute, the scheme watchers. */
KIVOAPI BOOL KivoApiInitializeWatchActiveScheme(void);
KIVOAPI BOOL KivoApiFinalizeWatchActiveScheme(void); /* always 1 */
/* The stored level, or KIVOLEVEL_NOT_SET / KIVOLEVEL_UNKNOWN / KIVOLEVEL_NOT_SUPPORTED. */
KIVOAPI DWORD KivoApiGetActiveKivoLevel(void);
/* Recompute the active scheme's level and store it; 1 when the scheme's settings could be gathered. */
KIVOAPI BOOL KivoApiUpdateActiveKivoLevel(void);
/* High byte the processor level, low byte the Kivo level; or KIVOLEVEL_UNKNOWN. */
KIVOAPI WORD KivoApiGetKivoLevel(const KIVO_SCHEME_SETTINGS* settings);
/* 0 and the two entries, or KIVOLEVEL_NO_SUPPORTED_MONITOR (buffer untouched). */
KIVOAPI DWORD KivoApiGetCurrentMonitorInfo(KIVO_MONITOR_INFO* info);
KIVOAPI BOOL KivoApiUpdateMonitorInfo(void);
/* The power-mode tool marks itself running / stopped; 1 if the shared section exists. */
KIVOAPI BOOL KivoApiInitializeApp(void);
KIVOAPI BOOL KivoApiFinalizeApp(void);

#ifdef __cplusplus
}
#endif

#endif
