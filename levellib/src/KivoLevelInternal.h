// Process-wide state and internal operations of the Kivo-level library, shared by its source files.
// Plain C style: free functions and g_ variables, no classes. The variables are written by the
// initialising exports and read by the one-shot operations; as the callers use the library, none of
// them is written while another thread reads it.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "KivoLevel.h"
#include "kivo/platform/powerscheme.h"

// Version 6.0 or later: evaluated once per process, at the first call that needs it.
BOOL KivoIsVistaOrLater();

// ---- power-management entry points (version 6.0) ----
typedef DWORD (*PFN_POWER_GET_ACTIVE_SCHEME)(HANDLE, GUID**);
typedef DWORD (*PFN_POWER_READ_VALUE_INDEX)(HANDLE, const GUID*, const GUID*, const GUID*, DWORD*);
// Read on the watcher threads while another thread's start or finish loads or clears them.
extern std::atomic<PFN_POWER_GET_ACTIVE_SCHEME> g_pfnPowerGetActiveScheme;
extern std::atomic<PFN_POWER_READ_VALUE_INDEX> g_pfnPowerReadACValueIndex;
extern std::atomic<PFN_POWER_READ_VALUE_INDEX> g_pfnPowerReadDCValueIndex;
// The three taken together, once, by a caller that uses them for a whole computation.
struct KivoPowerEntryPoints {
    PFN_POWER_GET_ACTIVE_SCHEME getActiveScheme;
    PFN_POWER_READ_VALUE_INDEX readAc;
    PFN_POWER_READ_VALUE_INDEX readDc;
};
KivoPowerEntryPoints KivoCurrentPowerEntryPoints();
// The service side, the scheme watch and a one-off update each hold the entry points; they are
// cleared when the last holder lets go, so that finishing one side never pulls them from under
// the other's watchers. The service side and the watch hold at most once each.
enum class KivoPowerHolder { Service, Watch, Update };
BOOL KivoLoadPowerEntryPoints(KivoPowerHolder holder);
void KivoUnloadPowerEntryPoints(KivoPowerHolder holder);

// ---- brightness-level table ----
extern BOOL g_bBrightTableLoaded;
BOOL KivoLoadBrightnessTable();
void KivoFreeBrightnessTable();
// Position of a brightness percentage in the table; 0xFFFFFFFF for an empty table.
DWORD KivoBrightnessPosition(DWORD percent);

// ---- processor-rule switch (CPUID) ----
extern BOOL g_bProcessorRule;
void KivoEvaluateProcessorRule();

// ---- sibling-running flag in "Global\MAP_TEST" ----
extern const WCHAR* const g_szSectionName;
// TRUE and the value when the section exists.
BOOL KivoReadSiblingFlag(ULONGLONG* value);
BOOL KivoWriteSiblingFlag(ULONGLONG value);

// ---- supported monitors ----
// Read by the notification window's thread while an export may reload it, hence atomic.
extern std::atomic<DWORD> g_dwSupportMonitorState;   // 1 or KIVOLEVEL_NO_SUPPORTED_MONITOR
extern DWORD g_dwSupportMonitorCount;
DWORD KivoReloadSupportedMonitorList();
const std::vector<std::u16string>& KivoSupportedMonitorNames();   // as last reloaded
// The list, the state and (when the state becomes 1) the timing settings below.
void KivoReloadSupportedMonitorSettings();
extern std::atomic<DWORD> g_dwRetryCount;    // ExternalMonitorRetryCount: attempts per DDC/CI request
extern std::atomic<DWORD> g_dwRetryTime;     // ExternalMonitorRetryTime: ms between attempts and steps
extern std::atomic<DWORD> g_dwCheckCount;    // ExternalMonitorCheckCount: attempts for the capabilities length
extern std::atomic<DWORD> g_dwSleepTime;     // ExternalMonitorSleepTime: ms before a monitor-update request
extern std::atomic<DWORD> g_dwDevChgTime;    // ExternalMonitorDevChgTime: ms after a plug event before that request

// ---- callback ----
// Calls the registered callback (if any) with code on the calling thread.
void KivoNotify(DWORD code);
BOOL KivoHasCallback();

// ---- machine type, gathering, scoring, recompute ----
DWORD KivoGetMachineType();
BOOL KivoGatherVista(const GUID* scheme, const KivoPowerEntryPoints& power, KIVO_SCHEME_SETTINGS* settings);
BOOL KivoGatherXp(UINT schemeIndex, KIVO_SCHEME_SETTINGS* settings);
WORD KivoScoreLevel(const KIVO_SCHEME_SETTINGS* settings);
WORD KivoScoreProcessorLevel(const KIVO_SCHEME_SETTINGS* settings);
BOOL KivoRecomputeAndStore();

extern const WCHAR* const g_szUpdateMutexName;
// The update mutex is open to everyone (the platform creates its named objects shareable by root and
// ordinary users, which is what a NULL DACL asks for).
HANDLE KivoCreateUpdateMutex();
extern const WCHAR* const g_szRaptonKey;          // Software\QEV\Rapton
extern const WCHAR* const g_szPowerSettingsKey;   // Software\QEV\Rapton\PowerSettings
extern const WCHAR* const g_szSupportMonitorKey;  // Software\QEV\Rapton\SupportMonitor
