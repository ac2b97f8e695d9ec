// The service's configured values, checked before use: each function returns the value the service
// uses and, when that is not the configured one, the reason in *reason (left empty otherwise). The
// caller says so in the trace and on the console (ReportConfig).
#pragma once

#include <string>

#include "kivo/platform/types.h"

namespace kivo::service {

// "Interval" (ms): below kMinIntervalMs it is raised to it (a shorter tick cannot be kept, and every
// record would claim less time than passed), above kMaxIntervalMs lowered to it; 0 is refused and the
// default used.
constexpr DWORD kDefaultIntervalMs = 5000;
constexpr DWORD kMinIntervalMs = 100;
constexpr DWORD kMaxIntervalMs = 3600000;
DWORD CheckInterval(DWORD configured, std::u16string* reason);

// "GwatCoefficient" (text): a number in [kMinCoefficient, kMaxCoefficient]; anything else is refused
// and the default 1.0 used. An absent value (null) is no refusal.
constexpr double kMinCoefficient = 1e-6;
constexpr double kMaxCoefficient = 1e6;
double CheckGwatCoefficient(const char16_t* configured, std::u16string* reason);

// "PowerSource": "meter", "rapl", "battery", "estimate" or "simulator" (any case), or empty; another
// name is refused and the source chosen as without it (returns "").
std::u16string CheckPowerSource(const std::u16string& configured, std::u16string* reason);

// Traces the reason and writes it to standard error ("kivomonsv: ..."). Nothing for an empty reason.
void ReportConfig(const std::u16string& reason);

}  // namespace kivo::service
