// Who may write what: HKLM belongs to its owner (root in production); ordinary users read it and
// write only the keys opened to them. Runs helper processes as the user "nobody", so it needs root.
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "kivo/platform/registry.h"
#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"
#include "registry_test_util.h"

using namespace regtest;

namespace {

std::string Field(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

class RegistrySecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run helpers as another user";
        child_ = kivo::testing::Program("registry_child");
        // The helper must be reachable for nobody.
        if (access(child_.c_str(), X_OK) != 0) GTEST_SKIP() << "helper missing";

        HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\KIVOViewer");
        ASSERT_EQ(SetDword(k, u"Interval", 1000), 0);
        RegCloseKey(k);
        // A value written before the key is opened to users stays visible afterwards.
        k = Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings\\Monitor");
        ASSERT_EQ(SetDword(k, u"Before", 7), 0);
        RegCloseKey(k);
        ASSERT_EQ(kivo::platform::RegOpenKeyToUsers(u"Software\\QEV\\Rapton\\PowerSettings"), 0);
        ASSERT_EQ(kivo::platform::RegOpenKeyToUsers(u"software\\qev\\rapton\\powersettings"), 0);   // again: no-op
    }

    ProcResult AsNobody(std::vector<std::string> args) {
        args.insert(args.begin(), child_);
        kivo::testing::RunOptions opt = StdoutOnly();
        opt.uid = 65534;   // nobody
        return kivo::testing::Run(args, opt);
    }

    TempRoot root;
    std::string child_;
};

TEST_F(RegistrySecurityTest, OrdinaryUserReadsButCannotChangeProtectedKeys) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* value;
    } cases[] = {
        {{"get-dword", "HKLM", "Software\\QEV\\KIVOViewer", "Interval"}, 0, "1000"},
        {{"get-dword", "HKLM", "software\\qev\\kivoviewer", "interval"}, 0, "1000"},
        {{"set-dword", "HKLM", "Software\\QEV\\KIVOViewer", "Interval", "5"}, 5, nullptr},
        {{"create", "HKLM", "Software\\QEV\\KIVOViewer\\New"}, 5, nullptr},
        {{"create", "HKLM", "Software\\Elsewhere"}, 5, nullptr},
        {{"delete-tree", "HKLM", "Software\\QEV\\KIVOViewer"}, 5, nullptr},
        {{"delete-tree", "HKLM", "Software\\QEV"}, 5, nullptr},
        // The opened key itself is listed in the protected file: users cannot remove it.
        {{"delete-tree", "HKLM", "Software\\QEV\\Rapton\\PowerSettings"}, 5, nullptr},
        {{"get-dword", "HKLM", "Software\\QEV\\Rapton\\PowerSettings\\Monitor", "Before"}, 0, "7"},
        {{"set-dword", "HKLM", "Software\\QEV\\Rapton\\PowerSettings", "ActiveSchemeKivoLevel", "4"}, 0, nullptr},
        {{"set-dword", "HKLM", "Software\\QEV\\Rapton\\PowerSettings\\Sub\\Deeper", "x", "1"}, 0, nullptr},
        {{"delete-tree", "HKLM", "Software\\QEV\\Rapton\\PowerSettings\\Sub"}, 0, nullptr},
        {{"set-dword", "HKLM", "Software\\QEV\\Rapton", "Other", "1"}, 5, nullptr},
        {{"set-dword", "HKCU", "Software\\Mine", "v", "1"}, 0, nullptr},
        {{"get-dword", "HKCU", "Software\\Mine", "v"}, 0, "1"},
    };
    for (const auto& c : cases) {
        std::string what;
        for (auto& a : c.args) what += a + " ";
        ProcResult r = AsNobody(c.args);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
        if (c.value) {
            EXPECT_EQ(Field(r.out, "value"), c.value) << what;
        }
    }
    // What the user wrote is what root reads; the protected value is unchanged.
    DWORD v = 0;
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings");
    EXPECT_EQ(GetDword(k, u"ActiveSchemeKivoLevel", &v), 0);
    EXPECT_EQ(v, 4u);
    HKEY sub = nullptr;
    EXPECT_EQ(RegOpenKeyExW(k, u"Sub", 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
    k = Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\KIVOViewer");
    EXPECT_EQ(GetDword(k, u"Interval", &v), 0);
    EXPECT_EQ(v, 1000u);
    RegCloseKey(k);
    // The user's own hive is the user's file, private to them.
    struct stat st;
    std::string hkcu = kivo::platform::RegistryDir() + "/users/65534/hkcu.db";
    ASSERT_EQ(stat(hkcu.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistrySecurityTest, FilesDefendThemselves) {
    // The kernel, not our code, stops the user: the protected file and its folder are not writable.
    ProcResult r = AsNobody({"attack"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Writing a protected path straight into the users' file changes nothing root reads.
    r = AsNobody({"forge", "Software\\QEV\\KIVOViewer", "Interval", "666"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = AsNobody({"forge", "Software\\QEV\\Forged", "Evil", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\KIVOViewer");
    DWORD v = 0;
    EXPECT_EQ(GetDword(k, u"Interval", &v), 0);
    EXPECT_EQ(v, 1000u);
    RegCloseKey(k);
    HKEY f = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Forged", 0, KEY_READ, &f), ERROR_FILE_NOT_FOUND);
    // Opening keys to users is the owner's business.
    EXPECT_EQ(kivo::platform::RegOpenKeyToUsers(nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistrySecurityTest, RootWatcherWokenByUserWrite) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings", 0, KEY_NOTIFY | KEY_READ, &k), 0);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), 0);
    ProcResult r = AsNobody({"set-dword", "HKLM", "Software\\QEV\\Rapton\\PowerSettings", "ActiveSchemeKivoLevel", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0);
    RegCloseKey(k);
    CloseHandle(ev);
}

TEST_F(RegistrySecurityTest, OwnerDeletesOpenedKeyWithItsContent) {
    ProcResult r = AsNobody({"set-dword", "HKLM", "Software\\QEV\\Rapton\\PowerSettings\\Deep", "x", "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton"), 0);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    // Created again as a protected key, nothing of the old content comes back and users cannot write it.
    k = Create(HKEY_LOCAL_MACHINE, u"Software\\QEV\\Rapton\\PowerSettings");
    HKEY deep = nullptr;
    EXPECT_EQ(RegOpenKeyExW(k, u"Deep", 0, KEY_READ, &deep), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
    r = AsNobody({"set-dword", "HKLM", "Software\\QEV\\Rapton\\PowerSettings", "ActiveSchemeKivoLevel", "2"});
    EXPECT_EQ(r.status, 5) << r.out;
    // Opened again: writable again, still without the old content.
    ASSERT_EQ(kivo::platform::RegOpenKeyToUsers(u"Software\\QEV\\Rapton\\PowerSettings"), 0);
    r = AsNobody({"get-dword", "HKLM", "Software\\QEV\\Rapton\\PowerSettings\\Deep", "x"});
    EXPECT_EQ(r.status, 2) << r.out;
    r = AsNobody({"set-dword", "HKLM", "Software\\QEV\\Rapton\\PowerSettings", "ActiveSchemeKivoLevel", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
