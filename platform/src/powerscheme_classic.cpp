// The older, numbered scheme interface: per-user schemes under HKCU "Control Panel\PowerCfg", machine
// and processor policies under HKLM (layout in powerscheme.h), seeded with the six classic schemes.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "kivo/platform/powerscheme.h"
#include "kivo/platform/registry.h"
#include "kivo/platform/sync.h"
#include "powerscheme_internal.h"

using namespace kivo::platform::power;

namespace {

// Root of the per-user half. CurrentPowerPolicy sits here as decimal text (for example "2"), and
// the schemes sit below kUserPolicies under the same decimal names.
const std::u16string kUser = u"Control Panel\\PowerCfg";
const std::u16string kUserPolicies = u"Control Panel\\PowerCfg\\PowerPolicies\\";
const std::u16string kMachine = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Controls Folder\\PowerCfg";
// Both machine trees use the same decimal sub-key names as the user schemes, so the user scheme
// "PowerPolicies\3" pairs with machine "PowerPolicies\3" and "ProcessorPolicies\3".
const std::u16string kMachinePolicies = kMachine + u"\\PowerPolicies\\";
const std::u16string kProcessorPolicies = kMachine + u"\\ProcessorPolicies\\";

// The classic schemes and their usual defaults (seconds, 0 = never). Idle action is sleep where an
// idle time-out is set. Throttle: the processor policy of each power source.
struct ClassicScheme {
    // Read only by the seeding loop; "Name" and "Description" of each scheme are written from
    // these.
    const char16_t* name;
    const char16_t* description;
    // Element 0 of each pair is the AC value and element 1 the DC value, matching the "Ac" and
    // "Dc" suffixes that WritePair appends.
    DWORD video[2], spindown[2], idle[2], dozeS4[2], throttle[2];
};
// The position in this table is the scheme index. For example, "Presentation" at position 2 is
// seeded under PowerPolicies\2. Reordering the entries renumbers the schemes.
const ClassicScheme kClassic[] = {
    {u"Home/Office Desk", u"", {1200, 300}, {0, 600}, {0, 300}, {0, 0}, {PO_THROTTLE_NONE, PO_THROTTLE_ADAPTIVE}},
    {u"Portable/Laptop", u"", {900, 300}, {1800, 300}, {1200, 300}, {10800, 10800},
     {PO_THROTTLE_ADAPTIVE, PO_THROTTLE_ADAPTIVE}},
    {u"Presentation", u"", {0, 0}, {0, 300}, {0, 900}, {0, 7200}, {PO_THROTTLE_ADAPTIVE, PO_THROTTLE_DEGRADE}},
    {u"Always On", u"", {1200, 1200}, {3600, 3600}, {0, 0}, {0, 0}, {PO_THROTTLE_NONE, PO_THROTTLE_NONE}},
    {u"Minimal Power Management", u"", {900, 900}, {0, 900}, {0, 0}, {0, 0},
     {PO_THROTTLE_ADAPTIVE, PO_THROTTLE_ADAPTIVE}},
    {u"Max Battery", u"", {900, 60}, {0, 300}, {0, 120}, {0, 2700}, {PO_THROTTLE_ADAPTIVE, PO_THROTTLE_DEGRADE}},
};

// Builds the decimal sub-key name of an index. The digits are ASCII, so widening each char to
// char16_t gives the same text; for example, 10 gives u"10".
std::u16string Index(UINT i) {
    std::string s = std::to_string(i);
    return std::u16string(s.begin(), s.end());
}

// Writes name+"Ac" from v[0] and then name+"Dc" from v[1]. If the AC write fails, the DC write is
// skipped and the first error is returned.
LONG WritePair(HKEY hive, const std::u16string& path, const std::u16string& name, const DWORD v[2]) {
    LONG rc = WriteDword(hive, path, (name + u"Ac").c_str(), v[0]);
    if (rc == 0) rc = WriteDword(hive, path, (name + u"Dc").c_str(), v[1]);
    return rc;
}

// First use per user (no CurrentPowerPolicy): the six schemes with scheme 0 active. The machine half
// is written only where it is missing and the caller may write HKLM. One batch per half.
void EnsureSeeded() {
    // Checked once without a batch so that normal calls, once the user is seeded, cost only one
    // read.
    std::u16string current;
    // RegBeginBatch holds a process-wide mutex until RegEndBatch. If a batch is already open on
    // this thread it fails, and the user half is then not seeded on this call.
    if (ReadString(HKEY_CURRENT_USER, kUser, u"CurrentPowerPolicy", &current) != 0 &&
        kivo::platform::RegBeginBatch() == 0) {
        LONG rc = 0;
        // Checked again inside the batch because another thread may have seeded between the first
        // read and taking the batch lock; without this recheck the schemes would be written twice.
        if (ReadString(HKEY_CURRENT_USER, kUser, u"CurrentPowerPolicy", &current) != 0) {
            // The loop stops at the first failed write. rc then makes RegEndBatch discard
            // everything written so far, so a user is never left with only some schemes.
            for (UINT i = 0; i < std::size(kClassic) && rc == 0; ++i) {
                const ClassicScheme& s = kClassic[i];
                std::u16string path = kUserPolicies + Index(i);
                // The idle action is derived from the idle time-out. For "Home/Office Desk", idle
                // {0, 300} gives AC none and DC sleep; for "Always On", idle {0, 0} gives none on
                // both sources.
                DWORD action[2] = {s.idle[0] ? DWORD(PowerActionSleep) : DWORD(PowerActionNone),
                                   s.idle[1] ? DWORD(PowerActionSleep) : DWORD(PowerActionNone)};
                rc = WriteString(HKEY_CURRENT_USER, path, u"Name", s.name);
                if (rc == 0) rc = WriteString(HKEY_CURRENT_USER, path, u"Description", s.description);
                if (rc == 0) rc = WritePair(HKEY_CURRENT_USER, path, u"VideoTimeout", s.video);
                if (rc == 0) rc = WritePair(HKEY_CURRENT_USER, path, u"SpindownTimeout", s.spindown);
                if (rc == 0) rc = WritePair(HKEY_CURRENT_USER, path, u"IdleTimeout", s.idle);
                if (rc == 0) rc = WritePair(HKEY_CURRENT_USER, path, u"IdleAction", action);
                if (rc == 0) rc = WritePair(HKEY_CURRENT_USER, path, u"ThrottlePolicy", s.throttle);
            }
            // CurrentPowerPolicy is written last, and only when every scheme succeeded. Its
            // presence is the marker that the first check tests.
            if (rc == 0) rc = WriteString(HKEY_CURRENT_USER, kUser, u"CurrentPowerPolicy", u"0");
        }
        // Commits the user half when rc is 0 and rolls it back otherwise.
        kivo::platform::RegEndBatch(rc == 0 ? TRUE : FALSE);
    }
    // Scheme 0's machine key serves as the marker for the whole machine half, which is seeded
    // independently of the user half.
    if (!KeyExists(HKEY_LOCAL_MACHINE, kMachinePolicies + u"0") && kivo::platform::RegBeginBatch() == 0) {
        LONG rc = 0;
        // Rechecked under the batch lock for the same reason as the user half.
        if (!KeyExists(HKEY_LOCAL_MACHINE, kMachinePolicies + u"0")) {
            for (UINT i = 0; i < std::size(kClassic) && rc == 0; ++i) {
                // Inside a batch, a write to HKLM that this process cannot make fails when the
                // file is joined. rc then stops the loop and the machine half is rolled back as a
                // whole.
                rc = WritePair(HKEY_LOCAL_MACHINE, kMachinePolicies + Index(i), u"DozeS4Timeout", kClassic[i].dozeS4);
                if (rc == 0)
                    rc = WritePair(HKEY_LOCAL_MACHINE, kProcessorPolicies + Index(i), u"DynamicThrottle",
                                   kClassic[i].throttle);
            }
        }
        // The machine half is committed only when every pair for every scheme was written.
        kivo::platform::RegEndBatch(rc == 0 ? TRUE : FALSE);
    }
}

// A missing value, or one that ReadDword rejects, reads as 0.
DWORD Value(HKEY hive, const std::u16string& path, const char16_t* name) {
    DWORD v = 0;
    return ReadDword(hive, path, name, &v) == 0 ? v : 0;
}

// Accepts 1 to 9 ASCII digits only, so the largest value, 999999999, always fits in a UINT. Signs,
// spaces and an empty string give false and leave *index unchanged.
bool ParseIndex(const std::u16string& text, UINT* index) {
    if (text.empty() || text.size() > 9) return false;
    UINT v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + UINT(c - u'0');
    }
    *index = v;
    return true;
}

// The POWER_POLICY is cleared first, so every field not read here stays zero. Missing registry
// values also end up as 0 through Value.
void FillPolicy(UINT index, POWER_POLICY* p) {
    std::u16string user = kUserPolicies + Index(index);
    std::u16string mach = kMachinePolicies + Index(index);
    *p = POWER_POLICY{};
    p->user.Revision = 1;
    // The stored DWORD is cast straight to POWER_ACTION without checking its range.
    p->user.IdleAc.Action = POWER_ACTION(Value(HKEY_CURRENT_USER, user, u"IdleActionAc"));
    p->user.IdleDc.Action = POWER_ACTION(Value(HKEY_CURRENT_USER, user, u"IdleActionDc"));
    p->user.IdleTimeoutAc = Value(HKEY_CURRENT_USER, user, u"IdleTimeoutAc");
    p->user.IdleTimeoutDc = Value(HKEY_CURRENT_USER, user, u"IdleTimeoutDc");
    // Only the low byte of the stored throttle policy is kept.
    p->user.ThrottlePolicyAc = BYTE(Value(HKEY_CURRENT_USER, user, u"ThrottlePolicyAc"));
    p->user.ThrottlePolicyDc = BYTE(Value(HKEY_CURRENT_USER, user, u"ThrottlePolicyDc"));
    p->user.VideoTimeoutAc = Value(HKEY_CURRENT_USER, user, u"VideoTimeoutAc");
    p->user.VideoTimeoutDc = Value(HKEY_CURRENT_USER, user, u"VideoTimeoutDc");
    p->user.SpindownTimeoutAc = Value(HKEY_CURRENT_USER, user, u"SpindownTimeoutAc");
    p->user.SpindownTimeoutDc = Value(HKEY_CURRENT_USER, user, u"SpindownTimeoutDc");
    p->mach.Revision = 1;
    // The machine part comes from HKLM under the same index. When the machine half was never
    // seeded, both time-outs read as 0.
    p->mach.DozeS4TimeoutAc = Value(HKEY_LOCAL_MACHINE, mach, u"DozeS4TimeoutAc");
    p->mach.DozeS4TimeoutDc = Value(HKEY_LOCAL_MACHINE, mach, u"DozeS4TimeoutDc");
}

// Sets the thread's last error and returns FALSE, so callers can write "return Fail(code);".
BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

}  // namespace

BOOL GetActivePwrScheme(UINT* schemeIndex) {
    if (!schemeIndex) return Fail(ERROR_INVALID_PARAMETER);
    // Seeds before reading, so a first call for a new user finds scheme 0 active.
    EnsureSeeded();
    std::u16string text;
    // When seeding could not complete, CurrentPowerPolicy is absent and the caller gets
    // ERROR_FILE_NOT_FOUND.
    if (ReadString(HKEY_CURRENT_USER, kUser, u"CurrentPowerPolicy", &text) != 0) return Fail(ERROR_FILE_NOT_FOUND);
    // Text that is not purely digits, for example " 1", is reported as ERROR_INVALID_DATA.
    if (!ParseIndex(text, schemeIndex)) return Fail(ERROR_INVALID_DATA);
    return TRUE;
}

BOOL SetActivePwrScheme(UINT schemeIndex, const void* globalPolicy, const POWER_POLICY* policy) {
    // Only switching the active index is supported; passing any policy to store is refused before
    // anything is seeded.
    if (globalPolicy || policy) return Fail(ERROR_NOT_SUPPORTED);
    EnsureSeeded();
    // The index must name an existing user scheme. Any number, for example 7, can pass once such a
    // key exists.
    if (!KeyExists(HKEY_CURRENT_USER, kUserPolicies + Index(schemeIndex))) return Fail(ERROR_FILE_NOT_FOUND);
    LONG rc = WriteString(HKEY_CURRENT_USER, kUser, u"CurrentPowerPolicy", Index(schemeIndex));
    // A registry error code becomes the last error unchanged.
    return rc == 0 ? TRUE : Fail(DWORD(rc));
}

BOOL ReadPwrScheme(UINT schemeIndex, POWER_POLICY* policy) {
    if (!policy) return Fail(ERROR_INVALID_PARAMETER);
    EnsureSeeded();
    // Only the user key decides whether the scheme exists; the machine values may still be missing
    // and then read as 0.
    if (!KeyExists(HKEY_CURRENT_USER, kUserPolicies + Index(schemeIndex))) return Fail(ERROR_FILE_NOT_FOUND);
    FillPolicy(schemeIndex, policy);
    return TRUE;
}

BOOL ReadProcessorPwrScheme(UINT schemeIndex, MACHINE_PROCESSOR_POWER_POLICY* policy) {
    if (!policy) return Fail(ERROR_INVALID_PARAMETER);
    EnsureSeeded();
    // Processor policies live only in HKLM, so this call fails with ERROR_FILE_NOT_FOUND until the
    // machine half has been seeded.
    std::u16string path = kProcessorPolicies + Index(schemeIndex);
    if (!KeyExists(HKEY_LOCAL_MACHINE, path)) return Fail(ERROR_FILE_NOT_FOUND);
    *policy = MACHINE_PROCESSOR_POWER_POLICY{};
    policy->Revision = 1;
    policy->ProcessorPolicyAc.Revision = policy->ProcessorPolicyDc.Revision = 1;
    // Only DynamicThrottle is filled on each source; every other field of both processor policies
    // stays zero apart from the revisions.
    policy->ProcessorPolicyAc.DynamicThrottle = BYTE(Value(HKEY_LOCAL_MACHINE, path, u"DynamicThrottleAc"));
    policy->ProcessorPolicyDc.DynamicThrottle = BYTE(Value(HKEY_LOCAL_MACHINE, path, u"DynamicThrottleDc"));
    return TRUE;
}

BOOL EnumPwrSchemes(PWRSCHEMESENUMPROC proc, LPARAM context) {
    if (!proc) return Fail(ERROR_INVALID_PARAMETER);
    EnsureSeeded();
    // Opened read-only just to list the numbered sub-keys. The key is closed before any callback
    // runs, so proc may change the registry.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserPolicies.c_str(), 0, KEY_READ, &key) != 0)
        return Fail(ERROR_FILE_NOT_FOUND);
    // Collect the numbered sub-keys first, then call back in index order (names sort as text).
    std::vector<UINT> indexes;
    for (DWORD i = 0;; ++i) {
        // 32 characters fit any name that ParseIndex accepts.
        char16_t name[32];
        DWORD len = 32;
        // A name too long for the buffer, or any other per-entry error, is skipped, and
        // enumeration goes on with the next index. Only ERROR_NO_MORE_ITEMS ends the loop.
        LONG e = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        UINT index = 0;
        // Sub-keys whose names are not pure digits are ignored.
        if (e == 0 && ParseIndex(std::u16string(name, len), &index)) indexes.push_back(index);
    }
    RegCloseKey(key);
    // The registry lists names in text order, for example 0, 1, 10, 2. Sorting the parsed numbers
    // gives 0, 1, 2, 10.
    std::sort(indexes.begin(), indexes.end());
    for (UINT index : indexes) {
        std::u16string path = kUserPolicies + Index(index);
        std::u16string name, description;
        // A missing Name or Description is passed to proc as an empty string.
        ReadString(HKEY_CURRENT_USER, path, u"Name", &name);
        ReadString(HKEY_CURRENT_USER, path, u"Description", &description);
        POWER_POLICY policy;
        FillPolicy(index, &policy);
        // Sizes are in bytes and include the terminating null. For "Max Battery" (11 characters)
        // the size is 24.
        if (!proc(index, DWORD((name.size() + 1) * sizeof(char16_t)), name.data(),
                  DWORD((description.size() + 1) * sizeof(char16_t)), description.data(), &policy, context))
            break;
    }
    // TRUE also when proc stopped the enumeration early by returning FALSE.
    return TRUE;
}
