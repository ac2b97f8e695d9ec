// libKIVOLog.so's load and unload: the library's own debug trace (the common library is linked in
// statically, so this g_TraceLog is the library's, not the program's).
#include "KivoLogDef.h"
#include "kivo/TraceLog.h"

namespace {

struct ModuleTrace {
    ModuleTrace() { g_TraceLog.Initialize(REGKEY_DBGLOG); }
    ~ModuleTrace() { g_TraceLog.Close(); }
};

ModuleTrace g_moduleTrace;

}  // namespace
