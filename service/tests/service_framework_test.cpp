// The service framework on its own: the control table, the command line, registration and the
// operations that need no running service.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivo/Service.h"
#include "kivo/platform/service.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::RegDword;
using kivo::testing::RegKeyExists;
using kivo::testing::RegString;
using kivo::testing::SetRegDword;
using kivo::testing::SetRegSz;
using kivo::testing::TempRoot;

// The registry entry the install cases write; it lives in each test's temporary root.
constexpr const char16_t* kEntry = u"SYSTEM\\CurrentControlSet\\Services\\kivotest";

// Records which operation ran and with what.
class CRecorder : public CService {
public:
    // The name of the last operation run, with the event type and data it got and, for unknown
    // events, the control code.
    std::string op;
    DWORD type = 0;
    LPVOID data = nullptr;
    DWORD code = 0;

    // Every override goes through here. Returning 7 rather than 0 shows that ServiceHandler passes
    // the operation's result back instead of a value of its own.
    DWORD Record(const char* name, DWORD t = 0, LPVOID d = nullptr) {
        op = name;
        type = t;
        data = d;
        return 7;   // distinct result: the handler must pass it on
    }
    DWORD OnStop() override { return Record("OnStop"); }
    DWORD OnPause() override { return Record("OnPause"); }
    DWORD OnContinue() override { return Record("OnContinue"); }
    DWORD OnInterrogate() override { return Record("OnInterrogate"); }
    DWORD OnShutdown() override { return Record("OnShutdown"); }
    DWORD OnParamChange() override { return Record("OnParamChange"); }
    DWORD OnNetbindAdd() override { return Record("OnNetbindAdd"); }
    DWORD OnNetbindRemove() override { return Record("OnNetbindRemove"); }
    DWORD OnNetbindEnable() override { return Record("OnNetbindEnable"); }
    DWORD OnNetbindDisable() override { return Record("OnNetbindDisable"); }
    DWORD OnDeviceEvent(DWORD t, LPVOID d) override { return Record("OnDeviceEvent", t, d); }
    DWORD OnHardwareProfileChange(DWORD t, LPVOID d) override { return Record("OnHardwareProfileChange", t, d); }
    DWORD OnPowerEvent(DWORD t, LPVOID d) override { return Record("OnPowerEvent", t, d); }
    DWORD OnSessionChange(DWORD t, LPVOID d) override { return Record("OnSessionChange", t, d); }
    // Unknown events get the control code and the event type but no data.
    DWORD OnUnknownEvent(DWORD c, DWORD t) override {
        code = c;
        return Record("OnUnknownEvent", t);
    }
    DWORD OnPreShutdown() override { return Record("OnPreShutdown"); }
    DWORD OnTimeChange() override { return Record("OnTimeChange"); }
    DWORD OnTriggerEvent() override { return Record("OnTriggerEvent"); }
};

// Codes 1 to 16 and 32 each reach one operation. Only 11 to 14 are checked for the event type and
// data; the rest are checked for the operation and its result only.
TEST(ServiceHandler, EachControlCodeReachesItsOperationWithEventTypeAndData) {
    struct Case {
        DWORD code;
        const char* op;
        bool passesEvent;   // event type and data handed on
    };
    const Case cases[] = {
        {1, "OnStop", false},          {2, "OnPause", false},
        {3, "OnContinue", false},      {4, "OnInterrogate", false},
        {5, "OnShutdown", false},      {6, "OnParamChange", false},
        {7, "OnNetbindAdd", false},    {8, "OnNetbindRemove", false},
        {9, "OnNetbindEnable", false}, {10, "OnNetbindDisable", false},
        {11, "OnDeviceEvent", true},   {12, "OnHardwareProfileChange", true},
        {13, "OnPowerEvent", true},    {14, "OnSessionChange", true},
        {15, "OnPreShutdown", false},  {16, "OnTimeChange", false},
        {32, "OnTriggerEvent", false},
    };
    // The data pointer is the address of payload, so a case can see that it arrives unchanged.
    int payload = 0;
    for (const Case& c : cases) {
        CRecorder rec;
        DWORD r = CService::ServiceHandler(c.code, 0x8013, &payload, &rec);
        EXPECT_EQ(7u, r) << c.code;
        EXPECT_EQ(c.op, rec.op) << c.code;
        if (c.passesEvent) {
            EXPECT_EQ(0x8013u, rec.type) << c.code;
            EXPECT_EQ(&payload, rec.data) << c.code;
        }
    }
    // Anything else, user-defined codes included, is an unknown event with its code and event type.
    for (DWORD code : {17u, 31u, 128u, 255u}) {
        // Codes outside the table, from 17 up to the user-defined 128 and 255, all fall to
        // OnUnknownEvent.
        CRecorder rec;
        EXPECT_EQ(7u, CService::ServiceHandler(code, 9, nullptr, &rec));
        EXPECT_EQ("OnUnknownEvent", rec.op);
        EXPECT_EQ(code, rec.code);
        EXPECT_EQ(9u, rec.type);
    }
}

TEST(ServiceHandler, WithoutContextRefuses) {
    // With no service object to dispatch to, the handler returns 120 without calling any
    // operation.
    EXPECT_EQ(120u, CService::ServiceHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr));
}

TEST(ServiceHandler, DefaultOperationsReturnZero) {
    // A plain CService answers every code, known or not, with 0.
    CService svc;
    for (DWORD code : {1u, 5u, 13u, 14u, 128u}) EXPECT_EQ(0u, CService::ServiceHandler(code, 0, nullptr, &svc)) << code;
}

// The name, the display name and the third argument are required. A name over 255 characters is
// cut to 255 rather than refused.
TEST(CServiceLife, InitializeChecksAndTruncates) {
    CService svc;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, svc.Initialize(nullptr, u"d", u"x", nullptr, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, svc.Initialize(u"n", nullptr, u"x", nullptr, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, svc.Initialize(u"n", u"d", nullptr, nullptr, 0));
    std::u16string longName(300, u'a');
    EXPECT_EQ(0u, svc.Initialize(longName.c_str(), u"d", u"x", nullptr, 0));
    EXPECT_EQ(255u, kivo::platform::U16Len(svc.GetServiceName()));
    svc.Finalize();
}

TEST(CServiceLife, OperationsBeforeInitialize) {
    CService svc;
    DWORD result = 12345;
    // Before Initialize, ArgCheck reports the line as handled and leaves the result alone, and
    // every other operation returns 21.
    EXPECT_TRUE(svc.ArgCheck(2, nullptr, &result));   // handled, nothing done
    EXPECT_EQ(12345u, result);
    EXPECT_EQ(21u, svc.ServiceEntry());
    EXPECT_EQ(21u, svc.SetServiceStatus(SERVICE_RUNNING, 0, 0));
    EXPECT_EQ(21u, svc.Start());
    EXPECT_EQ(21u, svc.Register(u"/x", FALSE));
}

TEST(CServiceLife, ServiceEntryOutsideTheServiceManager) {
    TempRoot root;
    // The variable is cleared so the outcome does not depend on the environment the tests run in.
    unsetenv("KIVO_SVC_NAME");
    CService svc;
    ASSERT_EQ(0u, svc.Initialize(u"kivotest", u"Kivo test", u"desc", nullptr, 0));
    // Started from a console: the dispatcher cannot connect.
    EXPECT_EQ(1063u, svc.ServiceEntry());
    // Running but not as a service: no status handle.
    EXPECT_EQ(21u, svc.SetServiceStatus(SERVICE_RUNNING, 0, 0));
    svc.Finalize();
}

class ArgCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A multi-string: the explicit \0 and the literal's own terminator end the list, and
        // sizeof gives its size in bytes.
        static const char16_t deps[] = u"winmgmt\0";
        ASSERT_EQ(0u, svc.Initialize(u"kivotest", u"Kivo test", u"The test service.", deps, sizeof deps));
    }
    void TearDown() override { svc.Finalize(); }

    // Runs ArgCheck on "prog args..."; returns the result, *handled whether it was handled.
    DWORD Check(std::vector<std::u16string> args, bool* handled = nullptr) {
        // The program name goes first, as in a real argv, and the array ends with a null pointer.
        args.insert(args.begin(), u"kivotest");
        std::vector<LPWSTR> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Seeding the result with 0xFFFF shows whether ArgCheck wrote it at all.
        DWORD result = 0xFFFF;
        BOOL h = svc.ArgCheck(int(args.size()), argv.data(), &result);
        if (handled) *handled = h != 0;
        return result;
    }

    TempRoot root;
    CService svc;
};

TEST_F(ArgCheckTest, CommandLinesThatAreNotUnderstood) {
    struct Case {
        std::vector<std::u16string> args;
    };
    const Case cases[] = {
        {{u"/INSTALL"}},            // no path
        {{u"foo"}},                 // unknown word
        {{u"foo", u"bar"}},         // two unknown words
        {{u"foo", u"/INSTALL"}},    // "/INSTALL" last: no path follows
        {{u"-start"}},              // not the keyword
    };
    // Every line that cannot be parsed is handled and refused, and none of them may create the
    // service entry.
    for (const Case& c : cases) {
        bool handled = false;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, Check(c.args, &handled)) << kivo::platform::ToUtf8(c.args[0]);
        EXPECT_TRUE(handled);
    }
    EXPECT_FALSE(RegKeyExists(kEntry));
}

TEST_F(ArgCheckTest, NoArgumentsMeansRunAsService) {
    bool handled = true;
    // With no arguments, ArgCheck leaves the line to the caller and reports 0.
    EXPECT_EQ(0u, Check({}, &handled));
    EXPECT_FALSE(handled);
}

TEST_F(ArgCheckTest, InstallRegistersWithDelayedStartAnyCase) {
    // Keywords match in any case. A /d after the path asks for delayed start, so DelayedAutostart
    // becomes 1 and Start is automatic.
    EXPECT_EQ(0u, Check({u"/install", u"/opt/kivo/kivotest", u"/d"}));
    EXPECT_EQ(u"/opt/kivo/kivotest", RegString(kEntry, u"ImagePath"));
    EXPECT_EQ(u"Kivo test", RegString(kEntry, u"DisplayName"));
    EXPECT_EQ(u"The test service.", RegString(kEntry, u"Description"));
    EXPECT_EQ(u"winmgmt", RegString(kEntry, u"DependOnService"));
    EXPECT_EQ(u"LocalSystem", RegString(kEntry, u"ObjectName"));
    EXPECT_EQ(uint32_t(SERVICE_AUTO_START), RegDword(kEntry, u"Start"));
    EXPECT_EQ(uint32_t(SERVICE_WIN32_OWN_PROCESS), RegDword(kEntry, u"Type"));
    EXPECT_EQ(1u, RegDword(kEntry, u"DelayedAutostart"));
}

TEST_F(ArgCheckTest, InstallWithoutDelayAndAgainLeavesTheEntryAlone) {
    EXPECT_EQ(0u, Check({u"/INSTALL", u"/opt/kivo/kivotest"}));
    // The value read here after an install without /D must read the same after the second install.
    EXPECT_EQ(0xDEADBEEFu, RegDword(kEntry, u"DelayedAutostart"));
    // Someone changes the entry; a second /INSTALL (with other values) must not touch it.
    SetRegSz(kEntry, u"Description", u"changed");
    SetRegDword(kEntry, u"Start", SERVICE_DEMAND_START);
    // An existing entry is left as it is: its path, description, start type and delay all keep
    // their earlier values.
    EXPECT_EQ(0u, Check({u"/INSTALL", u"/elsewhere/kivotest", u"/D"}));
    EXPECT_EQ(u"changed", RegString(kEntry, u"Description"));
    EXPECT_EQ(uint32_t(SERVICE_DEMAND_START), RegDword(kEntry, u"Start"));
    EXPECT_EQ(u"/opt/kivo/kivotest", RegString(kEntry, u"ImagePath"));
    EXPECT_EQ(0xDEADBEEFu, RegDword(kEntry, u"DelayedAutostart"));
}

TEST_F(ArgCheckTest, FirstOfUninstallStartStopWinsOverInstall) {
    ASSERT_EQ(0u, Check({u"/INSTALL", u"/opt/kivo/kivotest"}));
    // "/STOP /START": only the stop runs; the service was not running, so nothing starts.
    EXPECT_EQ(0u, Check({u"/STOP", u"/START"}));
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE h = OpenServiceW(scm, u"kivotest", SERVICE_QUERY_STATUS);
    ASSERT_NE(nullptr, h);
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(h, &st));
    EXPECT_EQ(uint32_t(SERVICE_STOPPED), st.dwCurrentState);
    EXPECT_EQ(1077u, st.dwWin32ExitCode);   // never started
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
    // "/INSTALL x /UNINSTALL": the removal runs, not the installation.
    EXPECT_EQ(0u, Check({u"/INSTALL", u"/opt/kivo/other", u"/UNINSTALL"}));
    // The removal deletes the whole registry key.
    EXPECT_FALSE(RegKeyExists(kEntry));
}

TEST_F(ArgCheckTest, ActionsOnAMissingServiceReturnTheManagersError) {
    // For a service that was never installed, each action returns the service manager's error as
    // it is, whatever the case of the keyword.
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, Check({u"/START"}));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, Check({u"/stop"}));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, Check({u"/Uninstall"}));
}

}  // namespace
