// Injected session switches and power events reach a running service (the probe) through the
// built-in manager's control path, as logind's events do.
#include <gtest/gtest.h>

#include "kivo/platform/monitor.h"
#include "kivo/platform/root.h"
#include "kivo/platform/service.h"
#include "kivo/platform/session.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using namespace kivo::testing;

// The probe is created without dependencies and started directly, then must reach RUNNING before
// any event is injected.
TEST(SystemEventTest, SessionSwitchAndPowerEventReachTheService) {
    TempRoot root;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, scm);
    std::u16string image = kivo::platform::ToUtf16(Program("svc_probe"));
    SC_HANDLE h = CreateServiceW(scm, u"kivoprobe", u"Kivo probe", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitUntil([&] {
        SERVICE_STATUS st{};
        return QueryServiceStatus(h, &st) && st.dwCurrentState == SERVICE_RUNNING;
    }));

    // Switching to 1 and then 2 must log one type-1 event for id 1, then a type-2 event for id 1
    // and a type-1 event for id 2; repeating 2 adds nothing, so each count is exactly one.
    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(1));
    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(2));
    ASSERT_EQ(ERROR_SUCCESS, kivo::platform::SwitchFakeActiveSession(2));   // no switch, no event
    kivo::platform::InjectPowerEvent(PBT_APMRESUMEAUTOMATIC);

    // Read straight after the injections without waiting, so the test relies on each event being
    // logged before its call returns.
    std::string calls = ReadFile(kivo::platform::CommonAppDataDir() + "/kivoprobe.calls");
    EXPECT_EQ(1u, CountOf(calls, "session type=1 id=1 size=8\n")) << calls;
    EXPECT_EQ(1u, CountOf(calls, "session type=2 id=1 size=8\n")) << calls;
    EXPECT_EQ(1u, CountOf(calls, "session type=1 id=2 size=8\n")) << calls;
    // The probe prints the type in hex, and this event carries no data.
    EXPECT_EQ(1u, CountOf(calls, "power type=12 data=null\n")) << calls;
    EXPECT_LT(calls.find("session type=2 id=1"), calls.find("session type=1 id=2"));

    SERVICE_STATUS st{};
    // The stop result is not checked; the handles are closed either way.
    ControlService(h, SERVICE_CONTROL_STOP, &st);
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
}

}  // namespace
