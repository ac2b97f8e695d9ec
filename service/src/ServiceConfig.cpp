/*
 * Checks the service's configured interval, coefficient and power source against fixed ranges or
 * known names, and returns the value the service should use. Each check clears *reason first, so a
 * caller can reuse one string across checks, and fills it only when the returned value differs
 * from the configured one. ReportConfig then sends a non-empty reason to both the trace and
 * standard error.
 */
#include "ServiceConfig.h"

#include <cmath>
#include <cstdio>

#include "kivo/TraceLog.h"
#include "kivo/platform/device.h"
#include "kivo/platform/text.h"

namespace kivo::service {
namespace {

std::u16string Num(unsigned long long v) { return kivo::platform::ToUtf16(std::to_string(v)); }

}  // namespace

DWORD CheckInterval(DWORD configured, std::u16string* reason) {
    reason->clear();
    // 0 is checked before the lower bound, so it gets the default rather than the minimum. For
    // example, 50 becomes 100 and 4000000 becomes 3600000.
    if (configured == 0) {
        *reason = u"\"Interval\" 0 refused (no interval); using " + Num(kDefaultIntervalMs) + u" ms";
        return kDefaultIntervalMs;
    }
    if (configured < kMinIntervalMs) {
        *reason = u"\"Interval\" " + Num(configured) + u" ms raised to the shortest interval, " + Num(kMinIntervalMs) +
                  u" ms";
        return kMinIntervalMs;
    }
    if (configured > kMaxIntervalMs) {
        *reason = u"\"Interval\" " + Num(configured) + u" ms lowered to the longest interval, " + Num(kMaxIntervalMs) +
                  u" ms";
        return kMaxIntervalMs;
    }
    return configured;
}

double CheckGwatCoefficient(const char16_t* configured, std::u16string* reason) {
    reason->clear();
    if (!configured) return 1.0;
    double v = 0;
    // The negated range test also refuses NaN, since every comparison with NaN is false.
    if (!kivo::platform::ParseGwatCoefficient(configured, &v) || !(v >= kMinCoefficient && v <= kMaxCoefficient)) {
        *reason = u"\"GwatCoefficient\" \"" + std::u16string(configured) +
                  u"\" refused (a number from 0.000001 to 1000000 is needed); using 1.0";
        return 1.0;
    }
    return v;
}

std::u16string CheckPowerSource(const std::u16string& configured, std::u16string* reason) {
    reason->clear();
    std::u16string lower;
    // Only ASCII A–Z are folded, so "RAPL" is returned as "rapl"; an empty name matches the first
    // entry and is no refusal.
    for (char16_t c : configured) lower.push_back(c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c);
    for (const char16_t* known : {u"", u"meter", u"rapl", u"battery", u"estimate", u"simulator"})
        if (lower == known) return lower;
    *reason = u"\"PowerSource\" \"" + configured +
              u"\" refused (known: meter, rapl, battery, estimate, simulator); the source is chosen as without it";
    return u"";
}

void ReportConfig(const std::u16string& reason) {
    if (reason.empty()) return;
    KIVO_TRACE(0, u"Configuration: %s.", reason.c_str());
    // The console copy is converted to UTF-8 for fprintf.
    std::fprintf(stderr, "kivomonsv: %s.\n", kivo::platform::ToUtf8(reason).c_str());
}

}  // namespace kivo::service
