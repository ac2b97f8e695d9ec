// kivosc: control codes, event types and event data from the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "kivosc_args.h"

namespace {

using kivosc::ControlArgs;
using kivosc::ParseControlArgs;

TEST(KivoscArgs, CodesAndEventsByNameOrNumber) {
    struct Case {
        const char* code;
        const char* event;
        DWORD wantCode;
        DWORD wantEvent;
    };
    // Covers bare names, the SERVICE_CONTROL_ prefix, mixed case, decimal and 0x numbers, and
    // event names with their PBT_APM and WTS_SESSION_ prefixes. "13" with "powersettingchange"
    // shows that event names are looked up by the resolved code, not by how the code was spelled;
    // "200" with "17" needs no table.
    const Case cases[] = {
        {"stop", nullptr, 1, 0},
        {"SERVICE_CONTROL_SHUTDOWN", nullptr, 5, 0},
        {"Interrogate", nullptr, 4, 0},
        {"128", nullptr, 128, 0},
        {"0x80", nullptr, 128, 0},
        {"powerevent", "suspend", 13, 4},
        {"powerevent", "PBT_APMRESUMEAUTOMATIC", 13, 18},
        {"powerevent", "resumesuspend", 13, 7},
        {"13", "powersettingchange", 13, 0x8013},
        {"powerevent", "0x8013", 13, 0x8013},
        {"sessionchange", "logon", 14, 5},
        {"sessionchange", "WTS_SESSION_LOCK", 14, 7},
        {"sessionchange", "console_connect", 14, 1},
        {"200", "17", 200, 17},
    };
    for (const Case& c : cases) {
        ControlArgs a;
        std::string problem;
        // ASSERT stops at the first failing case; the message carries that case's code and the
        // parser's problem text. No case passes data, so data must stay empty.
        ASSERT_TRUE(ParseControlArgs(c.code, c.event, nullptr, &a, &problem)) << c.code << " " << problem;
        EXPECT_EQ(c.wantCode, a.code) << c.code;
        EXPECT_EQ(c.wantEvent, a.eventType) << c.code;
        EXPECT_TRUE(a.data.empty());
    }
}

// Each case must fail and leave a non-empty problem. The failures come from the code's range or
// name, from an event name outside its code's table, or from data that its code's rule cannot
// read.
TEST(KivoscArgs, Refused) {
    struct Case {
        const char* code;
        const char* event;
        const char* data;
    };
    // "-1" is refused by ParseNumber's sign check before the range check is reached;
    // "sessionchange lock abc" fails because session data must be a number.
    const Case cases[] = {
        {"0", nullptr, nullptr},               // out of range
        {"256", nullptr, nullptr},
        {"-1", nullptr, nullptr},
        {"halt", nullptr, nullptr},            // unknown name
        {"stop", "suspend", nullptr},          // power event names belong to powerevent
        {"powerevent", "logon", nullptr},
        {"sessionchange", "lock", "abc"},      // not a session id
        {"powerevent", "powersettingchange", "no_such_setting=1"},
        {"powerevent", "powersettingchange", "monitor_power_on=xyz"},
        {"128", "0", "hex:abc"},               // odd number of digits
        {"128", "0", "hex:zz"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        ControlArgs a;
        std::string problem;
        // The index is printed because several cases share a code and would otherwise be hard to
        // tell apart.
        EXPECT_FALSE(ParseControlArgs(c.code, c.event, c.data, &a, &problem)) << i;
        EXPECT_FALSE(problem.empty()) << i;
    }
}

TEST(KivoscArgs, SessionData) {
    ControlArgs a;
    std::string problem;
    // "3" as session data becomes a whole WTSSESSION_NOTIFICATION; it is read back with memcpy,
    // and cbSize must equal the struct's own size.
    ASSERT_TRUE(ParseControlArgs("sessionchange", "logon", "3", &a, &problem)) << problem;
    ASSERT_EQ(sizeof(WTSSESSION_NOTIFICATION), a.data.size());
    WTSSESSION_NOTIFICATION n;
    std::memcpy(&n, a.data.data(), sizeof n);
    EXPECT_EQ(sizeof n, n.cbSize);
    EXPECT_EQ(3u, n.dwSessionId);
}

TEST(KivoscArgs, PowerSettingData) {
    // A u32 value for a named setting.
    ControlArgs a;
    std::string problem;
    // "GUID_MONITOR_POWER_ON" resolves through the GUID_ prefix and a case-insensitive match on
    // monitor_power_on; the checks then compare the GUID fields parsed from the table, and a
    // 4-byte value of 1 at the Data offset.
    ASSERT_TRUE(ParseControlArgs("powerevent", "powersettingchange", "GUID_MONITOR_POWER_ON=1", &a, &problem)) << problem;
    ASSERT_GE(a.data.size(), sizeof(POWERBROADCAST_SETTING));
    POWERBROADCAST_SETTING s;
    std::memcpy(&s, a.data.data(), sizeof s);
    EXPECT_EQ(0x02731015u, s.PowerSetting.Data1);
    EXPECT_EQ(0x4510u, s.PowerSetting.Data2);
    EXPECT_EQ(0x4526u, s.PowerSetting.Data3);
    EXPECT_EQ(0x99u, s.PowerSetting.Data4[0]);
    EXPECT_EQ(0xEAu, s.PowerSetting.Data4[7]);
    EXPECT_EQ(4u, s.DataLength);
    DWORD value = 0;
    std::memcpy(&value, a.data.data() + offsetof(POWERBROADCAST_SETTING, Data), sizeof value);
    EXPECT_EQ(1u, value);

    // A GUID value (the personality) for a setting given as a GUID in braces.
    ControlArgs b;
    // This setting is not a table name, so GuidFrom falls back to ParseGuid, which strips the
    // braces; the value is a scheme name, which gives a DataLength of 16.
    ASSERT_TRUE(ParseControlArgs("powerevent", "powersettingchange",
                                 "{245D8541-3943-4422-B025-13A784F679B7}=max_power_savings", &b, &problem))
        << problem;
    POWERBROADCAST_SETTING t;
    std::memcpy(&t, b.data.data(), sizeof t);
    EXPECT_EQ(0x245D8541u, t.PowerSetting.Data1);
    EXPECT_EQ(16u, t.DataLength);
    // The size is exact: the 16 value bytes after the Data offset already reach the struct's size,
    // so the padding step adds nothing.
    ASSERT_EQ(offsetof(POWERBROADCAST_SETTING, Data) + 16, b.data.size());
    GUID scheme;
    std::memcpy(&scheme, b.data.data() + offsetof(POWERBROADCAST_SETTING, Data), sizeof scheme);
    EXPECT_EQ(0xA1841308u, scheme.Data1);
}

TEST(KivoscArgs, RawData) {
    ControlArgs a;
    std::string problem;
    // Code 130 has no name in the table, so it goes through ParseNumber; the second call shows
    // that a number is stored low byte first, so 0x01020304 becomes 04 03 02 01.
    ASSERT_TRUE(ParseControlArgs("130", "1", "hex:00ff10", &a, &problem)) << problem;
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0xff, 0x10}), a.data);
    ControlArgs b;
    ASSERT_TRUE(ParseControlArgs("130", "1", "0x01020304", &b, &problem)) << problem;
    EXPECT_EQ((std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}), b.data);
}

// Every result kivosc can print (the service manager's results, and what handlers return) comes with
// its meaning; before, anything off a short list was printed as a bare "failed (1053)".
TEST(KivoscArgs, EveryResultHasItsMeaning) {
    // A code added to ErrorText is checked here only once it is also added to this list; each text
    // must differ from the fallback and from every other text, which the set's insert result
    // checks.
    const DWORD codes[] = {ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                           ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_DATA, ERROR_NOT_SUPPORTED,
                           ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE, ERROR_CALL_NOT_IMPLEMENTED,
                           ERROR_INVALID_NAME, ERROR_BUSY, ERROR_FILENAME_EXCED_RANGE, ERROR_BADDB, ERROR_TIMEOUT,
                           ERROR_DISK_FULL, ERROR_WRITE_FAULT, ERROR_INVALID_SERVICE_CONTROL,
                           ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED,
                           ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ERROR_SERVICE_NOT_ACTIVE,
                           ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ERROR_EXCEPTION_IN_SERVICE,
                           ERROR_SERVICE_SPECIFIC_ERROR, ERROR_PROCESS_ABORTED, ERROR_SERVICE_DEPENDENCY_FAIL,
                           ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SERVICE_EXISTS, ERROR_SERVICE_NEVER_STARTED,
                           ERROR_SERVICE_NOT_IN_EXE};
    std::set<std::string> texts;
    for (DWORD code : codes) {
        const std::string text = kivosc::ErrorText(code);
        EXPECT_NE("unknown result", text) << code;
        EXPECT_TRUE(texts.insert(text).second) << code << " shares its text: " << text;
    }
}

}  // namespace
