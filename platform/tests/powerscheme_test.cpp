// The power-scheme store: seeding, the active plan, names and indexes, the platform profile, sleep and
// hibernation allowed, the numbered scheme interface, GUID text and CPUID.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo/platform/powerscheme.h"
#include "kivo/platform/sync.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

using kivo::platform::GuidFromString;
using kivo::platform::GuidToString;
using kivo::platform::SameGuid;
using kivo::platform::ToUtf8;
namespace kt = kivo::testing;

namespace {

// Registry path under which the store keeps one subkey per plan, named by the GUID's bare
// lowercase text, plus the ActivePowerScheme value that the tests read and overwrite directly.
const char16_t* kSchemes = u"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";

// Copies the active plan out of the buffer returned by PowerGetActiveScheme and frees it with
// LocalFree. If the call fails, g stays null and the zero GUID is returned, so callers' SameGuid
// checks fail instead of crashing. Calling it also seeds the store on first use, which the tests
// below rely on.
GUID Active() {
    GUID* g = nullptr;
    EXPECT_EQ(PowerGetActiveScheme(nullptr, &g), 0u);
    GUID out{};
    if (g) out = *g;
    EXPECT_EQ(LocalFree(g), nullptr);
    return out;
}

// Uses the two-call size protocol. The first call, with a null buffer, only reports the byte size;
// the second fills a buffer of exactly that size. The bytes are read as a NUL-terminated UTF-16
// string, so the reported size must include the terminator: for "Balanced" that is
// sizeof(u"Balanced"), 18 bytes.
std::u16string FriendlyName(const GUID& scheme) {
    DWORD size = 0;
    EXPECT_EQ(PowerReadFriendlyName(nullptr, &scheme, nullptr, nullptr, nullptr, &size), 0u);
    std::vector<BYTE> buf(size);
    EXPECT_EQ(PowerReadFriendlyName(nullptr, &scheme, nullptr, nullptr, buf.data(), &size), 0u);
    return std::u16string(reinterpret_cast<const char16_t*>(buf.data()));
}

class PowerSchemeTest : public ::testing::Test {
protected:
    // The fake sysfs files below, such as sys/power/state and the platform_profile file, are
    // written relative to this root.
    kt::TempRoot root;
};

// Balanced is the expected default plan, and the registry value holds its GUID as bare lowercase
// text with no braces.
TEST_F(PowerSchemeTest, FirstUseSeedsThreePlansWithBalancedActiveInWindowsForm) {
    EXPECT_TRUE(SameGuid(Active(), GUID_TYPICAL_POWER_SAVINGS));
    EXPECT_EQ(ToUtf8(kt::RegString(kSchemes, u"ActivePowerScheme")), "381b4222-f694-41f0-9685-ff5bb260df2e");

    std::vector<std::string> names;
    // Walks indexes 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS. Size is reset on each pass
    // because the call receives it by pointer and may rewrite it.
    for (DWORD i = 0;; ++i) {
        GUID g;
        DWORD size = sizeof(g);
        DWORD rc = PowerEnumerate(nullptr, nullptr, nullptr, ACCESS_SCHEME, i, reinterpret_cast<BYTE*>(&g), &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, 0u);
        names.push_back(ToUtf8(FriendlyName(g)));
    }
    // Enumeration follows the key names (the GUIDs' text).
    EXPECT_EQ(names, (std::vector<std::string>{"Balanced", "High performance", "Power saver"}));

    // Seeded values are in the per-setting keys, as the registry keeps them.
    EXPECT_EQ(kt::RegDword(u"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes\\"
                           u"a1841308-3541-4fab-bc81-f71556f20b4a\\7516b95f-f776-4464-8c53-06167f40cc99\\"
                           u"3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e",
                           u"ACSettingIndex"),
              300u);
}

// Six threads race on first use. Each must see Balanced, and index 3 must already be past the end,
// which shows that exactly three plans exist rather than duplicates from concurrent seeding.
TEST_F(PowerSchemeTest, SeedingFromManyThreadsAtOnceLeavesOneStore) {
    std::vector<std::thread> threads;
    std::vector<GUID> seen(6);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            GUID* g = nullptr;
            // An entry is left zeroed if the call fails, which then fails the SameGuid check after
            // the join.
            if (PowerGetActiveScheme(nullptr, &g) == 0) seen[i] = *g;
            LocalFree(g);
        });
    for (auto& t : threads) t.join();
    for (const GUID& g : seen) EXPECT_TRUE(SameGuid(g, GUID_TYPICAL_POWER_SAVINGS));
    DWORD size = sizeof(GUID);
    GUID g;
    EXPECT_EQ(PowerEnumerate(nullptr, nullptr, nullptr, ACCESS_SCHEME, 3, reinterpret_cast<BYTE*>(&g), &size),
              ERROR_NO_MORE_ITEMS);
}

TEST_F(PowerSchemeTest, ActivePlanAndIndexesFollowTheRegistry) {
    // Seeds the store first, so the hand-written value below lands in an already populated store.
    Active();   // seed
    // This text is GUID_MIN_POWER_SAVINGS, which the store names "High performance".
    kt::SetRegSz(kSchemes, u"ActivePowerScheme", u"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c");
    GUID active = Active();
    EXPECT_TRUE(SameGuid(active, GUID_MIN_POWER_SAVINGS));
    EXPECT_EQ(ToUtf8(FriendlyName(active)), "High performance");

    // Expected seeded AC and DC indexes for the High performance plan. For example, standby is 0
    // on AC and 3600 on DC.
    struct Case {
        const GUID* sub;
        const GUID* setting;
        DWORD ac, dc;
    } cases[] = {
        {&GUID_VIDEO_SUBGROUP, &GUID_VIDEO_POWERDOWN_TIMEOUT, 900, 600},
        {&GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 0, 3600},
        {&GUID_PROCESSOR_SETTINGS_SUBGROUP, &GUID_PROCESSOR_THROTTLE_MINIMUM, 100, 5},
    };
    for (const Case& c : cases) {
        DWORD ac = 0, dc = 0;
        EXPECT_EQ(PowerReadACValueIndex(nullptr, &active, c.sub, c.setting, &ac), 0u);
        EXPECT_EQ(PowerReadDCValueIndex(nullptr, &active, c.sub, c.setting, &dc), 0u);
        EXPECT_EQ(ac, c.ac);
        EXPECT_EQ(dc, c.dc);
    }

    // A write lands in the same place a by-hand change would.
    ASSERT_EQ(PowerWriteDCValueIndex(nullptr, &active, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 120), 0u);
    // Reads back the DC value just written, through the same path the seeded values were read.
    DWORD dc = 0;
    EXPECT_EQ(PowerReadDCValueIndex(nullptr, &active, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, &dc), 0u);
    EXPECT_EQ(dc, 120u);

    // Switching back through the interface.
    ASSERT_EQ(PowerSetActiveScheme(nullptr, &GUID_MAX_POWER_SAVINGS), 0u);
    // Setting the plan through the interface rewrites the same ActivePowerScheme value that was
    // set by hand above, again as bare lowercase text.
    EXPECT_EQ(ToUtf8(kt::RegString(kSchemes, u"ActivePowerScheme")), "a1841308-3541-4fab-bc81-f71556f20b4a");
}

// Each failure is reported as a Win32 code. A missing plan or setting gives ERROR_FILE_NOT_FOUND.
// A null setting or a non-null first argument gives ERROR_INVALID_PARAMETER.
TEST_F(PowerSchemeTest, ErrorsAreWin32Codes) {
    GUID active = Active();
    // An arbitrary GUID that matches none of the seeded plans or settings.
    GUID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    DWORD v = 0;
    EXPECT_EQ(PowerReadACValueIndex(nullptr, &unknown, &GUID_VIDEO_SUBGROUP, &GUID_VIDEO_POWERDOWN_TIMEOUT, &v),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(PowerReadACValueIndex(nullptr, &active, &GUID_VIDEO_SUBGROUP, &unknown, &v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(PowerReadACValueIndex(nullptr, &active, &GUID_VIDEO_SUBGROUP, nullptr, &v), ERROR_INVALID_PARAMETER);
    // Only a null first argument is accepted; any non-null pointer is rejected.
    EXPECT_EQ(PowerReadACValueIndex(&v, &active, &GUID_VIDEO_SUBGROUP, &GUID_VIDEO_POWERDOWN_TIMEOUT, &v),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PowerSetActiveScheme(nullptr, &unknown), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(PowerWriteACValueIndex(nullptr, &unknown, &GUID_VIDEO_SUBGROUP, &GUID_VIDEO_POWERDOWN_TIMEOUT, 1),
              ERROR_FILE_NOT_FOUND);
    // A failed write to an unknown plan must not create that plan's key as a side effect.
    EXPECT_FALSE(kt::RegKeyExists((std::u16string(kSchemes) + u"\\" + GuidToString(unknown)).c_str()));

    // Four bytes cannot hold "Balanced", which needs 18 bytes with its terminator. The call
    // returns ERROR_MORE_DATA and writes the needed size back into size.
    BYTE small[4];
    DWORD size = sizeof(small);
    EXPECT_EQ(PowerReadFriendlyName(nullptr, &active, nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof(u"Balanced"));
    // The unknown plan fails as not found even though the buffer is null and size still holds 18.
    EXPECT_EQ(PowerReadFriendlyName(nullptr, &unknown, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

    // A setting value of the wrong shape is invalid data, not a number.
    std::u16string setting = std::u16string(kSchemes) + u"\\" + GuidToString(active) + u"\\" +
                             GuidToString(GUID_DISK_SUBGROUP) + u"\\" + GuidToString(GUID_DISK_POWERDOWN_TIMEOUT);
    // A REG_SZ "600" sits where a DWORD is expected. The read must report ERROR_INVALID_DATA
    // rather than parse the text.
    kt::SetRegSz(setting.c_str(), u"ACSettingIndex", u"600");
    EXPECT_EQ(PowerReadACValueIndex(nullptr, &active, &GUID_DISK_SUBGROUP, &GUID_DISK_POWERDOWN_TIMEOUT, &v),
              ERROR_INVALID_DATA);

    GUID* g = nullptr;
    // When the active value cannot be parsed as a GUID, the call fails and leaves the output
    // pointer null, so there is nothing to free.
    kt::SetRegSz(kSchemes, u"ActivePowerScheme", u"not-a-guid");
    EXPECT_EQ(PowerGetActiveScheme(nullptr, &g), ERROR_INVALID_DATA);
    EXPECT_EQ(g, nullptr);
}

// The profile file is consulted on each Active() call. "low-power" selects Power saver and
// "performance" selects High performance. A plan chosen by hand survives while the file is
// unchanged; only a change of profile re-selects. "custom" maps to no plan, so the last choice
// stays.
TEST_F(PowerSchemeTest, PlatformProfileSelectsItsPlanOnceUntilItChanges) {
    kt::WriteFile(root / "sys/firmware/acpi/platform_profile", "low-power\n");
    EXPECT_TRUE(SameGuid(Active(), GUID_MAX_POWER_SAVINGS));
    // A plan chosen by hand stays while the profile stays.
    ASSERT_EQ(PowerSetActiveScheme(nullptr, &GUID_TYPICAL_POWER_SAVINGS), 0u);
    EXPECT_TRUE(SameGuid(Active(), GUID_TYPICAL_POWER_SAVINGS));
    kt::WriteFile(root / "sys/firmware/acpi/platform_profile", "performance\n");
    EXPECT_TRUE(SameGuid(Active(), GUID_MIN_POWER_SAVINGS));
    // A profile without a plan changes nothing.
    kt::WriteFile(root / "sys/firmware/acpi/platform_profile", "custom\n");
    EXPECT_TRUE(SameGuid(Active(), GUID_MIN_POWER_SAVINGS));
}

// The allowed flags combine tokens from sys/power/state with registry overrides. "mem" allows
// sleep and "disk" allows hibernation; if the file is absent, both are false. A registry value of
// 0 denies a state even when the file offers it, and a value of 1 allows sleep even with no file.
TEST_F(PowerSchemeTest, SleepAndHibernateAllowed) {
    const char16_t* key = u"SYSTEM\\CurrentControlSet\\Control\\Power";
    struct Case {
        const char* states;   // sys/power/state, null = absent
        int sleepReg, hibReg;   // -1 = no registry value
        BOOL sleep, hib;
    } cases[] = {
        {nullptr, -1, -1, FALSE, FALSE},
        {"freeze mem disk\n", -1, -1, TRUE, TRUE},
        {"freeze mem\n", -1, -1, TRUE, FALSE},
        {"freeze disk\n", -1, -1, FALSE, TRUE},
        {"freeze mem disk\n", 0, 0, FALSE, FALSE},
        {nullptr, 1, 0, TRUE, FALSE},
    };
    for (const Case& c : cases) {
        // Every case rewrites or removes all three inputs, so nothing carries over from the
        // previous case.
        if (c.states) kt::WriteFile(root / "sys/power/state", c.states);
        else std::remove((root / "sys/power/state").c_str());
        if (c.sleepReg >= 0) kt::SetRegDword(key, u"SleepAllowed", DWORD(c.sleepReg));
        else kt::DeleteRegValue(key, u"SleepAllowed");
        if (c.hibReg >= 0) kt::SetRegDword(key, u"HibernateAllowed", DWORD(c.hibReg));
        else kt::DeleteRegValue(key, u"HibernateAllowed");
        // On failure, the streamed text names the case's states and registry value.
        EXPECT_EQ(IsPwrSuspendAllowed(), c.sleep) << (c.states ? c.states : "none") << " " << c.sleepReg;
        EXPECT_EQ(IsPwrHibernateAllowed(), c.hib) << (c.states ? c.states : "none") << " " << c.hibReg;
    }
}

// Callback for EnumPwrSchemes. nameSize must be the byte count including the terminator; for "Max
// Battery" (11 characters) that is 24. It returns TRUE while fewer than seven entries are
// collected, so with six schemes the callback never cuts the enumeration short.
BOOL CollectName(UINT index, DWORD nameSize, LPWSTR name, DWORD, LPWSTR, POWER_POLICY* policy, LPARAM context) {
    auto* out = reinterpret_cast<std::vector<std::string>*>(context);
    EXPECT_EQ(nameSize, (kivo::platform::U16Len(name) + 1) * 2);
    out->push_back(std::to_string(index) + " " + ToUtf8(name) + " " + std::to_string(policy->user.VideoTimeoutAc));
    return out->size() < 7;
}

// The numbered interface keeps its active index as decimal text in the per-user CurrentPowerPolicy
// value. With nothing set there, it reports 0.
TEST_F(PowerSchemeTest, NumberedSchemes) {
    // The sentinel 99 shows that the call really writes the index.
    UINT index = 99;
    ASSERT_TRUE(GetActivePwrScheme(&index));
    EXPECT_EQ(index, 0u);

    std::vector<std::string> names;
    ASSERT_TRUE(EnumPwrSchemes(CollectName, reinterpret_cast<LPARAM>(&names)));
    // Order and indexes are fixed from 0 through 5. Each entry shows the scheme's name and its AC
    // video timeout.
    EXPECT_EQ(names, (std::vector<std::string>{"0 Home/Office Desk 1200", "1 Portable/Laptop 900",
                                               "2 Presentation 0", "3 Always On 1200",
                                               "4 Minimal Power Management 900", "5 Max Battery 900"}));

    // Setting the text "1" by hand must make GetActivePwrScheme report index 1.
    kt::SetRegSz(u"Control Panel\\PowerCfg", u"CurrentPowerPolicy", u"1", HKEY_CURRENT_USER);
    ASSERT_TRUE(GetActivePwrScheme(&index));
    EXPECT_EQ(index, 1u);
    POWER_POLICY p;
    // Reads the seeded user and machine values of scheme 1, Portable/Laptop.
    ASSERT_TRUE(ReadPwrScheme(index, &p));
    EXPECT_EQ(p.user.VideoTimeoutDc, 300u);
    EXPECT_EQ(p.user.SpindownTimeoutAc, 1800u);
    EXPECT_EQ(p.user.IdleAc.Action, PowerActionSleep);
    EXPECT_EQ(p.user.IdleTimeoutDc, 300u);
    EXPECT_EQ(p.mach.DozeS4TimeoutAc, 10800u);
    MACHINE_PROCESSOR_POWER_POLICY pp;
    // Reads scheme 2 directly by index; this does not depend on which scheme is active.
    ASSERT_TRUE(ReadProcessorPwrScheme(2, &pp));
    EXPECT_EQ(pp.ProcessorPolicyAc.DynamicThrottle, PO_THROTTLE_ADAPTIVE);
    EXPECT_EQ(pp.ProcessorPolicyDc.DynamicThrottle, PO_THROTTLE_DEGRADE);

    // Writes the index back as the decimal text "3". The two optional policy pointers may be null.
    ASSERT_TRUE(SetActivePwrScheme(3, nullptr, nullptr));
    EXPECT_EQ(ToUtf8(kt::RegString(u"Control Panel\\PowerCfg", u"CurrentPowerPolicy", HKEY_CURRENT_USER)), "3");

    // Index 17 is past the six schemes. The call returns FALSE and sets the last error to
    // ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(ReadPwrScheme(17, &p));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(ReadProcessorPwrScheme(17, &pp));
    EXPECT_FALSE(SetActivePwrScheme(17, nullptr, nullptr));
    // "x1" is not plain decimal, so the read fails with ERROR_INVALID_DATA rather than parsing a
    // partial number.
    kt::SetRegSz(u"Control Panel\\PowerCfg", u"CurrentPowerPolicy", u"x1", HKEY_CURRENT_USER);
    EXPECT_FALSE(GetActivePwrScheme(&index));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

// GuidFromString accepts braced uppercase text, and GuidToString produces bare lowercase. The
// rejected inputs are: empty, one digit short, a non-hex 'g', a wrong separator, and an unclosed
// brace.
TEST(GuidText, RoundTripAndRejects) {
    GUID g;
    ASSERT_TRUE(GuidFromString(u"{3C0BC021-C8A8-4E07-A973-6B14CBCB2B7E}", &g));
    EXPECT_TRUE(SameGuid(g, GUID_VIDEO_POWERDOWN_TIMEOUT));
    EXPECT_EQ(ToUtf8(GuidToString(g)), "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e");
    for (const char16_t* bad : {u"", u"3c0bc021-c8a8-4e07-a973-6b14cbcb2b7", u"3c0bc021-c8a8-4e07-a973-6b14cbcb2b7g",
                                u"3c0bc021xc8a8-4e07-a973-6b14cbcb2b7e", u"{3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e"})
        EXPECT_FALSE(GuidFromString(bad, &g)) << ToUtf8(bad);
}

// The byte arrays of the well-known GUIDs against their published text.
TEST(GuidText, WellKnownGuids) {
    struct {
        const GUID* guid;
        const char* text;
    } cases[] = {
        {&GUID_TYPICAL_POWER_SAVINGS, "381b4222-f694-41f0-9685-ff5bb260df2e"},
        {&GUID_MIN_POWER_SAVINGS, "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"},
        {&GUID_MAX_POWER_SAVINGS, "a1841308-3541-4fab-bc81-f71556f20b4a"},
        {&GUID_VIDEO_SUBGROUP, "7516b95f-f776-4464-8c53-06167f40cc99"},
        {&GUID_VIDEO_POWERDOWN_TIMEOUT, "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e"},
        {&GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, "aded5e82-b909-4619-9949-f5d71dac0bcb"},
        {&GUID_DISK_SUBGROUP, "0012ee47-9041-4b5d-9b77-535fba8b1442"},
        {&GUID_DISK_POWERDOWN_TIMEOUT, "6738e2c4-e8a5-4a42-b16a-e040e769756e"},
        {&GUID_SLEEP_SUBGROUP, "238c9fa8-0aad-41ed-83f4-97be242c8f20"},
        {&GUID_STANDBY_TIMEOUT, "29f6c1db-86da-48c5-9fdb-f2b67b1f44da"},
        {&GUID_HIBERNATE_TIMEOUT, "9d7815a6-7ee4-497e-8888-515a05f02364"},
        {&GUID_PROCESSOR_SETTINGS_SUBGROUP, "54533251-82be-4824-96c1-47b60b740d00"},
        {&GUID_PROCESSOR_THROTTLE_MAXIMUM, "bc5038f7-23e0-4960-96da-33abaf5935ec"},
        {&GUID_PROCESSOR_THROTTLE_MINIMUM, "893dee8e-2bef-41e0-89c6-b55d0929964c"},
    };
    // Converting each constant to text checks its byte layout field by field against the expected
    // string.
    for (const auto& c : cases) EXPECT_EQ(ToUtf8(GuidToString(*c.guid)), c.text);
}

TEST(Cpuid, OverrideAnswersAndProcessorComesBack) {
    // The override stands in for the processor query. It echoes the leaf into regs[0], fills the
    // other registers with 7, and succeeds only for leaves 0 and 1.
    kivo::platform::SetCpuidOverride([](uint32_t leaf, uint32_t regs[4]) {
        regs[0] = leaf;
        regs[1] = regs[2] = regs[3] = 7;
        return leaf < 2;
    });
    uint32_t r[4] = {};
    EXPECT_TRUE(kivo::platform::Cpuid(1, r));
    EXPECT_EQ(r[0], 1u);
    // Leaf 5 makes the override return false, and Cpuid passes that result through.
    EXPECT_FALSE(kivo::platform::Cpuid(5, r));
    // An empty function removes the override, so the calls below reach the real processor.
    kivo::platform::SetCpuidOverride({});
#if defined(__x86_64__) || defined(__i386__)
    ASSERT_TRUE(kivo::platform::Cpuid(0, r));
    // Leaf 0 spells the vendor string in register order EBX, EDX, ECX. Only printable ASCII is
    // checked, not any particular vendor.
    std::string vendor(reinterpret_cast<const char*>(&r[1]), 4);
    vendor += std::string(reinterpret_cast<const char*>(&r[3]), 4) + std::string(reinterpret_cast<const char*>(&r[2]), 4);
    for (char c : vendor) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << vendor;
#endif
}

}  // namespace
