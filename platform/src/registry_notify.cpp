/*
 * Runs one watcher thread per process that sets the events of one-shot registry change
 * notifications when another commit, in this process or any other, touches a watched database
 * file. Arm adds an inotify watch for each database, records each database's current change
 * sequence number as that notification's start, queues the notification and pokes the thread
 * through an eventfd. Run blocks in poll() on both descriptors, collects the databases whose files
 * changed, and calls Deliver for each. Deliver reads that database's newer `changes` rows, matches
 * them against every armed notification, then removes the ones that fire and sets their events.
 * All watcher state is guarded by `mu`, which is released before any Db mutex is taken.
 */
#include "registry_notify.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kivo/platform/root.h"
#include "kivo/platform/sync.h"

namespace kivo::platform::reg {

// Example: watched "A\\B", subtree false, changed "A" with kind kChangeTree plus a filter bit: the
// last test finds "A\\B" below "A" and reports it. A watched root ("") with subtree matches every
// non-empty changed path.
bool ChangeMatches(const std::string& watched, bool subtree, DWORD filter, const std::string& changed, int kind) {
    // kChangeTree lies outside kChangeAll, so a tree change matches only when it also carries a
    // kind bit that the filter asks for.
    if ((DWORD(kind) & filter & DWORD(kChangeAll)) == 0) return false;
    if (changed == watched) return true;
    if (subtree && PathBelow(changed, watched)) return true;
    // A deleted tree takes every key below it with it.
    if ((kind & kChangeTree) && PathBelow(watched, changed)) return true;
    return false;
}

struct Watcher::Impl {
    struct Armed {
        uint64_t id;
        uintptr_t handle;
        std::vector<std::pair<Db*, int64_t>> starts;   // last sequence number seen, per database
        std::string fpath;
        bool subtree;
        DWORD filter;
        HANDLE event;
    };
    struct Row {
        int64_t seq;
        std::string fpath;
        int kind;
    };

    std::mutex mu;   // guards everything below; never held while taking a Db's mutex
    bool started = false;
    int inotifyFd = -1;
    int wakeFd = -1;
    // Atomic because ThreadId reads it from other threads without `mu`.
    std::atomic<int> tid{0};
    uint64_t nextId = 1;
    std::vector<Armed> armed;
    // Kept in step with wdOf: each watched Db has exactly one inotify descriptor, entered and
    // removed from both maps together.
    std::unordered_map<int, Db*> byWd;
    std::unordered_map<Db*, int> wdOf;

    // Caller holds `mu`. `started` is set only once both descriptors exist; if eventfd fails, the
    // inotify descriptor is closed so a later Arm tries again. The detached thread uses `this`,
    // which lives on because Get never destroys the Watcher.
    LONG StartLocked() {
        if (started) return ERROR_SUCCESS;
        inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotifyFd < 0) return LONG(Win32FromErrno(errno));
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            LONG err = LONG(Win32FromErrno(errno));
            close(inotifyFd);
            inotifyFd = -1;
            return err;
        }
        std::thread([this] { Run(); }).detach();
        started = true;
        return ERROR_SUCCESS;
    }

    void Poke() {
        uint64_t one = 1;
        ssize_t n = write(wakeFd, &one, sizeof one);
        (void)n;
    }

    void Run() {
        pthread_setname_np(pthread_self(), "kivo-regwatch");
        tid = int(syscall(SYS_gettid));
        alignas(struct inotify_event) char buf[4096];
        for (;;) {
            struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int n = poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Any poll error other than EINTR ends the thread.
                return;
            }
            std::unordered_set<Db*> dirty;
            bool all = false;
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                // Both descriptors are non-blocking, so these loops drain until read fails. A wake
                // from Arm has no database attached, so every watched database is checked.
                while (read(wakeFd, &v, sizeof v) > 0) {
                }
                all = true;
            }
            if (fds[0].revents & POLLIN) {
                std::vector<int> wds;
                for (;;) {
                    ssize_t len = read(inotifyFd, buf, sizeof buf);
                    if (len <= 0) break;
                    for (char* p = buf; p < buf + len;) {
                        auto* ev = reinterpret_cast<struct inotify_event*>(p);
                        // The kernel dropped events, so no single file can be trusted to be the
                        // only one changed; every database is rechecked.
                        if (ev->mask & IN_Q_OVERFLOW) all = true;
                        if (ev->mask & IN_IGNORED) {
                            // The file is gone; a later Arm watches its successor.
                            std::lock_guard<std::mutex> g(mu);
                            auto it = byWd.find(ev->wd);
                            if (it != byWd.end()) {
                                wdOf.erase(it->second);
                                byWd.erase(it);
                            }
                        }
                        // An IN_IGNORED wd is collected too, but its map entry is already gone, so
                        // it marks nothing dirty.
                        wds.push_back(ev->wd);
                        p += sizeof(struct inotify_event) + ev->len;
                    }
                }
                std::lock_guard<std::mutex> g(mu);
                for (int wd : wds) {
                    auto it = byWd.find(wd);
                    if (it != byWd.end()) dirty.insert(it->second);
                }
            }
            if (all) {
                std::lock_guard<std::mutex> g(mu);
                for (auto& [db, wd] : wdOf) dirty.insert(db);
            }
            // Called without `mu` held, because Deliver takes each Db's mutex.
            for (Db* db : dirty) Deliver(db);
        }
    }

    // Reads the rows `db` gained since the oldest armed notification's start and sets the events of
    // the notifications they concern.
    void Deliver(Db* db) {
        // Reads once from the oldest start any notification has on this database. Example: starts
        // 10 and 7 give from = 7, and rows 8 onward are read.
        int64_t from = INT64_MAX;
        {
            std::lock_guard<std::mutex> g(mu);
            for (auto& a : armed)
                for (auto& [d, s] : a.starts)
                    if (d == db && s < from) from = s;
        }
        if (from == INT64_MAX) return;

        std::vector<Row> rows;
        int64_t tableMin = 0;
        {
            std::lock_guard<std::recursive_mutex> g(db->mu);
            if (!db->IsOpen()) return;
            {
                Stmt s(db->Prepare("SELECT coalesce(min(seq), 0) FROM changes"));
                if (!s || s.Step() != SQLITE_ROW) return;
                tableMin = s.Int(0);
            }
            Stmt s(db->Prepare("SELECT seq, fpath, kind FROM changes WHERE seq > ? ORDER BY seq"));
            if (!s) return;
            s.Bind(1, from);
            int rc;
            while ((rc = s.Step()) == SQLITE_ROW) rows.push_back({s.Int(0), s.Text(1), int(s.Int(2))});
            if (rc != SQLITE_DONE) return;   // busy for too long: the next change wakes us again
        }
        if (rows.empty()) return;
        // Example: start 5, last 20. If pruning left tableMin 9, rows 6 to 8 are gone and 9 > 6
        // fires the notification. If tableMin is 6, nothing was lost, and the rows themselves are
        // matched.
        int64_t last = rows.back().seq;

        std::vector<HANDLE> fire;
        {
            std::lock_guard<std::mutex> g(mu);
            for (size_t i = 0; i < armed.size();) {
                Armed& a = armed[i];
                bool hit = false;
                bool concerned = false;
                for (auto& [d, start] : a.starts) {
                    if (d != db) continue;
                    concerned = true;
                    // Rows between our start and the oldest kept row were pruned: report a change.
                    if (last > start && tableMin > start + 1) hit = true;
                    for (const Row& r : rows) {
                        if (hit) break;
                        if (r.seq > start && ChangeMatches(a.fpath, a.subtree, a.filter, r.fpath, r.kind)) hit = true;
                    }
                    // A notification with no match moves its start up to `last`, so these rows are
                    // not read or matched for it again.
                    if (!hit && last > start) start = last;
                }
                // A notification armed on other databases is left untouched. Erasing without
                // advancing `i` keeps the next entry in place.
                if (concerned && hit) {
                    fire.push_back(a.event);
                    armed.erase(armed.begin() + ptrdiff_t(i));
                } else {
                    ++i;
                }
            }
        }
        // Events are set after `mu` is released.
        for (HANDLE h : fire) SetEvent(h);
    }
};

Watcher::Watcher() : impl_(new Impl) {}

Watcher& Watcher::Get() {
    // Never destroyed: the watcher thread may outlive static destruction.
    static Watcher* w = new Watcher;
    return *w;
}

int Watcher::ThreadId() const { return impl_->tid.load(); }

LONG Watcher::Arm(uintptr_t handle, const std::vector<Db*>& dbs, const std::string& fpath, bool subtree,
                  DWORD filter, HANDLE event) {
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> g(m.mu);
        LONG err = m.StartLocked();
        if (err != ERROR_SUCCESS) return err;
        // The watch must exist before the start sequence is read, so nothing committed after
        // that read can go unseen.
        for (Db* db : dbs) {
            // A database is watched at most once, and its watch stays after its notifications
            // fire.
            if (m.wdOf.count(db)) continue;
            int wd = inotify_add_watch(m.inotifyFd, db->File().c_str(), IN_MODIFY);
            // Watches already added for earlier databases in `dbs` stay registered.
            if (wd < 0) return LONG(Win32FromErrno(errno));
            m.wdOf[db] = wd;
            m.byWd[wd] = db;
        }
    }
    // The id is 0 until it is assigned under `mu`.
    Impl::Armed a{0, handle, {}, fpath, subtree, filter, event};
    for (Db* db : dbs) {
        // Only the Db mutex is held here, keeping the rule that `mu` is never held while taking
        // it.
        std::lock_guard<std::recursive_mutex> g(db->mu);
        int64_t seq = 0;
        LONG err = db->CurrentSeq(&seq);
        // On this error nothing is armed.
        if (err != ERROR_SUCCESS) return err;
        a.starts.emplace_back(db, seq);
    }
    {
        std::lock_guard<std::mutex> g(m.mu);
        a.id = m.nextId++;
        m.armed.push_back(std::move(a));
    }
    // A change committed between reading the start and arming may already have been delivered
    // (to nobody); let the watcher look once more.
    m.Poke();
    return ERROR_SUCCESS;
}

// Removes every notification armed through `handle` and sets their events outside `mu`; a handle
// with none does nothing.
void Watcher::Cancel(uintptr_t handle) {
    Impl& m = *impl_;
    std::vector<HANDLE> fire;
    {
        std::lock_guard<std::mutex> g(m.mu);
        for (size_t i = 0; i < m.armed.size();) {
            if (m.armed[i].handle == handle) {
                fire.push_back(m.armed[i].event);
                m.armed.erase(m.armed.begin() + ptrdiff_t(i));
            } else {
                ++i;
            }
        }
    }
    for (HANDLE h : fire) SetEvent(h);
}

}  // namespace kivo::platform::reg
