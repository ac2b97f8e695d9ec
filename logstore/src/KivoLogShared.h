// The store's state shared by every process that loads it: recovery running, writer active, instances.
//
// The cells are process-local until the library's initialisation binds them to the system-wide cells.
#pragma once

#include "kivo/platform/types.h"

namespace kivolog {

// g_bRecovery: 1 while a recovery runs in any process. The loading and totalization loops stop when
// they see it. Read between two lines or files, so it must be cheap.
DWORD IsRecovery();
void SetRecovery(DWORD on);

}  // namespace kivolog
