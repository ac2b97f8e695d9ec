// Energy per application end to end: kivomonsv on the CPU-time estimate in a private machine root, a
// CPU-bound child in a group of its own, `kivolog top` showing it at the top, and `kivolog apps` reading
// the day file the service leaves at its stop. Where this machine lets the test make cgroups the child
// runs in a real group of the cgroup v2 tree; elsewhere a fake tree and a fake /proc/stat below the root
// stand in, their counters advanced by the test as a busy child would advance them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "kivo/AppEnergyFile.h"
#include "kivo/platform/clock.h"
#include "kivo/platform/cpuusage.h"
#include "kivo/platform/root.h"
#include "kivo/testing/testing.h"

namespace {

using kivo::testing::SetRegDword;
using kivo::testing::SetRegSz;

constexpr const char16_t* kDevInfo = u"Software\\QEV\\KIVOViewer\\DevInfo";

// The last complete table of kivolog top's output: its application rows (name, watts) in order, and
// its header line.
struct TopTable {
    std::string header;
    std::vector<std::pair<std::string, double>> apps;
    double idle = -1, unattributed = -1;
};

bool LastTable(const std::string& out, TopTable* table) {
    const size_t end = out.rfind("(unattributed)");
    if (end == std::string::npos) return false;
    const size_t start = out.rfind("power ", end);
    if (start == std::string::npos) return false;
    std::istringstream in(out.substr(start, out.find('\n', end) - start));
    *table = TopTable{};
    std::string line;
    std::getline(in, table->header);
    std::getline(in, line);   // column heads
    while (std::getline(in, line)) {
        // name (40 columns, padded), watts, share, CPU
        std::istringstream cells(line.size() > 40 ? line.substr(40) : std::string());
        double watts = -1;
        cells >> watts;
        std::string name = line.substr(0, line.find("  "));
        if (name == "(idle)") table->idle = watts;
        else if (name == "(unattributed)") table->unattributed = watts;
        else table->apps.emplace_back(name, watts);
    }
    return true;
}

class AppEnergyService : public ::testing::Test {
protected:
    void SetUp() override {
        SetRegDword(kDevInfo, u"Interval", 500);
        SetRegSz(kDevInfo, u"PowerSource", u"estimate");
        SetRegDword(kDevInfo, u"EstimateIdleWatt", 20);
        SetRegDword(kDevInfo, u"EstimateFullWatt", 60);
    }
    void TearDown() override {
        stop_ = true;
        if (faker_.joinable()) faker_.join();
        kivo::testing::KillServices(kivo::platform::MachineRoot());
        burn_.Signal(SIGKILL);
        burn_.Wait(5000);
        if (tree_ && !group_.empty()) {
            kivo::testing::WaitUntil([&] { return tree_->RemoveGroup(group_ + "/burn.scope") == 0; }, 5000);
            tree_->RemoveGroup(group_);
        }
    }

    // The CPU-bound child in group_/burn.scope of the real tree; false when this machine does not let the
    // test make groups (then nothing is left behind).
    bool BurnInRealGroup() {
        tree_ = kivo::platform::CgroupTree::Open();
        if (!tree_) return false;
        if (!burn_.Start({"/bin/sh", "-c", "while :; do :; done"})) return false;
        group_ = "kivo-test-" + std::to_string(getpid());
        if (tree_->MakeGroupWithProcess(group_ + "/burn.scope", burn_.pid()) != 0) {
            burn_.Signal(SIGKILL);
            burn_.Wait(5000);
            tree_->RemoveGroup(group_ + "/burn.scope");
            tree_->RemoveGroup(group_);
            tree_.reset();
            return false;
        }
        return true;
    }

    // A fake tree below the root with a group burn.scope that takes 90 % of one CPU, advanced every 100 ms.
    void BurnInFakeTree() {
        kivo::testing::WriteFile(root / "sys/fs/cgroup/cgroup.controllers", "cpu\n");
        auto write = [this](uint64_t ms) {
            // One CPU in 1/100 s ticks: busy all the time, the group 90 % of it.
            kivo::testing::WriteFile(root / "proc/stat", "cpu  " + std::to_string(ms / 10) + " 0 0 " +
                                                             std::to_string(1000 + ms / 100) + " 0 0 0 0 0 0\n");
            kivo::testing::WriteFile(root / "sys/fs/cgroup/kivo-test/burn.scope/cpu.stat",
                                     "usage_usec " + std::to_string(ms * 900) + "\n");
        };
        write(0);
        faker_ = std::thread([this, write] {
            for (uint64_t ms = 0; !stop_; ms += 100) {
                write(ms);
                usleep(100000);
            }
        });
    }

    bool Start() {
        const std::string bin = kivo::testing::BinDir();
        return kivo::testing::Run({bin + "/kivomonsv", "/INSTALL", bin + "/kivomonsv"}).status == 0 &&
               kivo::testing::Run({bin + "/kivomonsv", "/START"}).status == 0;
    }

    kivo::testing::TempRoot root;
    kivo::testing::Child burn_;
    std::unique_ptr<kivo::platform::CgroupTree> tree_;
    std::string group_;
    std::thread faker_;
    std::atomic<bool> stop_{false};
};

TEST_F(AppEnergyService, BusyChildRisesToTheTopAndIsKeptForTheDay) {
    const bool real = BurnInRealGroup();
    if (!real) BurnInFakeTree();
    std::printf("[ INFO     ] the busy child runs in %s\n",
                real ? ("the real cgroup tree at " + tree_->Folder() + "/" + group_).c_str() : "a fake tree");
    ASSERT_TRUE(Start());

    kivo::testing::Child top;
    ASSERT_TRUE(top.Start({kivo::testing::BinDir() + "/kivolog", "top"}));
    TopTable table;
    // The child is the top application, with most of the power the applications draw.
    const bool seen = kivo::testing::WaitUntil(
        [&] {
            if (!LastTable(top.Output(), &table) || table.apps.empty()) return false;
            double apps = 0;
            for (const auto& a : table.apps) apps += a.second;
            return table.apps[0].first == "burn" && table.apps[0].second > 0 && table.apps[0].second * 2 > apps;
        },
        30000, 100);
    ASSERT_TRUE(seen) << top.Output();
    std::printf("[ INFO     ] %s: burn %.1f W, idle %.1f W, unattributed %.1f W\n", table.header.c_str(),
                table.apps[0].second, table.idle, table.unattributed);
    EXPECT_NE(std::string::npos, table.header.find("estimated")) << table.header;
    EXPECT_DOUBLE_EQ(20.0, table.idle);   // the estimate's idle draw over the interval
    top.Signal(SIGINT);
    EXPECT_EQ(0, top.Wait(10000)) << top.Output();

    // Stopped, the service leaves the day's file; kivolog apps reads it.
    const std::string bin = kivo::testing::BinDir();
    ASSERT_EQ(0, kivo::testing::Run({bin + "/kivomonsv", "/STOP"}).status);
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::vector<kivo::apps::AppRow> rows;
    ASSERT_EQ(0u, kivo::apps::ReadDayFile(now.wYear, now.wMonth, now.wDay, &rows));
    uint64_t burnUj = 0, burnCpu = 0, total = 0;
    for (const auto& r : rows) {
        total += r.energy;
        if (r.name == "burn") burnUj = r.energy, burnCpu = r.cpuUs;
    }
    EXPECT_GT(burnUj, 0u);
    EXPECT_GT(burnCpu, 0u);
    const auto csv = kivo::testing::Run({bin + "/kivolog", "apps", "--csv"});
    EXPECT_EQ(0, csv.status) << csv.out;
    EXPECT_NE(std::string::npos, csv.out.find("\nburn,app,")) << csv.out;
}

}  // namespace
