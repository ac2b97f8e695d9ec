// CPU time: the machine's, per control group and per process, for sharing the machine's power among the
// programs that use it.
//
// Read below the machine root, as the CPU-time estimate of device.h reads R/proc/stat: R/proc and the
// cgroup v2 hierarchy at R/sys/fs/cgroup (or R/sys/fs/cgroup/unified where v1 and v2 are mounted side by
// side). Where the root has no such folder the machine's own (/proc, /sys/fs/cgroup) is read, so a
// sandbox root without a fake tree still sees the machine's programs; a test root carries its own tree.
//
// All times are microseconds of CPU time. Nothing here keeps state between calls, blocks on anything but
// the read of a kernel file, or allocates beyond its results; any thread may call any function.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// The machine's CPU time since boot, summed over all CPUs (the "cpu" line of /proc/stat).
struct MachineCpuTime {
    uint64_t totalUs = 0;   // user nice system idle iowait irq softirq steal
    uint64_t busyUs = 0;    // the total less idle and iowait
};

// 0; 2 when there is no /proc/stat; 13 when its first line is not a "cpu" line of at least four counters.
uint32_t ReadMachineCpuTime(MachineCpuTime* out);

// The cgroup v2 hierarchy. Groups are named by their path below the hierarchy's root, '/'-separated,
// without a leading separator ("" is the root group, "system.slice/cron.service" a service).
class CgroupTree {
public:
    // The hierarchy in effect for the machine root, or null when there is none (no cgroup v2 mount: its
    // root shows "cgroup.controllers").
    static std::unique_ptr<CgroupTree> Open();
    // A hierarchy at a native folder (tests, benchmarks); null when the folder has no "cgroup.controllers".
    static std::unique_ptr<CgroupTree> OpenAt(const std::string& folder);

    // The native folder of the root group.
    const std::string& Folder() const { return folder_; }

    // The names of a group's child groups, in no particular order. 0; 2 when the group is gone (it may end
    // at any time); 5 or another code when it cannot be listed.
    uint32_t ListChildren(std::string_view group, std::vector<std::string>* names) const;

    // A group's "usage_usec" from its "cpu.stat" (its own processes and all its descendants', also those
    // that ended). 0; 2 when the group is gone; 13 when the file has no such line; another code when the
    // file cannot be read (5 access denied, 21 not a file).
    uint32_t ReadUsage(std::string_view group, uint64_t* usageUs) const;

    // Creates a group (and its missing parents) and moves a process into it; only for tests on a machine
    // that lets them make groups. 0 or the error of the mkdir or of the write to "cgroup.procs".
    uint32_t MakeGroupWithProcess(std::string_view group, int pid) const;
    // Removes an empty group (its processes ended or moved). 0 or the rmdir's error.
    uint32_t RemoveGroup(std::string_view group) const;

private:
    explicit CgroupTree(std::string folder) : folder_(std::move(folder)) {}
    std::string folder_;
};

// One process's CPU time (user and system, its own threads, not its waited-for children).
struct ProcessCpuTime {
    int pid = 0;
    uint64_t startTicks = 0;   // when it started (clock ticks since boot): tells a new process from an old pid
    std::string name;          // the command name, as the kernel keeps it (at most 15 bytes; may hold spaces)
    uint64_t cpuUs = 0;
};

// Every process of R/proc. A process that ends while the folder is read is left out (it is no error).
// 0; 2 when there is no proc folder.
uint32_t ListProcessCpuTime(std::vector<ProcessCpuTime>* out);

// Parses the content of a /proc/PID/stat file (the command name stands in parentheses and may itself
// hold parentheses and blanks). False when it is not such a line.
bool ParseProcessStat(std::string_view text, ProcessCpuTime* out);

}  // namespace kivo::platform
