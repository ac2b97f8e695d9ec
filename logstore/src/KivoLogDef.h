// Names and fixed values of the store: registry keys and values, file names, the file mutex, time texts.
#pragma once

#include "kivo/platform/types.h"

// Registry (below HKEY_LOCAL_MACHINE).
#define REGKEY_KIVOVIEWER u"Software\\QEV\\KIVOViewer"
#define REGKEY_KIVOLOG u"Software\\QEV\\KIVOViewer\\KIVOLog"
#define REGKEY_DBGLOG u"software\\qev\\KIVOViewer\\DbgLog"   // the store's own letter case

#define REGENTRY_LOGDIR u"LogDir"
#define REGENTRY_LASTWRITEDAY u"LastWriteDay"
#define REGENTRY_LASTWRITELINE u"LastWriteLine"
#define REGENTRY_RAWLOGLEAVENUM u"RawLogLeaveNum"
#define REGENTRY_LASTWRITEDAY2 u"LastWriteDay2"
#define REGENTRY_PCWATDISCOUNT u"PCWatDiscount"
#define REGENTRY_CPUUSAGETHRESHOLD u"CPUUsageThreshold"
#define REGENTRY_HDDUSAGETHRESHOLD u"HDDUsageThreshold"
#define REGENTRY_IDLETIMETHRESHOLD u"IdleTimeThreshold"
#define REGENTRY_REDUCTPLANNAME u"ReductionWattPlanName"
#define REGENTRY_REDUCTPLANNAME2 u"ReductionWattPlanName2"

// Defaults.
#define DEFAULT_MAKERDIR u"QEV"
#define DEFAULT_PRODUCTDIR u"KIVOViewer"
#define DEFAULT_RAWLOGLEAVENUM 2u
#define DEFAULT_PCWATDISCOUNT 1.5
#define DEFAULT_CPUUSAGETHRESHOLD 30u
#define DEFAULT_HDDUSAGETHRESHOLD 30u
#define DEFAULT_IDLETIMETHRESHOLD 15u

// Log folder and files.
#define KIVOLOG_MAX_PATH 260
#define KIVOLOG_DIRLEVEL_LEN 32
#define LOGFILE_RAW_PREFIX u"KIVOLogRaw"
#define LOGFILE_DAILY_PREFIX u"KivoLogDaily"
#define LOGFILE_YEARLY_PREFIX u"KivoLogYearly"
#define LOGFILE_EXT u".csv"

// The recovery's backup folder, below the machine root (relative path): private to the system, beside
// its registry, never a folder a user names.
#define KIVOLOG_BACKUP_FOLDER "var/lib/kivo/logbackup"

// The cross-process file mutex guarding every open of a store file.
#define KIVOLOG_FILE_MUTEX u"KivoLogFileAccess"
#define KIVOLOG_FILE_MUTEX_TIMEOUT 3000u

// Time texts.
#define FORMAT_TIMETEXT u"%04u/%02u/%02u,%02u:%02u:%02u.%03u"
#define FORMAT_RESUMEDATE u"%4u/%02u/%02u"
#define FORMAT_DATETEXT u"%04u/%02u/%02u"
#define TIMETEXT_CHARS 23   // characters of a time text without its NUL

// Line buffers.
#define KIVOLOG_LINE_CHARS 1024    // a formatted line and its NUL
#define KIVOLOG_READ_BYTES 2048    // the reading buffer of one line

// String resources.
#define IDS_POWERPLAN_KIVO 101

// Loads a string resource into buffer[cap]; the number of characters copied, 0 when the id is unknown.
int KivoLogLoadString(UINT id, WCHAR* buffer, int cap);

