// The store's state shared by every process that loads it: recovery running, writer active, instances.
//
// The three cells live in a system-wide set of cells ("KIVOLog") below the machine root. A process binds
// to the set while it has a store (KIVOLogInitialize ... KIVOLogFinalize); a process that ends, crashed or
// not, withdraws its claims and its share of the instance count. Unbound (the store's classes used on
// their own, as in tests), the cells are process-local.
#pragma once

#include "kivo/platform/types.h"

namespace kivolog {

// Binds this process to the system-wide cells of the current machine root (a previous binding is closed
// first). 0 or the Win32 error of opening them.
DWORD BindSharedCells();
// Closes the binding: this process's claims and share of the instance count are withdrawn.
void UnbindSharedCells();

// g_bRecovery: 1 while a recovery runs in any process (in the writer's own process: while its own runs,
// as only the writer recovers). The loading and totalization loops stop when
// they see it. Read between two lines or files, so it is cheap: this process's own setting is seen at
// once, another process's within a few milliseconds (the system-wide cell is looked at no more often
// than every 20 ms).
DWORD IsRecovery();
void SetRecovery(DWORD on);

// g_bWriterActive: claims the writer role for this process. TRUE when claimed now; FALSE when a writer
// store is active somewhere (also in this process).
BOOL ClaimWriter();
void ReleaseWriter();
DWORD IsWriterActive();

// g_lRefCounter: adds delta to this process's share of the instance count; the new system-wide count.
LONG AddRefCounter(LONG delta);

}  // namespace kivolog
