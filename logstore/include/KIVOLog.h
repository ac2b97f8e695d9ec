/* KIVOLog: the power-log store.
 *
 * The service hands the store one KivoLogData record per sample and per power event; the store stamps it
 * with the local time, appends it to the raw file of its day and folds the raw lines into half-hour totals
 * (daily files) and day totals (yearly files). The viewer reads those totals back as KivoLogReadData.
 *
 * Plain C. Strings are UTF-16 (char16_t) arrays, NUL-terminated, cut to their array length. The layouts
 * use natural alignment and are fixed: the sizes are checked below. */
#ifndef KIVOLOG_H
#define KIVOLOG_H

#include "kivo/platform/types.h"
#include "kivo/platform/logrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Modes of KIVOLogInitialize */
#define KIVOLOG_MODE_READER 1u
#define KIVOLOG_MODE_WRITER 2u

/* Kinds of log file */
#define LOGFILE_RAW 1u    /* KIVOLogRaw<yyyymmdd>.csv: one line per record */
#define LOGFILE_DAILY 2u  /* <yyyy>\KivoLogDaily<yyyymmdd>.csv: one line per half-hour slot */
#define LOGFILE_YEARLY 3u /* KivoLogYearly<yyyy>.csv: one line per day */

/* Periods of KIVOLogRead */
#define READ_DAY 2u
#define READ_WEEK 3u
#define READ_MONTH 4u
#define READ_YEAR 5u

#define KIVOLOG_TIMETEXT_LEN 24 /* "yyyy/mm/dd,hh:mm:ss.mmm" and its NUL */

/* The two power plans with the most time. An empty name with time 0: no such plan; the empty name with
 * a non-zero time: time while the PC was asleep or off. */
typedef struct _MaxPowerPlanInfo {
    WCHAR szPowerPlan1[KIVOLOG_POWERPLAN_LEN];
    DWORD dwPowerPlanTime1; /* seconds */
    WCHAR szPowerPlan2[KIVOLOG_POWERPLAN_LEN];
    DWORD dwPowerPlanTime2; /* seconds */
} MaxPowerPlanInfo;

/* One totals line: a half-hour slot of a daily file or a day of a yearly file. */
typedef struct _KivoLogReadData {
    SYSTEMTIME stTime;       /* start of the slot, or the day at 00:00:00.000 */
    DWORD dwS0Time;          /* seconds in S0 */
    DWORD dwS3S4Time;        /* seconds asleep or hibernating */
    DWORD dwS5Time;          /* seconds shut down */
    ULONGLONG ullPCEnergy;   /* energy drawn by the PC, mWh */
    ULONGLONG ullMonEnergy;  /* energy drawn by the external monitors, mWh */
    DWORD dwACTime;          /* seconds in S0 on AC */
    DWORD dwDCTime;          /* seconds in S0 on battery */
    DWORD dwChargeTime;      /* seconds in S0 while charging */
    MaxPowerPlanInfo stMaxPowerPlan;
    ULONGLONG ullIdleWaste;       /* energy counted as wasted while idle */
    ULONGLONG ullKivoPlanTime;    /* seconds in S0 on one of the two reduction plans */
    ULONGLONG ullReductionEnergy; /* energy saved by the active plan, mWh */
} KivoLogReadData;

#ifdef __cplusplus
#define KIVOLOG_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KIVOLOG_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
KIVOLOG_STATIC_ASSERT(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME layout");
KIVOLOG_STATIC_ASSERT(sizeof(MaxPowerPlanInfo) == 528, "MaxPowerPlanInfo layout");
KIVOLOG_STATIC_ASSERT(sizeof(KivoLogReadData) == 616, "KivoLogReadData layout");
KIVOLOG_STATIC_ASSERT(offsetof(MaxPowerPlanInfo, dwPowerPlanTime1) == 260 &&
                          offsetof(MaxPowerPlanInfo, dwPowerPlanTime2) == 524,
                      "MaxPowerPlanInfo field offsets");
KIVOLOG_STATIC_ASSERT(offsetof(KivoLogReadData, ullPCEnergy) == 32 && offsetof(KivoLogReadData, dwACTime) == 48 &&
                          offsetof(KivoLogReadData, stMaxPowerPlan) == 60 &&
                          offsetof(KivoLogReadData, ullIdleWaste) == 592,
                      "KivoLogReadData field offsets");

/* ---- The library's interface (libKIVOLog.so) ------------------------------------------------------
 *
 * Results are Win32 error codes, 0 = success. Every process may hold one store at a time; system-wide
 * there is at most one writer store beside any number of reader stores. */

#if defined(__GNUC__)
#define KIVOLOG_API __attribute__((visibility("default")))
#else
#define KIVOLOG_API
#endif

/* Opens this process's store. dwMode KIVOLOG_MODE_READER or KIVOLOG_MODE_WRITER; dwInterval the sampling
 * interval (ms) each S0 record stands for; bDelayWrite 1 collects raw lines in memory and writes them in
 * batches covering dwDelayTime ms. The writer starts a worker thread that folds the raw lines into the
 * daily and yearly files.
 * 0; 87 dwInterval 0, or bDelayWrite set with dwDelayTime 0, or an unknown mode; 1247 this process already
 * has a store; 5 another writer is active (in any process); 8 out of memory; 3 no data folder; or the
 * error of creating the log folder, the events or the worker. */
KIVOLOG_API DWORD KIVOLogInitialize(DWORD dwMode, DWORD dwInterval, DWORD bDelayWrite, DWORD dwDelayTime);

/* Writer: stamps the record with the local time and appends it to the raw file of the day. A record whose
 * time is not later than the last accepted one (two in one millisecond, or the clock set back) is dropped
 * with result 0. 21 no store; 87 null record; 5 reader store; 170 this store's recovery is running;
 * 997 the raw file could not take the record now (its lock not obtained within a quarter of the interval,
 * at least 10 ms and at most 3000 ms; a full disk; a write error): the record is kept in memory, in order
 * with the others kept, and written by a later call once the file takes records again (up to 17280
 * records; the store traces when it starts keeping, when it runs out of room and when it caught up);
 * else the result of writing the line (direct writing; delayed writing as before). */
KIVOLOG_API DWORD KIVOLogWrite(const KivoLogData* pKivoLog);

/* The totals of a period: dwPeriod READ_DAY (48 half-hour elements), READ_WEEK (7 days from Sunday),
 * READ_MONTH (one element per day; dwCount at least the month's length) or READ_YEAR (12 months) around
 * *lpTime, into pKivoLog[0 .. dwCount - 1], and their sum into *pStatistics. Only completed half hours
 * (day) and completed days (week, month, year) carry data; elements without data keep their preset time.
 * 0 data found; 2 no data (or the period lies after today); 87 invalid time, period or a short array;
 * 21 no store; 170 recovery running or the file lock not obtained within 3000 ms; else a file error. */
KIVOLOG_API DWORD KIVOLogRead(DWORD dwPeriod, const SYSTEMTIME* lpTime, KivoLogReadData* pKivoLog, DWORD dwCount,
                              KivoLogReadData* pStatistics);

/* Closes this process's store: writes out buffered lines and stops the worker. Without a store: nothing.
 * Safe against other threads of the process calling the store at the same time: a call racing it either
 * completes on the live store or returns 21 as if there were none. */
KIVOLOG_API void KIVOLogFinalize(void);

/* Writer, after the clock was set back: removes from the log files every line at or after the present
 * (raw lines from now, half-hour lines from the current slot, day lines from today), deletes the files of
 * later days and years, and moves the resume positions to the present, so that logging and totalizing go
 * on from the new time. Every file is backed up below the machine root (var/lib/kivo/logbackup) before it
 * changes and put back into the log folder when a step fails. 0 (also when the clock was not set back:
 * nothing changes); 21 no store; 5 reader store; 170 the worker did not stand still within 5000 ms;
 * 29 a file could not be backed up or deleted; else the error of the step that failed. */
KIVOLOG_API DWORD KIVOLogRecovery(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVOLOG_H */
