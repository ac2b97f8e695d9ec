// The power-scheme store: plans, their names and setting indexes in the registry's Windows layout,
// seeded with the three standard plans; the platform profile; whether sleep and hibernation are allowed.
#include "kivo/platform/powerscheme.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "powerscheme_internal.h"

namespace kivo::platform::power {

// Reads a REG_DWORD. A value of another type or size, or one too large for four bytes, becomes
// ERROR_INVALID_DATA, and *value is written only on success.
LONG ReadDword(HKEY hive, const std::u16string& path, const char16_t* name, DWORD* value) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (rc != 0) return rc;
    DWORD type = REG_NONE, v = 0, size = sizeof(v);
    rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(key);
    if (rc == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
    if (rc != 0) return rc;
    if (type != REG_DWORD || size != sizeof(v)) return ERROR_INVALID_DATA;
    *value = v;
    return 0;
}

LONG ReadString(HKEY hive, const std::u16string& path, const char16_t* name, std::u16string* value) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (rc != 0) return rc;
    DWORD type = REG_NONE, size = 0;
    rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    // Two-call read: the first call learns the byte size, and the second fills a buffer one
    // character larger so the text stays terminated even if the stored string lacks its NUL. If
    // the size query fails, this one-character buffer goes unused and the error is returned.
    std::u16string text(size / sizeof(char16_t) + 1, u'\0');
    if (rc == 0) rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(key);
    if (rc != 0) return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    // Trailing NULs are stripped, so a stored "Balanced" with its terminator comes back as eight
    // characters.
    text.resize(size / sizeof(char16_t));
    while (!text.empty() && text.back() == 0) text.pop_back();
    *value = std::move(text);
    return 0;
}

// Creates any missing keys along the path before setting the value, so writes under a new plan or
// setting need no earlier key creation.
static LONG WriteValue(HKEY hive, const std::u16string& path, const char16_t* name, DWORD type, const void* data,
                       DWORD size) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                              nullptr);
    if (rc != 0) return rc;
    rc = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return rc;
}

LONG WriteDword(HKEY hive, const std::u16string& path, const char16_t* name, DWORD value) {
    return WriteValue(hive, path, name, REG_DWORD, &value, sizeof(value));
}

LONG WriteString(HKEY hive, const std::u16string& path, const char16_t* name, const std::u16string& value) {
    // The byte size includes the terminating NUL.
    return WriteValue(hive, path, name, REG_SZ, value.c_str(), DWORD((value.size() + 1) * sizeof(char16_t)));
}

bool KeyExists(HKEY hive, const std::u16string& path) {
    HKEY key = nullptr;
    // A key that exists but refuses query access counts as missing.
    if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_QUERY_VALUE, &key) != 0) return false;
    RegCloseKey(key);
    return true;
}

// Returns the first line of a file under the root, with trailing CR and spaces removed. A missing
// or empty file gives "".
std::string ReadSmallFile(const std::string& relativePath) {
    std::ifstream in(UnderRoot(relativePath));
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace kivo::platform::power

namespace kivo::platform {

std::u16string GuidToString(const GUID& g) {
    char text[40];
    // Lowercase and without braces, with Data1 to Data3 printed as numbers. The 36 characters fit
    // in text with room for the NUL.
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(text, text + 36);
}

bool GuidFromString(std::u16string_view text, GUID* guid) {
    // Accepts the 36-character form with or without braces, and hex digits in either case.
    if (text.size() == 38 && text.front() == u'{' && text.back() == u'}') text = text.substr(1, 36);
    if (text.size() != 36) return false;
    uint8_t bytes[16];
    size_t b = 0;
    // Dashes sit at 8, 13, 18 and 23, and every other position starts a two-digit pair, which
    // gives exactly 16 bytes.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != u'-') return false;
            ++i;
            continue;
        }
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            char16_t c = text[i + k];
            int d = c >= u'0' && c <= u'9' ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        bytes[b++] = uint8_t(v);
        i += 2;
    }
    // Data1 to Data3 are read big-endian as written, so "00112233-4455-..." gives Data1 0x00112233
    // and Data2 0x4455. Data4 keeps its byte order.
    guid->Data1 = DWORD(bytes[0]) << 24 | DWORD(bytes[1]) << 16 | DWORD(bytes[2]) << 8 | bytes[3];
    guid->Data2 = WORD(bytes[4] << 8 | bytes[5]);
    guid->Data3 = WORD(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
    return true;
}

}  // namespace kivo::platform

using namespace kivo::platform::power;
using kivo::platform::GuidFromString;
using kivo::platform::GuidToString;

namespace {

// Each plan is a subkey here named by GuidToString.
const std::u16string kSchemes = u"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
const std::u16string kPowerKey = u"SYSTEM\\CurrentControlSet\\Control\\Power";

// The three standard plans with their usual defaults (seconds, percent; 0 = never).
struct SeedPlan {
    const GUID* guid;
    const char16_t* name;
    // Each pair is the AC value then the DC value, as WriteIndexes writes v[0] to ACSettingIndex
    // and v[1] to DCSettingIndex. Example: Balanced turns the display off after 600 seconds on
    // mains and 300 on battery.
    DWORD video[2], disk[2], standby[2], hibernate[2], maxThrottle[2], minThrottle[2], brightness[2];
};
const SeedPlan kSeedPlans[] = {
    {&GUID_TYPICAL_POWER_SAVINGS, u"Balanced", {600, 300}, {1200, 600}, {1800, 900}, {0, 0}, {100, 100}, {5, 5}, {100, 40}},
    {&GUID_MIN_POWER_SAVINGS, u"High performance", {900, 600}, {1200, 1200}, {0, 3600}, {0, 0}, {100, 100}, {100, 5}, {100, 75}},
    {&GUID_MAX_POWER_SAVINGS, u"Power saver", {300, 120}, {1200, 300}, {900, 600}, {0, 0}, {100, 100}, {5, 5}, {40, 40}},
};

// A null subgroup puts the setting directly under the plan. Null for both gives the plan key,
// where FriendlyName lives.
std::u16string SettingPath(const GUID& scheme, const GUID* subgroup, const GUID* setting) {
    std::u16string path = kSchemes + u"\\" + GuidToString(scheme);
    if (subgroup) path += u"\\" + GuidToString(*subgroup);
    if (setting) path += u"\\" + GuidToString(*setting);
    return path;
}

LONG WriteIndexes(const GUID& scheme, const GUID& subgroup, const GUID& setting, const DWORD v[2]) {
    std::u16string path = SettingPath(scheme, &subgroup, &setting);
    LONG rc = WriteDword(HKEY_LOCAL_MACHINE, path, u"ACSettingIndex", v[0]);
    // The DC value is written only if the AC write succeeded.
    if (rc == 0) rc = WriteDword(HKEY_LOCAL_MACHINE, path, u"DCSettingIndex", v[1]);
    return rc;
}

LONG SeedPlanKeys(const SeedPlan& p) {
    // The name comes first, then seven settings. The first failure stops the rest and is returned.
    LONG rc = WriteString(HKEY_LOCAL_MACHINE, SettingPath(*p.guid, nullptr, nullptr), u"FriendlyName", p.name);
    if (rc == 0) rc = WriteIndexes(*p.guid, GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT, p.video);
    if (rc == 0) rc = WriteIndexes(*p.guid, GUID_DISK_SUBGROUP, GUID_DISK_POWERDOWN_TIMEOUT, p.disk);
    if (rc == 0) rc = WriteIndexes(*p.guid, GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT, p.standby);
    if (rc == 0) rc = WriteIndexes(*p.guid, GUID_SLEEP_SUBGROUP, GUID_HIBERNATE_TIMEOUT, p.hibernate);
    if (rc == 0) rc = WriteIndexes(*p.guid, GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MAXIMUM, p.maxThrottle);
    if (rc == 0) rc = WriteIndexes(*p.guid, GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MINIMUM, p.minThrottle);
    if (rc == 0) rc = WriteIndexes(*p.guid, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, p.brightness);
    return rc;
}

// First use: the store has no active plan yet. Missing standard plans are written and Balanced made
// active, all in one registry batch so that two processes seeding at once leave one consistent store.
// Callers without write access to HKLM get the failure and read whatever is there.
LONG EnsureSeeded() {
    std::u16string active;
    // Fast path without a batch once an active plan is recorded.
    if (ReadString(HKEY_LOCAL_MACHINE, kSchemes, u"ActivePowerScheme", &active) == 0) return 0;
    // Seeding still goes ahead without a batch if one cannot be started.
    bool batch = kivo::platform::RegBeginBatch() == 0;
    LONG rc = 0;
    // Checked again inside the batch, so a process that loses the race finds the other's result
    // and writes nothing.
    if (ReadString(HKEY_LOCAL_MACHINE, kSchemes, u"ActivePowerScheme", &active) != 0) {
        for (const SeedPlan& p : kSeedPlans) {
            // Existing plan keys are not overwritten, so edited plans survive seeding.
            if (rc == 0 && !KeyExists(HKEY_LOCAL_MACHINE, SettingPath(*p.guid, nullptr, nullptr)))
                rc = SeedPlanKeys(p);
        }
        if (rc == 0) rc = WriteString(HKEY_LOCAL_MACHINE, kSchemes, u"ActivePowerScheme",
                                      GuidToString(GUID_TYPICAL_POWER_SAVINGS));
    }
    if (batch) {
        // The batch is committed only if every write succeeded. The commit's own failure is
        // reported only when nothing failed before it.
        LONG end = kivo::platform::RegEndBatch(rc == 0 ? TRUE : FALSE);
        if (rc == 0) rc = end;
    }
    return rc;
}

// Maps platform profile names to plans. An unknown name gives nullptr.
const GUID* PlanOfProfile(const std::string& profile) {
    struct Map {
        const char* profile;
        const GUID* plan;
    } static const kMap[] = {
        {"low-power", &GUID_MAX_POWER_SAVINGS},  {"quiet", &GUID_MAX_POWER_SAVINGS},
        {"cool", &GUID_MAX_POWER_SAVINGS},       {"balanced", &GUID_TYPICAL_POWER_SAVINGS},
        {"balanced-performance", &GUID_MIN_POWER_SAVINGS}, {"performance", &GUID_MIN_POWER_SAVINGS},
    };
    for (const Map& m : kMap)
        if (profile == m.profile) return m.plan;
    return nullptr;
}

// A platform profile the store has not acted on yet selects its plan (see the header).
void FollowPlatformProfile() {
    std::string profile = ReadSmallFile("sys/firmware/acpi/platform_profile");
    // A missing or empty profile file leaves the store unchanged.
    if (profile.empty()) return;
    std::u16string seen;
    // Widened byte by byte, which is enough for the ASCII profile names.
    std::u16string now(profile.begin(), profile.end());
    // Acting only on a change means a plan picked later is not overridden on every call while the
    // firmware profile stays the same.
    if (ReadString(HKEY_LOCAL_MACHINE, kSchemes, u"PlatformProfile", &seen) == 0 && seen == now) return;
    const GUID* plan = PlanOfProfile(profile);
    // If no batch can be started, nothing changes and the next call tries again.
    if (kivo::platform::RegBeginBatch() != 0) return;
    LONG rc = 0;
    if (plan && KeyExists(HKEY_LOCAL_MACHINE, SettingPath(*plan, nullptr, nullptr)))
        rc = WriteString(HKEY_LOCAL_MACHINE, kSchemes, u"ActivePowerScheme", GuidToString(*plan));
    // An unknown profile or a missing plan is still recorded, so it is not retried until the
    // firmware value changes.
    if (rc == 0) rc = WriteString(HKEY_LOCAL_MACHINE, kSchemes, u"PlatformProfile", now);
    kivo::platform::RegEndBatch(rc == 0 ? TRUE : FALSE);
}

// A power profile of the profile daemon the store has not acted on yet selects its plan.
DWORD FollowDaemonProfile(const std::string& profile) {
    struct Map {
        const char* profile;
        const GUID* plan;
    } static const kMap[] = {
        {"power-saver", &GUID_MAX_POWER_SAVINGS},
        {"balanced", &GUID_TYPICAL_POWER_SAVINGS},
        {"performance", &GUID_MIN_POWER_SAVINGS},
    };
    const GUID* plan = nullptr;
    for (const Map& m : kMap)
        if (profile == m.profile) plan = m.plan;
    // Unknown daemon profile names are refused before the store is touched.
    if (!plan) return ERROR_INVALID_PARAMETER;
    EnsureSeeded();
    std::u16string seen;
    const std::u16string now(profile.begin(), profile.end());
    // A profile equal to the recorded one returns success without writing.
    if (ReadString(HKEY_LOCAL_MACHINE, kSchemes, u"PowerProfile", &seen) == 0 && seen == now) return 0;
    LONG rc = kivo::platform::RegBeginBatch();
    if (rc != 0) return DWORD(rc);
    // A missing plan key is skipped, but the profile is still recorded.
    if (KeyExists(HKEY_LOCAL_MACHINE, SettingPath(*plan, nullptr, nullptr)))
        rc = WriteString(HKEY_LOCAL_MACHINE, kSchemes, u"ActivePowerScheme", GuidToString(*plan));
    if (rc == 0) rc = WriteString(HKEY_LOCAL_MACHINE, kSchemes, u"PowerProfile", now);
    LONG end = kivo::platform::RegEndBatch(rc == 0 ? TRUE : FALSE);
    // The first write error takes precedence over the commit result.
    return DWORD(rc != 0 ? rc : end);
}

DWORD ReadIndex(HANDLE userRoot, const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD* out,
                const char16_t* name) {
    // Only the default store is supported. A non-null userRoot, or a missing scheme, setting or
    // output, is invalid, while subgroup may be null.
    if (userRoot || !scheme || !setting || !out) return ERROR_INVALID_PARAMETER;
    EnsureSeeded();
    LONG rc = ReadDword(HKEY_LOCAL_MACHINE, SettingPath(*scheme, subgroup, setting), name, out);
    // A type or size mismatch stays ERROR_INVALID_DATA. Any other failure, such as a missing key,
    // becomes ERROR_FILE_NOT_FOUND.
    return rc == ERROR_INVALID_DATA ? ERROR_INVALID_DATA : rc ? ERROR_FILE_NOT_FOUND : 0;
}

DWORD WriteIndex(HANDLE userRoot, const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD value,
                 const char16_t* name) {
    if (userRoot || !scheme || !setting) return ERROR_INVALID_PARAMETER;
    EnsureSeeded();
    // The plan must exist, but its subgroup and setting keys are created by the write.
    if (!KeyExists(HKEY_LOCAL_MACHINE, SettingPath(*scheme, nullptr, nullptr))) return ERROR_FILE_NOT_FOUND;
    return DWORD(WriteDword(HKEY_LOCAL_MACHINE, SettingPath(*scheme, subgroup, setting), name, value));
}

// Sleep or hibernation allowed: the registry's word, else the kernel's list of sleep states.
BOOL Allowed(const char16_t* value, const char* state) {
    DWORD v = 0;
    // A stored word overrides the kernel: nonzero allows and zero forbids. Only when the value
    // cannot be read does the kernel's list decide.
    if (ReadDword(HKEY_LOCAL_MACHINE, kPowerKey, value, &v) == 0) return v != 0;
    std::istringstream states(ReadSmallFile("sys/power/state"));
    std::string token;
    // sys/power/state holds space-separated states such as "freeze mem disk", and an exact token
    // match is required.
    while (states >> token)
        if (token == state) return TRUE;
    return FALSE;
}

}  // namespace

namespace kivo::platform::power {
DWORD FollowPowerProfile(const std::string& profile) { return FollowDaemonProfile(profile); }
}   // namespace kivo::platform::power

// Seeds the store, applies a changed platform profile, then reads. The GUID is returned in a
// zeroed LocalAlloc block that the caller releases with LocalFree.
DWORD PowerGetActiveScheme(HANDLE userRootPowerKey, GUID** activePolicyGuid) {
    if (userRootPowerKey || !activePolicyGuid) return ERROR_INVALID_PARAMETER;
    EnsureSeeded();
    FollowPlatformProfile();
    std::u16string text;
    LONG rc = ReadString(HKEY_LOCAL_MACHINE, kSchemes, u"ActivePowerScheme", &text);
    if (rc != 0) return rc == ERROR_INVALID_DATA ? ERROR_INVALID_DATA : ERROR_FILE_NOT_FOUND;
    GUID guid;
    // A stored value that does not parse as a GUID is ERROR_INVALID_DATA.
    if (!GuidFromString(text, &guid)) return ERROR_INVALID_DATA;
    auto* block = static_cast<GUID*>(LocalAlloc(LPTR, sizeof(GUID)));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    *block = guid;
    *activePolicyGuid = block;
    return 0;
}

DWORD PowerSetActiveScheme(HANDLE userRootPowerKey, const GUID* schemeGuid) {
    if (userRootPowerKey || !schemeGuid) return ERROR_INVALID_PARAMETER;
    EnsureSeeded();
    // Only plans with an existing key can be made active. The value stored is the lowercase form
    // without braces.
    if (!KeyExists(HKEY_LOCAL_MACHINE, SettingPath(*schemeGuid, nullptr, nullptr))) return ERROR_FILE_NOT_FOUND;
    return DWORD(WriteString(HKEY_LOCAL_MACHINE, kSchemes, u"ActivePowerScheme", GuidToString(*schemeGuid)));
}

DWORD PowerReadFriendlyName(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                            const GUID* powerSettingGuid, BYTE* buffer, DWORD* bufferSize) {
    if (userRootPowerKey || !schemeGuid || !bufferSize) return ERROR_INVALID_PARAMETER;
    EnsureSeeded();
    std::u16string name;
    // With null subgroup and setting, this reads the plan's own name.
    LONG rc = ReadString(HKEY_LOCAL_MACHINE, SettingPath(*schemeGuid, subGroupGuid, powerSettingGuid),
                         u"FriendlyName", &name);
    if (rc != 0) return rc == ERROR_INVALID_DATA ? ERROR_INVALID_DATA : ERROR_FILE_NOT_FOUND;
    // Byte count including the terminator: "Balanced" needs 18.
    DWORD need = DWORD((name.size() + 1) * sizeof(char16_t));
    DWORD have = *bufferSize;
    *bufferSize = need;
    // A null buffer is a size query: *bufferSize gets the need and the call succeeds. A short
    // buffer gets ERROR_MORE_DATA with the same size.
    if (!buffer) return 0;
    if (have < need) return ERROR_MORE_DATA;
    std::copy_n(reinterpret_cast<const BYTE*>(name.c_str()), need, buffer);
    return 0;
}

DWORD PowerReadACValueIndex(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                            const GUID* powerSettingGuid, DWORD* acValueIndex) {
    return ReadIndex(userRootPowerKey, schemeGuid, subGroupGuid, powerSettingGuid, acValueIndex, u"ACSettingIndex");
}

DWORD PowerReadDCValueIndex(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                            const GUID* powerSettingGuid, DWORD* dcValueIndex) {
    return ReadIndex(userRootPowerKey, schemeGuid, subGroupGuid, powerSettingGuid, dcValueIndex, u"DCSettingIndex");
}

DWORD PowerWriteACValueIndex(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                             const GUID* powerSettingGuid, DWORD acValueIndex) {
    return WriteIndex(userRootPowerKey, schemeGuid, subGroupGuid, powerSettingGuid, acValueIndex, u"ACSettingIndex");
}

DWORD PowerWriteDCValueIndex(HANDLE userRootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid,
                             const GUID* powerSettingGuid, DWORD dcValueIndex) {
    return WriteIndex(userRootPowerKey, schemeGuid, subGroupGuid, powerSettingGuid, dcValueIndex, u"DCSettingIndex");
}

DWORD PowerEnumerate(HANDLE rootPowerKey, const GUID* schemeGuid, const GUID* subGroupGuid, DWORD accessFlags,
                     DWORD index, BYTE* buffer, DWORD* bufferSize) {
    // Only enumeration of plans in the default store is supported.
    if (rootPowerKey || schemeGuid || subGroupGuid || accessFlags != ACCESS_SCHEME || !bufferSize)
        return ERROR_INVALID_PARAMETER;
    EnsureSeeded();
    HKEY key = nullptr;
    // A store that cannot be opened reads as empty.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSchemes.c_str(), 0, KEY_READ, &key) != 0) return ERROR_NO_MORE_ITEMS;
    DWORD found = 0;
    DWORD rc = ERROR_NO_MORE_ITEMS;
    for (DWORD i = 0;; ++i) {
        char16_t name[64];
        DWORD len = 64;
        LONG e = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        GUID guid;
        // Subkeys that do not parse as GUIDs, or whose names overflow the buffer, are skipped and
        // do not count toward index.
        if (e != 0 || !GuidFromString(std::u16string_view(name, len), &guid)) continue;
        // index counts GUID subkeys in registry enumeration order. Past the last one, rc stays
        // ERROR_NO_MORE_ITEMS.
        if (found++ != index) continue;
        DWORD have = *bufferSize;
        *bufferSize = sizeof(GUID);
        // A null buffer is a size query answered with sizeof(GUID).
        rc = !buffer ? 0 : have < sizeof(GUID) ? ERROR_MORE_DATA : 0;
        if (buffer && rc == 0) *reinterpret_cast<GUID*>(buffer) = guid;
        break;
    }
    RegCloseKey(key);
    return rc;
}

HANDLE LocalAlloc(UINT flags, size_t bytes) {
    // A zero-byte request allocates one byte so that the result can still be told apart from
    // failure and freed.
    if (bytes == 0) bytes = 1;
    // LMEM_ZEROINIT selects zeroed memory, and other flag bits are ignored.
    return (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes) : std::malloc(bytes);
}

HANDLE LocalFree(HANDLE mem) {
    std::free(mem);
    // A null return signals success.
    return nullptr;
}

// "mem" is the kernel's suspend-to-RAM state and "disk" its hibernation state.
BOOL IsPwrSuspendAllowed() { return Allowed(u"SleepAllowed", "mem"); }
BOOL IsPwrHibernateAllowed() { return Allowed(u"HibernateAllowed", "disk"); }
