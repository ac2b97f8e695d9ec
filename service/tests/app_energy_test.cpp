// Energy per application: the split arithmetic, the names of the groups, and whole runs over fake cgroup
// and proc trees with known CPU times and a simulated draw, where every microjoule must be accounted for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <numeric>

#include "AppEnergy.h"
#include "kivo/AppEnergyFile.h"
#include "kivo/testing/testing.h"

using kivo::apps::AppRow;
using kivo::apps::RowKind;
using kivo::service::AppCpu;
using kivo::service::CAppCpuReader;
using kivo::service::CAppEnergy;
using kivo::service::ClassifyGroup;
using kivo::service::GroupRole;
using kivo::service::SplitEnergy;
using kivo::testing::TempRoot;
using kivo::testing::WriteFile;

namespace {

// ---- The split ----

struct SplitCase {
    const char* what;
    uint64_t energy, idle, busy;
    std::vector<AppCpu> apps;
    uint64_t wantIdle;
    std::vector<uint64_t> wantApps;
    uint64_t wantUnattributed;
};

TEST(AppSplit, PartsAddUpToTheWholeInEveryCase) {
    const std::vector<SplitCase> cases = {
        {"shares of the busy time", 10'000'000, 4'000'000, 1000, {{"a", 500}, {"b", 250}}, 4'000'000,
         {3'000'000, 1'500'000}, 1'500'000},
        {"idle above the draw takes it all", 1000, 5000, 100, {{"a", 100}}, 1000, {0}, 0},
        {"apps above the machine's busy time share by their sum", 4000, 0, 100, {{"a", 300}, {"b", 100}}, 0,
         {3000, 1000}, 0},
        {"rounding goes to unattributed", 10, 0, 3, {{"a", 1}, {"b", 1}, {"c", 1}}, 0, {3, 3, 3}, 1},
        {"no CPU time: the active part is unattributed", 900, 300, 0, {}, 300, {}, 600},
        {"app without CPU time gets nothing", 500, 100, 10, {{"a", 0}, {"b", 10}}, 100, {0, 400}, 0},
        // A day at 300 W: the product overflows 64 bits only in the multiplication.
        {"large figures", 25'920'000'000'000ull, 0, 86'400'000'000ull * 8, {{"a", 86'400'000'000ull * 3}}, 0,
         {9'720'000'000'000ull}, 16'200'000'000'000ull},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = SplitEnergy(c.energy, c.idle, c.busy, c.apps);
        EXPECT_EQ(c.wantIdle, s.idleUj);
        ASSERT_EQ(c.wantApps.size(), s.apps.size());
        uint64_t sum = s.idleUj + s.unattributedUj;
        for (size_t i = 0; i < s.apps.size(); ++i) {
            EXPECT_EQ(c.wantApps[i], s.apps[i].energyUj) << s.apps[i].name;
            EXPECT_EQ(c.apps[i].cpuUs, s.apps[i].cpuUs);
            sum += s.apps[i].energyUj;
        }
        EXPECT_EQ(c.wantUnattributed, s.unattributedUj);
        EXPECT_EQ(c.energy, sum);
    }
}

// ---- Group names ----

TEST(AppGroups, NamesFromTheirPlaceInTheTree) {
    const std::vector<std::pair<std::string, std::string>> apps = {
        {"system.slice/cron.service", "cron"},
        {"system.slice/system-getty.slice/getty@tty1.service", "getty@tty1"},
        {"init.scope", "init"},
        {"user.slice/user-1000.slice/session-3.scope", "session 3 (uid 1000)"},
        {"user.slice/user-1000.slice/user@1000.service/init.scope", "user manager (uid 1000)"},
        {"user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Terminal-4711.scope",
         "org.gnome.Terminal"},
        {"user.slice/user-1000.slice/user@1000.service/app.slice/app-org.mozilla.firefox@ab12cd.service",
         "org.mozilla.firefox"},
        {"user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-org.example.Mail-99.scope",
         "org.example.Mail"},
        {"user.slice/user-1000.slice/user@1000.service/app.slice/app-firefox\\x2desr-12.scope", "firefox-esr"},
        {"user.slice/user-1000.slice/user@1000.service/session.slice/pipewire.service", "pipewire"},
        {"user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-Photo\\x20Viewer\\x20\\xe5\\x86\\x99\\xe7\\x9c\\x9f-5.scope",
         "Photo Viewer 写真"},
        {"kivo-test/burn.scope", "burn"},
    };
    for (const auto& [path, name] : apps) {
        std::string got;
        EXPECT_EQ(GroupRole::kApplication, ClassifyGroup(path, &got)) << path;
        EXPECT_EQ(name, got) << path;
    }
    for (const char* path : {"system.slice", "user.slice/user-1000.slice", "user.slice/user-1000.slice/user@1000.service",
                             "machine.slice", "docker"}) {
        std::string got;
        EXPECT_EQ(GroupRole::kDescend, ClassifyGroup(path, &got)) << path;
    }
}

// ---- Whole runs over a fake tree ----

constexpr uint64_t kTickUs = 1'000'000 / 100;   // /proc/stat counts in 1/100 s here

class FakeMachine : public ::testing::Test {
protected:
    void SetUp() override {
        if (sysconf(_SC_CLK_TCK) != 100) GTEST_SKIP() << "the fixture counts /proc/stat in 1/100 s";
    }
    // The machine's busy and idle time so far, in seconds.
    void Machine(uint64_t busyS, uint64_t idleS) {
        WriteFile(root / "proc/stat", "cpu  " + std::to_string(busyS * 1'000'000 / kTickUs) + " 0 0 " +
                                          std::to_string(idleS * 1'000'000 / kTickUs) + " 0 0 0 0 0 0\ncpu0 0 0 0 0\n");
    }
    void Cgroups() { WriteFile(root / "sys/fs/cgroup/cgroup.controllers", "cpu memory\n"); }
    void Group(const std::string& path, uint64_t usageS) { GroupUs(path, usageS * 1'000'000); }
    void GroupUs(const std::string& path, uint64_t usageUs) {
        WriteFile(root / ("sys/fs/cgroup/" + path + "/cpu.stat"),
                  "usage_usec " + std::to_string(usageUs) + "\nuser_usec 0\nsystem_usec 0\n");
    }
    void Remove(const std::string& path) { std::filesystem::remove_all(root / path); }
    void Process(int pid, const std::string& name, uint64_t cpuS, uint64_t start = 100) {
        const uint64_t ticks = cpuS * 1'000'000 / kTickUs;
        WriteFile(root / ("proc/" + std::to_string(pid) + "/stat"),
                  std::to_string(pid) + " (" + name + ") R 1 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(ticks) +
                      " 0 0 0 20 0 1 0 " + std::to_string(start) + " 1000 100\n");
    }
    static SYSTEMTIME At(int hour, int minute, int second = 0, int day = 18) {
        SYSTEMTIME t{};
        t.wYear = 2026;
        t.wMonth = 12;
        t.wDay = WORD(day);
        t.wHour = WORD(hour);
        t.wMinute = WORD(minute);
        t.wSecond = WORD(second);
        return t;
    }
    static uint64_t Energy(const std::vector<AppRow>& rows, const std::string& name) {
        for (const auto& r : rows)
            if (r.name == name) return r.energy;
        return UINT64_MAX;
    }
    static uint64_t Sum(const std::vector<AppRow>& rows) {
        return std::accumulate(rows.begin(), rows.end(), uint64_t(0), [](uint64_t s, const AppRow& r) { return s + r.energy; });
    }

    TempRoot root;
};

const std::string kUser = "user.slice/user-1000.slice/user@1000.service";
const std::string kEditor = kUser + "/app.slice/app-gnome-org.example.Editor-1234.scope";
// "写真 Viewer, \"pro\"" as systemd escapes it in a unit name.
const std::string kPhotos = kUser + "/app.slice/app-gnome-\\xe5\\x86\\x99\\xe7\\x9c\\x9f\\x20Viewer\\x2c\\x20\\x22pro\\x22-77.scope";
const std::string kPhotosName = "写真 Viewer, \"pro\"";

// Ten-second intervals with known CPU times: every row is what the rules give, to the microjoule, and
// the rows add up to the machine's energy through groups that end, appear and cannot be read.
TEST_F(FakeMachine, CgroupRunAddsUpExactly) {
    Cgroups();
    Machine(100, 1000);
    Group("system.slice", 50);
    Group("system.slice/cron.service", 20);
    Group("system.slice/other.slice", 5);
    Group("system.slice/other.slice/broken.service", 5);
    Group(kUser, 11);   // a group's time holds its children's, as the kernel counts it
    Group(kEditor, 10);
    Group(kPhotos, 1);
    CAppEnergy::Settings s;
    s.source = "meter";
    s.intervalMs = 10000;
    CAppEnergy apps(std::make_unique<CAppCpuReader>(kivo::platform::CgroupTree::Open()), s);
    uint64_t tick = 1'000'000, machine = 0;
    auto sample = [&](uint32_t mw, const SYSTEMTIME& t) {
        tick += 10'000;
        apps.OnSample(mw, t, tick);
        machine += uint64_t(mw) * 10'000;
    };
    apps.Start(At(12, 0), tick);

    // 1: 20 W; the lowest draw so far is 20 W, so all of it is idle.
    Machine(110, 1000);
    Group(kEditor, 15);
    Group(kUser, 16);
    sample(20'000, At(12, 0, 10));
    EXPECT_EQ(200'000'000u, Energy(apps.DayRows(), "idle"));
    EXPECT_EQ(0u, Energy(apps.DayRows(), "org.example.Editor"));

    // 2: 50 W: 200 J idle, 300 J active over 10 s busy: editor 6 s, cron 3 s (and its slice), photos 0.5 s.
    Machine(120, 1000);
    Group(kEditor, 21);
    Group("system.slice/cron.service", 23);
    Group("system.slice", 53);
    GroupUs(kPhotos, 1'500'000);
    GroupUs(kUser, 22'500'000);
    sample(50'000, At(12, 0, 20));
    auto rows = apps.DayRows();
    EXPECT_EQ(200'000'000u + 200'000'000u, Energy(rows, "idle"));
    EXPECT_EQ(180'000'000u, Energy(rows, "org.example.Editor"));
    EXPECT_EQ(90'000'000u, Energy(rows, "cron"));
    EXPECT_EQ(15'000'000u, Energy(rows, kPhotosName));
    EXPECT_EQ(15'000'000u, Energy(rows, "unattributed"));

    // 3: cron ends after 2 more seconds (its slice keeps them), backup starts and uses 1 s, broken's
    // cpu.stat cannot be read (its 4 s, which its slice shows, stay unattributed). 40 W: 200 J idle, 200 J active over 10 s.
    Machine(130, 1000);
    Remove("sys/fs/cgroup/system.slice/cron.service");
    Group("system.slice/backup.service", 1);
    Remove("sys/fs/cgroup/system.slice/other.slice/broken.service/cpu.stat");
    std::filesystem::create_directories(root / "sys/fs/cgroup/system.slice/other.slice/broken.service/cpu.stat");
    Group("system.slice/other.slice", 9);
    Group("system.slice", 53 + 2 + 1 + 4);
    Group(kEditor, 24);
    GroupUs(kUser, 25'500'000);
    sample(40'000, At(12, 0, 30));
    rows = apps.DayRows();
    EXPECT_EQ(90'000'000u + 40'000'000u, Energy(rows, "cron"));
    EXPECT_EQ(20'000'000u, Energy(rows, "backup"));
    EXPECT_EQ(180'000'000u + 60'000'000u, Energy(rows, "org.example.Editor"));
    EXPECT_EQ(machine, Sum(rows));
    EXPECT_EQ(machine, apps.DayEnergyUj());

    // The live file says what the last interval drew, largest first, with idle and unattributed.
    kivo::apps::LiveApps live;
    ASSERT_EQ(0u, kivo::apps::ReadLiveFile(&live));
    ASSERT_EQ(5u, live.rows.size());
    EXPECT_EQ("org.example.Editor", live.rows[0].name);
    EXPECT_EQ(6000u, live.rows[0].energy);   // mW
    EXPECT_EQ(RowKind::kIdle, live.rows[3].kind);
    EXPECT_EQ(20'000u, live.rows[3].energy);
    EXPECT_EQ(RowKind::kUnattributed, live.rows[4].kind);
    EXPECT_EQ(8000u, live.rows[4].energy);
    EXPECT_FALSE(live.estimated);
    EXPECT_EQ("meter", live.source);

    // Nothing reaches the day file until the half hour is over; then the file holds the same rows.
    std::vector<AppRow> onDisk;
    EXPECT_EQ(2u, kivo::apps::ReadDayFile(2026, 12, 18, &onDisk));
    Machine(140, 1000);
    sample(30'000, At(12, 30, 0));
    ASSERT_EQ(0u, kivo::apps::ReadDayFile(2026, 12, 18, &onDisk));
    EXPECT_EQ(machine, Sum(onDisk));
    EXPECT_EQ(apps.DayRows().size(), onDisk.size());
    EXPECT_NE(UINT64_MAX, Energy(onDisk, kPhotosName));
}

// A restart goes on with the day's rows from its file; midnight closes the day in its own file; a gap
// (logging off, asleep) adds nothing.
TEST_F(FakeMachine, RestartMidnightAndGaps) {
    Cgroups();
    Machine(100, 1000);
    Group("system.slice/cron.service", 0);
    CAppEnergy::Settings s;
    s.source = "estimate";
    s.estimated = true;
    s.idleMilliWatt = 10'000;
    s.intervalMs = 10000;
    uint64_t machine = 0;
    {
        CAppEnergy apps(std::make_unique<CAppCpuReader>(kivo::platform::CgroupTree::Open()), s);
        apps.Start(At(23, 59, 30), 0);
        Machine(110, 1000);
        Group("system.slice/cron.service", 10);
        apps.OnSample(30'000, At(23, 59, 40), 10'000);
        machine += 30'000ull * 10'000;
        apps.Stop();
    }
    std::vector<AppRow> day;
    ASSERT_EQ(0u, kivo::apps::ReadDayFile(2026, 12, 18, &day));
    EXPECT_EQ(machine, Sum(day));
    EXPECT_EQ(100'000'000u, Energy(day, "idle"));
    EXPECT_EQ(200'000'000u, Energy(day, "cron"));

    CAppEnergy apps(std::make_unique<CAppCpuReader>(kivo::platform::CgroupTree::Open()), s);
    apps.Start(At(23, 59, 45), 50'000);
    EXPECT_EQ(machine, apps.DayEnergyUj());
    Machine(120, 1000);
    Group("system.slice/cron.service", 20);
    apps.OnSample(30'000, At(23, 59, 55), 60'000);
    machine += 30'000ull * 10'000;
    // A minute without samples: nothing is counted for it.
    Machine(130, 1050);
    apps.OnSample(30'000, At(0, 0, 55, 19), 120'000);
    ASSERT_EQ(0u, kivo::apps::ReadDayFile(2026, 12, 18, &day));
    EXPECT_EQ(machine, Sum(day));
    EXPECT_EQ(400'000'000u, Energy(day, "cron"));
    EXPECT_EQ(0u, apps.DayEnergyUj());
    Machine(140, 1050);
    apps.OnSample(30'000, At(0, 1, 5, 19), 130'000);
    apps.Stop();
    ASSERT_EQ(0u, kivo::apps::ReadDayFile(2026, 12, 19, &day));
    EXPECT_EQ(300'000'000u, Sum(day));
}

// Without cgroup v2 the processes are the groups (by command name): a process that ends mid-run and
// one whose stat cannot be read lose nothing from the total.
TEST_F(FakeMachine, ProcessRunAddsUpExactly) {
    Machine(100, 1000);
    Process(10, "my editor", 5);
    Process(11, "my editor", 1);
    Process(12, "short (lived)", 2);
    Process(13, "odd", 1);
    CAppEnergy::Settings s;
    s.intervalMs = 10000;
    CAppEnergy apps(std::make_unique<CAppCpuReader>(nullptr), s);
    apps.Start(At(9, 0), 0);
    uint64_t machine = 0;
    // 1: 10 W is the lowest draw; 2: 30 W, 20 J idle then, the rest by CPU time.
    Machine(110, 1000);
    Process(10, "my editor", 8);
    Process(11, "my editor", 2);
    Process(12, "short (lived)", 4);
    apps.OnSample(10'000, At(9, 0, 10), 10'000);
    machine += 10'000ull * 10'000;
    Machine(120, 1000);
    Process(10, "my editor", 13);
    std::filesystem::remove_all(root / "proc/12");   // ended
    std::filesystem::remove(root / "proc/13/stat");
    std::filesystem::create_directories(root / "proc/13/stat");   // cannot be read
    Process(14, "new one", 1, 5000);
    apps.OnSample(30'000, At(9, 0, 20), 20'000);
    machine += 30'000ull * 10'000;
    const auto rows = apps.DayRows();
    EXPECT_EQ(machine, Sum(rows));
    EXPECT_EQ(200'000'000u, Energy(rows, "idle"));
    // Interval 2: 200 J active over 10 s busy: editor 5 s, new one 1 s.
    EXPECT_EQ(100'000'000u, Energy(rows, "my editor"));
    EXPECT_EQ(20'000'000u, Energy(rows, "new one"));
    EXPECT_EQ(0u, Energy(rows, "short (lived)"));
    EXPECT_EQ(80'000'000u, Energy(rows, "unattributed"));
}

// The attribution is on by default and follows the registry switch.
TEST_F(FakeMachine, RegistrySwitch) {
    Cgroups();
    Machine(1, 1);
    EXPECT_NE(nullptr, CAppEnergy::Create(kivo::platform::PowerSource::kEstimate, 1000));
    kivo::testing::SetRegDword(u"Software\\QEV\\KIVOViewer\\DevInfo", u"AppAttribution", 0);
    EXPECT_EQ(nullptr, CAppEnergy::Create(kivo::platform::PowerSource::kEstimate, 1000));
}

}  // namespace
