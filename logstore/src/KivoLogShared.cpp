#include "KivoLogShared.h"

#include <atomic>

namespace kivolog {
namespace {

std::atomic<DWORD> g_bRecovery{0};

}  // namespace

DWORD IsRecovery() { return g_bRecovery.load(std::memory_order_relaxed); }

void SetRecovery(DWORD on) { g_bRecovery.store(on ? 1u : 0u, std::memory_order_relaxed); }

}  // namespace kivolog
