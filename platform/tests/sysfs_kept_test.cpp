// Attribute files kept open between reads: every read shows the file now under the name, whatever the
// fake trees of tests do to it, and a folder that stays still is read from its held files without a lookup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "kivo/testing/testing.h"
#include "sysfs.h"

using namespace kivo::platform;
using kivo::testing::TempRoot;
using kivo::testing::WriteFile;

namespace {

std::string Read(const std::string& path) {
    std::string text;
    return sysfs::ReadText(path, &text) ? text : "<absent>";
}

// Sets a folder's modification time an hour back, as the kernel's folders are: trusted to show a change.
void MakeStill(const std::string& dir) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.c_str(), times, 0)) << dir;
}

void Still(const std::string& dir, const timespec& mtime) {
    timespec times[2] = {mtime, mtime};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.c_str(), times, 0)) << dir;
}

timespec MtimeOf(const std::string& dir) {
    struct stat st{};
    EXPECT_EQ(0, ::stat(dir.c_str(), &st));
    return st.st_mtim;
}

}  // namespace

TEST(SysfsKept, EveryReadShowsTheFileNowUnderItsName) {
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> change;
        const char* energy;   // energy_uj afterwards
        const char* added;    // a file absent at the first read, afterwards
        bool still;           // the folder was still (an hour old) before the change
    };
    const Case cases[] = {
        {"rewritten in place", [](const std::string& d) { WriteFile(d + "/energy_uj", "222\n"); }, "222", "<absent>", false},
        {"replaced by a rename",
         [](const std::string& d) {
             WriteFile(d + "/new", "333\n");
             ASSERT_EQ(0, std::rename((d + "/new").c_str(), (d + "/energy_uj").c_str()));
         },
         "333", "<absent>", false},
        {"replaced by a rename in a still folder",
         [](const std::string& d) {
             WriteFile(d + "/new", "333\n");
             ASSERT_EQ(0, std::rename((d + "/new").c_str(), (d + "/energy_uj").c_str()));
         },
         "333", "<absent>", true},
        {"removed", [](const std::string& d) { std::filesystem::remove(d + "/energy_uj"); }, "<absent>", "<absent>", true},
        {"a file added", [](const std::string& d) { WriteFile(d + "/added", "1\n"); }, "111", "1", true},
        {"the folder made anew",
         [](const std::string& d) {
             std::filesystem::remove_all(d);
             WriteFile(d + "/energy_uj", "444\n");
             WriteFile(d + "/added", "2\n");
         },
         "444", "2", true},
        {"the folder removed", [](const std::string& d) { std::filesystem::remove_all(d); }, "<absent>", "<absent>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        const std::string dir = root / "sys/class/powercap/intel-rapl:0";
        WriteFile(dir + "/energy_uj", "111\n");
        if (c.still) MakeStill(dir);
        ASSERT_EQ("111", Read(dir + "/energy_uj"));
        ASSERT_EQ("<absent>", Read(dir + "/added"));
        c.change(dir);
        EXPECT_EQ(c.energy, Read(dir + "/energy_uj"));
        EXPECT_EQ(c.added, Read(dir + "/added"));
        std::vector<std::string> names;
        const bool listed = sysfs::ListDir(dir, &names);
        EXPECT_EQ(std::string(c.energy) != "<absent>", listed && !names.empty());
    }
    sysfs::DropKept();
}

TEST(SysfsKept, AStillFolderIsReadFromItsHeldFilesUntilALookAgain) {
    TempRoot root;
    const std::string dir = root / "sys/class/power_supply/BAT0";
    WriteFile(dir + "/uevent", "POWER_SUPPLY_ENERGY_NOW=5\n");
    MakeStill(dir);
    const timespec still = MtimeOf(dir);
    ASSERT_EQ("POWER_SUPPLY_ENERGY_NOW=5", Read(dir + "/uevent"));
    ASSERT_EQ("<absent>", Read(dir + "/power_now"));

    // A value the kernel makes afresh at each read: the held file shows it.
    WriteFile(dir + "/uevent", "POWER_SUPPLY_ENERGY_NOW=4\n");
    EXPECT_EQ("POWER_SUPPLY_ENERGY_NOW=4", Read(dir + "/uevent"));

    // Behind the folder's back (its time put back, as the kernel's folders keep theirs): the file read is
    // the one held, and the absent one is not looked for.
    ASSERT_EQ(0, ::unlink((dir + "/uevent").c_str()));
    WriteFile(dir + "/power_now", "7\n");
    Still(dir, still);
    EXPECT_EQ("POWER_SUPPLY_ENERGY_NOW=4", Read(dir + "/uevent"));
    EXPECT_EQ("<absent>", Read(dir + "/power_now"));

    // A device change makes the next read look again.
    sysfs::Rescan();
    EXPECT_EQ("<absent>", Read(dir + "/uevent"));
    EXPECT_EQ("7", Read(dir + "/power_now"));
    sysfs::DropKept();
}

TEST(SysfsKept, KeepsABoundedNumberOfFolders) {
    TempRoot root;
    sysfs::DropKept();
    for (int i = 0; i < 60; ++i) {
        const std::string dir = root / ("sys/class/hwmon/hwmon" + std::to_string(i));
        WriteFile(dir + "/name", "n" + std::to_string(i) + "\n");
        ASSERT_EQ("n" + std::to_string(i), Read(dir + "/name"));
    }
    EXPECT_GT(sysfs::KeptFolders(), 0u);
    EXPECT_LE(sysfs::KeptFolders(), 24u);
    // A folder let go is opened again when read.
    EXPECT_EQ("n0", Read(root / "sys/class/hwmon/hwmon0/name"));
    sysfs::DropKept();
    EXPECT_EQ(0u, sysfs::KeptFolders());
}
