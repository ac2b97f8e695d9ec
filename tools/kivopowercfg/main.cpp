// kivopowercfg: lists the power plans and switches the active one.
//
//   kivopowercfg list                 every plan as "GUID  (name)", the active one marked with " *"
//   kivopowercfg getactive            the active plan in the same form
//   kivopowercfg setactive PLAN       PLAN is a plan's GUID (braces optional) or its name (any case)
//
//   kivopowercfg --help | --version
//
// Exit code: 0, 2 usage, or the Win32 code of the failure (2 no such plan, 5 no write access).
#include <cstdio>
#include <string>
#include <vector>

#include "kivo/platform/powerscheme.h"
#include "kivo/platform/text.h"

using kivo::platform::GuidFromString;
using kivo::platform::GuidToString;
using kivo::platform::SameGuid;
using kivo::platform::ToUtf16;
using kivo::platform::ToUtf8;

namespace {

// Plan pairs a scheme GUID with its friendly name as UTF-16. The name stays empty when the name
// cannot be read or has no bytes.
struct Plan {
    GUID guid;
    std::u16string name;
};

// Plans asks for scheme indexes 0, 1, 2, … and stops at the first index for which PowerEnumerate
// returns nonzero. Any nonzero code ends the list, so the result is never an error, only a
// possibly shorter list.
std::vector<Plan> Plans() {
    std::vector<Plan> plans;
    for (DWORD i = 0;; ++i) {
        Plan p{};
        DWORD size = sizeof(p.guid);
        if (PowerEnumerate(nullptr, nullptr, nullptr, ACCESS_SCHEME, i, reinterpret_cast<BYTE*>(&p.guid), &size) != 0)
            break;
        DWORD bytes = 0;
        // The first call passes no buffer and only learns the name's size in bytes. Requiring
        // bytes >= 2 means at least one UTF-16 unit is present; otherwise the second read is
        // skipped. The second call fills buf, and the name is taken up to its terminating zero.
        if (PowerReadFriendlyName(nullptr, &p.guid, nullptr, nullptr, nullptr, &bytes) == 0 && bytes >= 2) {
            std::vector<BYTE> buf(bytes);
            if (PowerReadFriendlyName(nullptr, &p.guid, nullptr, nullptr, buf.data(), &bytes) == 0)
                p.name = reinterpret_cast<const char16_t*>(buf.data());
        }
        plans.push_back(p);
    }
    return plans;
}

// Active writes *guid only when PowerGetActiveScheme returns 0 and passes the Win32 code back to
// the caller. The GUID buffer that call allocates is released with LocalFree before returning.
DWORD Active(GUID* guid) {
    GUID* active = nullptr;
    DWORD rc = PowerGetActiveScheme(nullptr, &active);
    if (rc == 0) *guid = *active;
    LocalFree(active);
    return rc;
}

// Print writes e.g. "381b4222-…  (Balanced) *". A plan with an empty name prints "()".
void Print(const Plan& p, bool active) {
    std::printf("%s  (%s)%s\n", ToUtf8(GuidToString(p.guid)).c_str(), ToUtf8(p.name).c_str(), active ? " *" : "");
}

constexpr const char* kUsage =
    "Usage:\n  kivopowercfg list\n  kivopowercfg getactive\n  kivopowercfg setactive PLAN\n"
    "  kivopowercfg --help | --version\n"
    "\n"
    "list       every power plan as \"GUID  (name)\", the active one marked with \" *\"\n"
    "getactive  the active plan\n"
    "setactive  makes PLAN (its GUID, braces optional, or its name in any case) the active plan\n";

// Usage writes the usage text to stderr and returns exit code 2.
int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Each command is accepted only with its exact argument count. Any other form falls through to
    // Usage and exit code 2.
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    if (argc == 2 && (cmd == "--help" || cmd == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && cmd == "--version") {
        std::printf("kivopowercfg %s\n", KIVO_VERSION);
        return 0;
    }
    GUID active{};
    if (cmd == "list" && argc == 2) {
        DWORD rc = Active(&active);
        // When the active plan cannot be read, no line is marked, but list still exits 0.
        for (const Plan& p : Plans()) Print(p, rc == 0 && SameGuid(p.guid, active));
        return 0;
    }
    if (cmd == "getactive" && argc == 2) {
        DWORD rc = Active(&active);
        if (rc != 0) {
            std::fprintf(stderr, "kivopowercfg: no active plan (error %u)\n", rc);
            return int(rc);
        }
        // found starts as the active GUID with an empty name. An active scheme that enumeration
        // does not return is therefore still printed, as "GUID  () *".
        Plan found{active, u""};
        for (const Plan& p : Plans())
            if (SameGuid(p.guid, active)) found = p;
        Print(found, true);
        return 0;
    }
    if (cmd == "setactive" && argc == 3) {
        std::u16string want = ToUtf16(argv[2]);
        GUID target{};
        // Text that parses as a GUID is used directly, even if no listed plan has it;
        // PowerSetActiveScheme then decides, and its code becomes the exit code. Only other text
        // is matched against the names, case-insensitively, and the first matching plan wins.
        bool known = GuidFromString(want, &target);
        if (!known) {
            for (const Plan& p : Plans())
                if (kivo::platform::U16CompareNoCase(p.name, want) == 0) {
                    target = p.guid;
                    known = true;
                    break;
                }
        }
        if (!known) {
            std::fprintf(stderr, "kivopowercfg: no plan named \"%s\"\n", argv[2]);
            // An unmatched name exits 2, the same number as the no-such-plan Win32 code.
            return 2;
        }
        DWORD rc = PowerSetActiveScheme(nullptr, &target);
        if (rc != 0) std::fprintf(stderr, "kivopowercfg: cannot make %s active (error %u)\n", argv[2], rc);
        // The Win32 code of PowerSetActiveScheme is the exit code, so 0 means the plan was
        // switched.
        return int(rc);
    }
    return Usage();
}
