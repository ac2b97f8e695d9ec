// The store's files as an in-process tool sees them: the name the open store gives the file of one kind
// for a date. For tools linked with the store (kivolog names the files a period reads); the exported
// C interface (KIVOLog.h) stays the way programs use the store.
#pragma once

#include <string>

#include "kivo/platform/types.h"

namespace kivolog {

// Full name of the file of dwKind (LOGFILE_RAW, LOGFILE_DAILY, LOGFILE_YEARLY of KIVOLog.h) for the date
// of *lpTime in the store opened by KIVOLogInitialize in this process; creates nothing. False when no
// store is open, for an unknown kind, or when the name does not fit. Any thread.
bool StoreFileName(DWORD dwKind, const SYSTEMTIME& date, std::u16string* path);

}  // namespace kivolog
