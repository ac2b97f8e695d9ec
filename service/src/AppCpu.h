// CPU time per application between two samples, from the cgroup v2 tree (one group per system service,
// desktop application, user service or login session, as systemd places them) or, without cgroup v2,
// from the processes (grouped by command name).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/platform/cpuusage.h"

namespace kivo::service {

// An application's CPU time in one interval.
struct AppCpu {
    std::string name;
    uint64_t cpuUs = 0;
};

// What a group of the tree is to the attribution.
enum class GroupRole {
    kDescend,       // a slice or another folder whose child groups are the applications
    kApplication,   // an application: its CPU time (with its descendants') counts under its name
};

// The role of a group by its path ("user.slice/user-1000.slice/session-2.scope") and, for an
// application, its name:
//   system.slice/NAME.service                      -> NAME (system service; also in nested slices)
//   .../user@UID.service                           -> descended (the user's service manager)
//   .../user@UID.service/init.scope                -> "user manager (uid UID)"
//   .../app.slice/app[-LAUNCHER]-APPID-RANDOM.scope -> APPID (a desktop application, as systemd
//   .../app.slice/app[-LAUNCHER]-APPID@RANDOM.service  names what the desktop starts)
//   user.slice/user-UID.slice/session-N.scope      -> "session N (uid UID)" (a login's other processes)
//   any other NAME.service or NAME.scope           -> NAME
//   NAME.slice, and any other folder               -> descended
// Unit names are unescaped ("\x20" is a blank, UTF-8 bytes come back as they were).
GroupRole ClassifyGroup(std::string_view path, std::string* appName);

// systemd's unit-name escaping undone: "\xNN" becomes the byte NN.
std::string UnescapeUnitName(std::string_view name);

class CAppCpuReader {
public:
    // Reads the tree when there is one, else the processes.
    explicit CAppCpuReader(std::unique_ptr<kivo::platform::CgroupTree> tree);

    bool UsesCgroups() const { return m_pTree != nullptr; }

    // The CPU time of each application and of the whole machine (busy time) since the previous call,
    // summed by name. The first call only takes the starting point and returns false (also when the
    // machine's CPU time cannot be read; the next call then starts again).
    //  - A group that appears between two calls counts all its time (it started in the interval).
    //  - A group that ends in the interval keeps what it used: its parent group's time less its other
    //    children's (split between the ended siblings by their previous use). A group that was a child
    //    of the root group, or whose siblings could not all be read, leaves its last part unattributed.
    //  - A group whose cpu.stat cannot be read counts nothing until it can be read twice in a row.
    //  - A process that ends in the interval leaves its last part unattributed.
    bool Sample(std::vector<AppCpu>* apps, uint64_t* busyUs);

    // Groups (or processes) seen at the last call.
    size_t TrackedCount() const { return m_Prev.size(); }

private:
    struct Node {
        std::string parent;
        std::string app;   // empty: not an application
        bool readable = false;
        uint64_t usage = 0;
        uint64_t delta = 0;   // the previous interval's
    };
    void Walk(const std::string& path, int depth, std::map<std::string, Node>* nodes);
    bool KeepUnchanged(const std::string& path, Node* node, std::map<std::string, Node>* nodes);
    void SampleGroups(std::map<std::string, uint64_t>* byApp);
    void SampleProcesses(std::map<std::string, uint64_t>* byApp);

    std::unique_ptr<kivo::platform::CgroupTree> m_pTree;
    std::map<std::string, Node> m_Prev;   // by group path, or by "pid:start" for processes
    bool m_bHaveBase = false;
    kivo::platform::MachineCpuTime m_Machine;
    std::vector<std::string> m_Names;   // scratch for listings
};

}  // namespace kivo::service
