// Registry change notification across processes.
//
// Every write transaction adds rows to its database's `changes` table (sequence number, folded key
// path, kind) and, by committing, modifies the database file. One watcher thread per process blocks
// in poll() on an inotify descriptor that watches the database files of every hive with an armed
// notification (no timer, no CPU while nothing changes). When a file changes it reads the new rows
// and sets the event of every armed notification whose key matches (the key itself, or anything
// below it for a subtree watch), then forgets that notification (one shot, as on Windows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivo/platform/types.h"
#include "registry_store.h"

namespace kivo::platform::reg {

// Does a recorded change (path, kind) concern a notification armed on `watched`?
bool ChangeMatches(const std::string& watched, bool subtree, DWORD filter, const std::string& changed, int kind);

class Watcher {
public:
    static Watcher& Get();

    // Arms a one-shot notification for handle `handle` on the key `fpath` of the hive stored in `dbs`
    // (each db must be open). Changes committed after this call returns are reported.
    LONG Arm(uintptr_t handle, const std::vector<Db*>& dbs, const std::string& fpath, bool subtree, DWORD filter,
             HANDLE event);
    // Ends every notification armed through `handle`; their events are set (closing a key completes
    // its pending notification, so a thread waiting on it wakes up).
    void Cancel(uintptr_t handle);

    // Kernel thread id of the watcher thread (0 before the first Arm). For tests and diagnostics.
    int ThreadId() const;

private:
    struct Impl;
    Watcher();
    Impl* impl_;
};

}  // namespace kivo::platform::reg
