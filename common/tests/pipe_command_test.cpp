// Reading pipe messages: every command's record, short and long messages, names cut at NUL or length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kivo/PipeCommand.h"

namespace {

// Raw bytes in a std::string let the cases cut or extend a record with substr and +.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

TEST(PipeCommand, ReadsEachCommandAndJudgesItsSize) {
    PIPEDATA_SYSINFO info{};
    info.dwCommand = PIPECMD_NOTIFY_SYSINFO;
    info.byKIVOLevel = 4;
    info.dbWatt = 42;
    const PIPEDATA_SWFUNC sw{PIPECMD_SWITCH_FUNCTION, PIPE_FUNCTION_ON};
    const PIPEDATA_COMMAND level{PIPECMD_UPDATE_KIVOLEVEL};
    const std::string sysinfo = Bytes(&info, sizeof info), swfunc = Bytes(&sw, sizeof sw);
    struct Case {
        const char* name;
        std::string bytes;
        DWORD command;
        bool known, complete, exact;
    };
    // Fewer than 4 bytes give command 0 and no flags. An unknown code is still reported but not
    // known. bComplete needs at least the record's size, and bExactSize needs exactly that size.
    const Case cases[] = {
        {"empty", "", 0, false, false, false},
        {"shorter than a command", "\x01\x00\x00", 0, false, false, false},
        {"unknown command", std::string("\x05\x00\x00\x00", 4), 5, false, false, false},
        {"live notice", sysinfo, PIPECMD_NOTIFY_SYSINFO, true, true, true},
        {"live notice cut short", sysinfo.substr(0, sysinfo.size() - 1), PIPECMD_NOTIFY_SYSINFO, true, false, false},
        {"live notice with more", sysinfo + "x", PIPECMD_NOTIFY_SYSINFO, true, true, false},
        {"switch", swfunc, PIPECMD_SWITCH_FUNCTION, true, true, true},
        {"switch without its value", swfunc.substr(0, 6), PIPECMD_SWITCH_FUNCTION, true, false, false},
        {"switch with more", swfunc + "abcd", PIPECMD_SWITCH_FUNCTION, true, true, false},
        {"level update", Bytes(&level, sizeof level), PIPECMD_UPDATE_KIVOLEVEL, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PipeCommand cmd = DecodePipeCommand(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.command, cmd.dwCommand);
        EXPECT_EQ(c.known, cmd.bKnown);
        EXPECT_EQ(c.complete, cmd.bComplete);
        EXPECT_EQ(c.exact, cmd.bExactSize);
    }
    const PipeCommand notice = DecodePipeCommand(sysinfo.data(), sysinfo.size());
    // The decoded result holds a copy of the record's fields.
    EXPECT_EQ(4, notice.stSysInfo.byKIVOLevel);
    const double watt = notice.stSysInfo.dbWatt;   // a packed field: read by value, never bound to a reference
    EXPECT_EQ(42.0, watt);
    EXPECT_EQ(PIPE_FUNCTION_ON, DecodePipeCommand(swfunc.data(), swfunc.size()).dwFunction);
}

TEST(PipeCommand, PlanNameEndsAtItsNulOrAtTheRecordsLength) {
    PIPEDATA_POWPLAN plan{};
    plan.dwCommand = PIPECMD_ACTIVE_POWERPLAN;
    const char16_t name[] = u"Balanced";
    std::memcpy(plan.szPowerPlan, name, sizeof name);
    plan.szPowerPlan[10] = u'X';   // after the NUL: not part of the name
    PipeCommand cmd = DecodePipeCommand(&plan, sizeof plan);
    EXPECT_TRUE(cmd.bExactSize);
    EXPECT_EQ(u"Balanced", cmd.strPowerPlan);

    // The request: the command code alone.
    cmd = DecodePipeCommand(&plan, sizeof(DWORD));
    EXPECT_TRUE(cmd.bComplete);
    EXPECT_EQ(u"", cmd.strPowerPlan);

    // No NUL anywhere, and more bytes than the record: 128 characters at most.
    std::string bytes(sizeof(DWORD) + 300 * sizeof(char16_t), 'A');
    std::memcpy(bytes.data(), &plan.dwCommand, sizeof(DWORD));
    cmd = DecodePipeCommand(bytes.data(), bytes.size());
    EXPECT_EQ(size_t(PIPEDATA_POWERPLAN_LEN - 1), cmd.strPowerPlan.size());
    EXPECT_EQ(u'\x4141', cmd.strPowerPlan[0]);
}

}  // namespace
