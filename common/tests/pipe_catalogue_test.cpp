// The message records byte for byte, and the live notice built from a sample record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivo/PipeSysInfo.h"

namespace {

// The plan name of a packed record, read element by element (the array is not 2-byte aligned in the
// record, so it must not be handed to anything that takes a char16_t pointer).
std::u16string PlanName(const PIPEDATA_SYSINFO& info) {
    std::u16string s;
    // The loop stops at the first NUL or after PIPEDATA_POWERPLAN_LEN characters, copying each
    // element by value.
    for (size_t i = 0; i < PIPEDATA_POWERPLAN_LEN && info.szPowerPlan[i]; ++i) s += info.szPowerPlan[i];
    return s;
}


using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes BytesOf(const T& v) {
    // The copy is the object's raw bytes, so any padding or reordering would show in the
    // comparison.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    return Bytes(p, p + sizeof(T));
}

void Put32(Bytes& b, size_t at, uint32_t v) {
    // Byte i gets bits 8i to 8i+7, which is little-endian order. For example, 1 becomes 01 00 00
    // 00.
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

TEST(PipeCatalogueTest, RecordsHaveTheirWireLayout) {
    // 0x11223344 is stored as 44 33 22 11. 273 is 0x0111, so it is stored as 11 01 00 00.
    PIPE_DATA_HDR hdr{0x11223344, 273};
    EXPECT_EQ((Bytes{0x44, 0x33, 0x22, 0x11, 0x11, 0x01, 0, 0}), BytesOf(hdr));
    PIPE_REQUEST_HDR req{PIPEREQUEST_CLOSE, 4};
    EXPECT_EQ((Bytes{2, 0, 0, 0, 4, 0, 0, 0}), BytesOf(req));
    PIPEDATA_SWFUNC sw{PIPECMD_SWITCH_FUNCTION, PIPE_FUNCTION_ON};
    EXPECT_EQ((Bytes{2, 0, 0, 0, 1, 0, 0, 0}), BytesOf(sw));
    PIPEDATA_COMMAND kl{PIPECMD_UPDATE_KIVOLEVEL};
    EXPECT_EQ((Bytes{6, 0, 0, 0}), BytesOf(kl));

    // The plan record is a 4-byte command followed by 129 char16_t, which is 262 bytes. Element
    // 128 sits at bytes 260 and 261, low byte first.
    PIPEDATA_POWPLAN plan{};
    plan.dwCommand = PIPECMD_ACTIVE_POWERPLAN;
    plan.szPowerPlan[0] = u'A';
    plan.szPowerPlan[128] = 0x1234;
    Bytes want(262, 0);
    want[0] = 3;
    want[4] = 'A';
    want[260] = 0x34;
    want[261] = 0x12;
    EXPECT_EQ(want, BytesOf(plan));

    // The layout has no padding: command at bytes 0–3, level at 4, and plan at 5–262, so element
    // 128 is at 261–262. The double follows at 263–270, with 1.0's top bytes F0 3F at 269–270.
    // Status is at 271 and percent at 272. The plan starts at an odd offset, which is why PlanName
    // copies element by element.
    PIPEDATA_SYSINFO info{};
    info.dwCommand = PIPECMD_NOTIFY_SYSINFO;
    info.byKIVOLevel = 5;
    info.szPowerPlan[0] = u'K';
    info.szPowerPlan[128] = 0xABCD;
    info.dbWatt = 1.0;   // 3FF0000000000000
    info.byBatteryStatus = 2;
    info.byBatteryLifePercent = 99;
    want.assign(273, 0);
    Put32(want, 0, 1);
    want[4] = 5;
    want[5] = 'K';
    want[261] = 0xCD;
    want[262] = 0xAB;
    want[269] = 0xF0;
    want[270] = 0x3F;
    want[271] = 2;
    want[272] = 99;
    EXPECT_EQ(want, BytesOf(info));

    // The event and request codes are fixed numbers on the wire, so they are checked directly.
    EXPECT_EQ(0u, PIPEEVENT_CONNECTED);
    EXPECT_EQ(1u, PIPEEVENT_DISCONNECTED);
    EXPECT_EQ(2u, PIPEEVENT_VALIDATE);
    EXPECT_EQ(3u, PIPEEVENT_RECEIVED);
    EXPECT_EQ(0u, PIPEREQUEST_CONNECT);
    EXPECT_EQ(4u, PIPECMD_UPDATE_EXTDSPINFO);
}

KivoLogData Record(DWORD pc, DWORD mon, DWORD level, DWORD status, DWORD percent, const std::u16string& plan) {
    KivoLogData d;
    std::memset(&d, 0xEE, sizeof(d));   // whatever else the record holds must not leak into the notice
    d.dwPCWatt = pc;
    d.dwMonWatt = mon;
    d.dwKIVOLevel = level;
    d.dwBatteryStatus = status;
    d.dwBatteryLifePercent = percent;
    // The plan field is zeroed before the copy, so only the 0xEE fill of the other fields remains
    // outside it.
    std::memset(d.szPowerPlan, 0, sizeof(d.szPowerPlan));
    // At most 129 characters are copied, whatever the length of plan.
    std::copy(plan.begin(), plan.begin() + std::min<size_t>(plan.size(), 129), d.szPowerPlan);
    return d;
}

// The watts are (pc + mon) / 1000 in 32-bit integers, truncated. For example, 23000 + 1999 = 24999
// gives 24.0, and 0xFFFFFFFF + 1 wraps to 0. The level keeps 0–5 and turns 6, 9 and 0xF002 into 0.
// The status keeps 0–3 and turns 4 and 0xFFFFFFFF into 0. The percent keeps only its low byte, so
// 256 gives 0 and 0x1234 gives 0x34.
TEST(PipeCatalogueTest, SysInfoIsBuiltFromTheSampleRecord) {
    struct Case {
        DWORD pc, mon, level, status, percent;
        double watts;
        BYTE level8, status8, percent8;
    } cases[] = {
        {23000, 1999, 3, 1, 80, 24.0, 3, 1, 80},
        {999, 0, 1, 3, 100, 0.0, 1, 3, 100},
        {0, 0, 5, 2, 0, 0.0, 5, 2, 0},
        {1000, 0, 0xF002, 0, 255, 1.0, 0, 0, 255},
        {0, 0, 9, 4, 256, 0.0, 0, 0, 0},
        {0, 0, 6, 0xFFFFFFFF, 0x1234, 0.0, 0, 0, 0x34},
        {0xFFFFFFFF, 1, 2, 2, 5, 0.0, 2, 2, 5},          // the sum wraps in 32 bits
        {4000000000u, 294967295u, 2, 2, 5, 4294967.0, 2, 2, 5},
    };
    for (const Case& c : cases) {
        KivoLogData d = Record(c.pc, c.mon, c.level, c.status, c.percent, u"Balanced");
        PIPEDATA_SYSINFO info;
        // Filling the output with 0x77 shows any byte PipeBuildSysInfo leaves unwritten.
        std::memset(&info, 0x77, sizeof(info));
        PipeBuildSysInfo(&d, &info);
        EXPECT_EQ(PIPECMD_NOTIFY_SYSINFO, info.dwCommand);
        EXPECT_EQ(c.watts, double(info.dbWatt)) << c.pc << " + " << c.mon;
        EXPECT_EQ(c.level8, info.byKIVOLevel) << c.level;
        EXPECT_EQ(c.status8, info.byBatteryStatus) << c.status;
        EXPECT_EQ(c.percent8, info.byBatteryLifePercent) << c.percent;
        EXPECT_EQ(std::u16string(u"Balanced"), PlanName(info));
        // From element 8, just past "Balanced", every element must be zero, so neither 0x77 nor
        // 0xEE carries over.
        for (size_t i = 8; i < PIPEDATA_POWERPLAN_LEN; ++i) ASSERT_EQ(0, int(info.szPowerPlan[i])) << i;
    }
}

TEST(PipeCatalogueTest, SysInfoPlanNameIsCutTo128Characters) {
    KivoLogData d = Record(0, 0, 0, 0, 0, std::u16string(129, u'p'));   // no NUL in the record's field
    PIPEDATA_SYSINFO info;
    PipeBuildSysInfo(&d, &info);
    // 129 characters without a NUL come out as 128, and element 128 is set to 0 as the terminator.
    EXPECT_EQ(std::u16string(128, u'p'), PlanName(info));
    EXPECT_EQ(0, int(info.szPowerPlan[128]));
}

}  // namespace
