// The monitoring service's controller so far: its configuration, waiting for a service, and its strings.
#include <gtest/gtest.h>

#include <chrono>

#include "Resource.h"
#include "ServiceCtrl.h"
#include "kivo/platform/text.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::SetRegDword;
using kivo::testing::TempRoot;

TEST(ServiceCtrl, IntervalFromTheRegistryOrDefault) {
    TempRoot root;
    {
        CServiceCtrl ctrl;
        EXPECT_EQ(0u, ctrl.InitializeEx());   // no key: the default
        EXPECT_EQ(5000u, ctrl.GetTimerInterval());
    }
    SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo", u"Interval", 250);
    CServiceCtrl ctrl;
    EXPECT_EQ(0u, ctrl.InitializeEx());
    EXPECT_EQ(250u, ctrl.GetTimerInterval());
}

TEST(ServiceCtrl, WaitForService) {
    TempRoot root;
    CServiceCtrl ctrl;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ctrl.WaitForService(nullptr, 0));
    EXPECT_EQ(0u, ctrl.WaitForService(u"winmgmt", 0));   // always running
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, ctrl.WaitForService(u"nosuch", 1000));

    // A service that never starts: time-out after the limit.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE h = CreateServiceW(scm, u"idle", u"idle", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(nullptr, h);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ERROR_TIMEOUT, ctrl.WaitForService(u"idle", 1200));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 1.2);
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
}

TEST(ServiceResources, Strings) {
    WCHAR buf[1024];
    EXPECT_EQ(10, LoadResString(IDS_SERVICE_DISPLAYNAME, buf, 1024));
    EXPECT_EQ(u"KIVOViewer", std::u16string(buf));
    EXPECT_GT(LoadResString(IDS_SERVICE_DESCRIPTION, buf, 1024), 0);
    EXPECT_EQ(u"このコンピューターの消費電力の測定をおこないます。", std::u16string(buf));
    EXPECT_EQ(4, LoadResString(IDS_REDUCTION_PLAN_NAME, buf, 1024));
    EXPECT_EQ(u"KIVO", std::u16string(buf));
    EXPECT_EQ(3, LoadResString(IDS_SERVICE_DISPLAYNAME, buf, 4));   // cut to the buffer
    EXPECT_EQ(u"KIV", std::u16string(buf));
    EXPECT_EQ(0, LoadResString(999, buf, 1024));
    EXPECT_EQ(u"", std::u16string(buf));
}

}  // namespace
