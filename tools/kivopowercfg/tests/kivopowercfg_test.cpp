// kivopowercfg from the command line, against the plan store of a private machine root.
#include <gtest/gtest.h>

#include "kivo/platform/powerscheme.h"
#include "kivo/testing/testing.h"

namespace kt = kivo::testing;

namespace {

// PowerCfg runs the built kivopowercfg with the given arguments through kt::Run and returns its
// exit status and output.
kt::ProcResult PowerCfg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kt::Program("kivopowercfg")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::Run(argv);
}

TEST(KivoPowerCfg, ListsAndSwitchesPlans) {
    // TempRoot gives the run a private machine root. The expected list assumes its three default
    // plans, with Balanced active.
    kt::TempRoot root;
    kt::ProcResult r = PowerCfg({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced) *\n"
              "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c  (High performance)\n"
              "a1841308-3541-4fab-bc81-f71556f20b4a  (Power saver)\n");

    // The cases run in order against the same root, and each one checks the stored
    // ActivePowerScheme. The failing third and fourth cases expect the value left by the second
    // case, so they prove that nothing changed. "power SAVER" tests the name match in any case;
    // the braced upper-case text tests the GUID form.
    struct {
        const char* plan;
        int status;
        const char* active;
    } cases[] = {
        {"power SAVER", 0, "a1841308-3541-4fab-bc81-f71556f20b4a"},
        {"{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}", 0, "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"},
        {"No such plan", 2, "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"},
        {"12345678-1234-1234-1234-123456789abc", 2, "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PowerCfg({"setactive", c.plan}).status, c.status) << c.plan;
        // The constructor widens the 36 ASCII characters of c.active into UTF-16 so they can be
        // compared with the registry string.
        EXPECT_EQ(kt::RegString(u"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes", u"ActivePowerScheme"),
                  std::u16string(c.active, c.active + 36))
            << c.plan;
    }
    r = PowerCfg({"getactive"});
    EXPECT_EQ(r.out, "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c  (High performance) *\n");
    // setactive without PLAN has argc 2, so it falls through to Usage and exits 2.
    EXPECT_EQ(PowerCfg({"setactive"}).status, 2);
}

}  // namespace
