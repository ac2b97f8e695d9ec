// The processor's CPUID answers, with a seam for tests.
#include <mutex>

#include "kivo/platform/powerscheme.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kivo::platform {
namespace {
std::mutex g_mutex;
std::function<bool(uint32_t, uint32_t[4])> g_override;
}  // namespace

bool Cpuid(uint32_t leaf, uint32_t regs[4]) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_override) return g_override(leaf, regs);
    }
#if defined(__i386__) || defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid checks the leaf against the highest one the processor has.
    if (!__get_cpuid(leaf, &a, &b, &c, &d)) return false;
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
    return true;
#else
    (void)leaf;
    (void)regs;
    return false;
#endif
}

void SetCpuidOverride(std::function<bool(uint32_t leaf, uint32_t regs[4])> fn) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_override = std::move(fn);
}

}  // namespace kivo::platform
