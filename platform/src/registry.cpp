// Registry API over the SQLite store (registry_store.h) and the change watcher (registry_notify.h).
//
// HKLM has two files: hklm.db, writable by the registry folder's owner only, and hklm-users.db,
// writable by everyone, which holds the keys the installer opened to users (RegOpenKeyToUsers).
// hklm.db marks such a key with `mounted`; its values and sub-keys live in hklm-users.db under the
// same path. Whether a key is opened to users is read from hklm.db only, so nothing a user writes can
// move a protected key into the writable file.
#include "kivo/platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "kivo/platform/clock.h"
#include "kivo/platform/root.h"
#include "kivo/platform/text.h"
#include "registry_notify.h"
#include "registry_store.h"

namespace kivo::platform::reg {
namespace {

// Values of the two predefined handles. GetKey maps them to hive roots without a table lookup, and
// NewHandle never hands out a value in their range.
constexpr uintptr_t kHkcu = 0x80000001u;
constexpr uintptr_t kHklm = 0x80000002u;
constexpr REGSAM kDelete = 0x00010000u;
constexpr REGSAM kWriteDac = 0x00040000u;
constexpr REGSAM kWriteOwner = 0x00080000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericRead = 0x80000000u;
// Rights that mean an intent to write. OpenOrCreate refuses a handle asking for any of them on a
// read-only file.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kDelete | kWriteDac | kWriteOwner;
// Accepted in a notification filter but stripped before the filter is checked and armed.
constexpr DWORD kNotifyThreadAgnostic = 0x10000000u;
// Limits in UTF-16 units. SplitSub enforces the key name limit per path component, and
// RegSetValueExW enforces the value name limit.
constexpr size_t kMaxKeyNameLen = 255;
constexpr size_t kMaxValueNameLen = 16383;

struct Hive;

// What a handle refers to.
struct KeyObj {
    // Every handle of a hive shares one Hive object, which is never freed.
    Hive* hive = nullptr;
    // For a key opened to users, or one below it, this is hklm-users.db rather than the hive's
    // main file.
    Db* db = nullptr;          // the file holding the key's values and sub-keys
    // The row id in db. It can stop existing when another handle deletes the key, which the value
    // and enumeration calls report as ERROR_KEY_DELETED.
    int64_t id = kRootKeyId;   // key id in db
    // Lookups and notifications match on this folded path; path keeps the stored case for
    // RegGetKeyPath.
    std::string fpath;         // folded full path
    std::string path;          // full path, stored case
    // True only for the listed key itself, not for keys below it. The delete calls use it to
    // remove both the listing in hklm.db and the content in the users' file.
    bool mountPoint = false;   // HKLM key opened to users (listed in hklm.db, content in hklm-users.db)
    // Left at KEY_ALL_ACCESS for the hive roots, so the predefined handles allow every operation;
    // opened handles get the normalized request.
    REGSAM access = KEY_ALL_ACCESS;
};

struct Hive {
    // Shared by the machine hive and the per-user hive that GetHive creates for the same folder.
    std::string regDir;
    bool machine = true;
    std::string userDir;         // HKCU: users/UID
    std::unique_ptr<Db> main;
    // Null for the per-user hive. Code that goes through both files skips it then.
    std::unique_ptr<Db> users;   // HKLM only
    std::mutex prepMu;
    bool prepared = false;
    std::shared_ptr<KeyObj> root;

    // Creates the folders this hive needs (as far as this process may). 0 when they are usable.
    LONG Prepare() {
        // prepared is set only on success, so a failed Prepare is retried on the next open.
        std::lock_guard<std::mutex> g(prepMu);
        if (prepared) return ERROR_SUCCESS;
        struct stat st;
        if (::stat(regDir.c_str(), &st) != 0) {
            // Created with MakeDirs and then chmod to 0755, because the process umask can narrow
            // the mode MakeDirs applies.
            LONG err = LONG(MakeDirs(regDir, 0755));
            if (err != ERROR_SUCCESS) return err;
            ::chmod(regDir.c_str(), 0755);
            if (::stat(regDir.c_str(), &st) != 0) return LONG(Win32FromErrno(errno));
        }
        // The folder of the per-user folders: made by the registry's owner, sticky like /tmp.
        std::string usersDir = regDir + "/users";
        // Only a process whose effective user owns the registry folder makes "users". mkdir
        // succeeds only the first time, so the sticky, world-writable mode is set only when the
        // folder is created.
        if (st.st_uid == ::geteuid() && ::mkdir(usersDir.c_str(), 0755) == 0) ::chmod(usersDir.c_str(), 01777);
        if (!machine) {
            // EEXIST is accepted here; whether the existing entry may be used is decided by the
            // lstat test that follows.
            if (::mkdir(userDir.c_str(), 0700) != 0 && errno != EEXIST) return LONG(Win32FromErrno(errno));
            // Someone else may have made a folder of that name first: never use it.
            struct stat us;
            // lstat rather than stat, so a symbolic link planted under that name fails the S_ISDIR
            // test instead of being followed.
            if (::lstat(userDir.c_str(), &us) != 0) return LONG(Win32FromErrno(errno));
            // The per-user folder must be a real folder, owned by this effective user, and not
            // writable by group or others.
            if (!S_ISDIR(us.st_mode) || us.st_uid != ::geteuid() || (us.st_mode & 022) != 0)
                return ERROR_ACCESS_DENIED;
        }
        prepared = true;
        return ERROR_SUCCESS;
    }

    // Opens `db` (the caller holds db.mu). *missing: the file does not exist and could not be made.
    LONG OpenDb(Db& db, bool* missing) {
        *missing = false;
        // An open file needs no Prepare, so later calls cost only this test.
        if (db.IsOpen()) return ERROR_SUCCESS;
        // When the folders cannot be made, *missing is set, which callers report as not found on
        // reads and as access denied on writes.
        LONG err = Prepare();
        if (err != ERROR_SUCCESS) {
            *missing = true;
            return err;
        }
        err = db.Open(missing);
        // Only a writable hklm.db opens the users' file here, under users->mu while the caller
        // holds main's lock, which is the same main-then-users order used everywhere else. Its
        // result is ignored.
        if (err == ERROR_SUCCESS && machine && &db == main.get() && !db.ReadOnly()) {
            // The owner makes the users' file together with the machine file, so it is the owner's.
            std::lock_guard<std::recursive_mutex> g(users->mu);
            bool m2;
            OpenDb(*users, &m2);
        }
        return err;
    }
};

// Process-wide tables. Never destroyed: handles, the watcher thread and late callers during exit may
// still use them.
struct Globals {
    // Guards hives only.
    std::mutex hivesMu;
    std::unordered_map<std::string, Hive*> hives;
    // Shared for lookups, exclusive for adding and erasing handles.
    std::shared_mutex handlesMu;
    std::unordered_map<uintptr_t, std::shared_ptr<KeyObj>> handles;
    // Advances by 4 per handle, so handle values are multiples of 4 starting at 0x10000.
    uintptr_t nextHandle = 0x10000;
};
Globals& G() {
    static Globals* g = new Globals;
    return *g;
}

// A hive is cached per registry folder and, for HKCU, per effective uid (for example "dir|U1000").
// A process that changes either gets a separate hive; cached hives are never freed.
Hive* GetHive(bool machine) {
    std::string dir = RegistryDir();
    std::string key = machine ? dir + "|M" : dir + "|U" + std::to_string(::geteuid());
    std::lock_guard<std::mutex> g(G().hivesMu);
    auto it = G().hives.find(key);
    if (it != G().hives.end()) return it->second;
    auto* h = new Hive;
    h->regDir = dir;
    h->machine = machine;
    if (machine) {
        h->main = std::make_unique<Db>(dir + "/hklm.db", Db::Kind::Machine, 0644);
        h->users = std::make_unique<Db>(dir + "/hklm-users.db", Db::Kind::MachineUsers, 0666);
    } else {
        h->userDir = dir + "/users/" + std::to_string(::geteuid());
        h->main = std::make_unique<Db>(h->userDir + "/hkcu.db", Db::Kind::User, 0600);
    }
    // The root handle object refers to the main file at kRootKeyId with an empty path.
    h->root = std::make_shared<KeyObj>();
    h->root->hive = h;
    h->root->db = h->main.get();
    G().hives.emplace(key, h);
    return h;
}

// ---- handles ----


bool IsPredefined(HKEY key) {
    // Predefined handles are never stored in the handle table, so RegCloseKey treats closing them
    // as success.
    auto v = reinterpret_cast<uintptr_t>(key);
    return v == kHklm || v == kHkcu;
}

// Returns a shared_ptr, so the KeyObj stays alive for the caller even if another thread closes the
// handle meanwhile.
LONG GetKey(HKEY key, std::shared_ptr<KeyObj>* out) {
    auto v = reinterpret_cast<uintptr_t>(key);
    if (v == kHklm) {
        *out = GetHive(true)->root;
        return ERROR_SUCCESS;
    }
    if (v == kHkcu) {
        *out = GetHive(false)->root;
        return ERROR_SUCCESS;
    }
    std::shared_lock<std::shared_mutex> g(G().handlesMu);
    auto it = G().handles.find(v);
    if (it == G().handles.end()) return ERROR_INVALID_HANDLE;
    *out = it->second;
    return ERROR_SUCCESS;
}

HKEY NewHandle(KeyObj k) {
    auto obj = std::make_shared<KeyObj>(std::move(k));
    std::unique_lock<std::shared_mutex> g(G().handlesMu);
    uintptr_t v = G().nextHandle;
    G().nextHandle += 4;
    // Skips the window from 0x80000000 to 0x80001000, which holds kHkcu and kHklm, so a generated
    // handle can never equal a predefined one.
    if (G().nextHandle >= 0x80000000u && G().nextHandle < 0x80001000u) G().nextHandle = 0x80001000u;
    G().handles.emplace(v, std::move(obj));
    return reinterpret_cast<HKEY>(v);
}

// Maps each generic right to its key rights and then removes the generic bits. MAXIMUM_ALLOWED
// yields only KEY_READ on a read-only file, so it never trips the write-rights denial in
// OpenOrCreate; for example, GENERIC_READ|MAXIMUM_ALLOWED there gives KEY_READ.
REGSAM NormalizeAccess(REGSAM a, bool readOnly) {
    if (a & kGenericRead) a |= KEY_READ;
    if (a & kGenericExecute) a |= KEY_READ;
    if (a & kGenericWrite) a |= KEY_WRITE;
    if (a & kGenericAll) a |= KEY_ALL_ACCESS;
    if (a & kMaximumAllowed) a |= readOnly ? KEY_READ : KEY_ALL_ACCESS;
    return a & ~(kGenericRead | kGenericExecute | kGenericWrite | kGenericAll | kMaximumAllowed);
}

// ---- paths ----

std::vector<std::string> SplitStored(const std::string& path) {
    // A stored path has no empty components: "A\\B" gives {"A","B"}, and the empty root path gives
    // none.
    std::vector<std::string> out;
    if (path.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t pos = path.find('\\', start);
        out.push_back(path.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return out;
}

// Splits a sub-key argument; empty components (doubled or trailing backslashes) are skipped.
LONG SplitSub(LPCWSTR sub, std::vector<std::u16string>* parts) {
    // A null sub-key gives no parts, which means the base key itself. For example, "A\\\\B\\"
    // gives {"A","B"}.
    parts->clear();
    if (!sub) return ERROR_SUCCESS;
    std::u16string cur;
    for (const char16_t* p = sub;; ++p) {
        if (*p == u'\\' || *p == 0) {
            if (!cur.empty()) {
                // A component longer than 255 UTF-16 units fails the whole call, and parts is left
                // holding the components before it.
                if (cur.size() > kMaxKeyNameLen) return ERROR_INVALID_PARAMETER;
                parts->push_back(cur);
                cur.clear();
            }
            if (*p == 0) break;
        } else {
            cur += *p;
        }
    }
    return ERROR_SUCCESS;
}

struct FullPath {
    std::vector<std::string> cparts;   // stored-case components
    std::vector<std::string> fparts;   // folded components
    std::string fpath;
};

// Appends the new parts to the base key's stored-case and folded components, so a relative sub-key
// becomes a full path from the hive root.
FullPath BuildPath(const KeyObj& base, const std::vector<std::u16string>& parts) {
    FullPath fp;
    fp.cparts = SplitStored(base.path);
    fp.fparts = SplitStored(base.fpath);
    for (const auto& p : parts) {
        fp.cparts.push_back(ToUtf8(p));
        fp.fparts.push_back(FoldedUtf8(p));
    }
    // On HKLM, a path starting with SYSTEM\CurrentControlSet is redirected to ControlSet001 in
    // both forms, so both names reach the same rows. The folded form is compared in its upper-case
    // spelling.
    if (base.hive->machine && fp.fparts.size() >= 2 && fp.fparts[0] == "SYSTEM" &&
        fp.fparts[1] == "CURRENTCONTROLSET") {
        fp.fparts[1] = "CONTROLSET001";
        fp.cparts[1] = "ControlSet001";
    }
    fp.fpath = JoinPath(fp.fparts, fp.fparts.size());
    return fp;
}

// ---- batches ----

struct BatchState {
    // Per thread, between RegBeginBatch and RegEndBatch.
    bool active = false;
    // Files whose batch transaction this thread has started and whose mutex it keeps locked until
    // RegEndBatch; RegEndBatch ends them in this order.
    std::vector<Db*> joined;
};
thread_local BatchState t_batch;
// Held for the whole batch, so at most one thread in the process has a batch open at a time.
std::mutex g_batchMu;

LONG JoinOne(Hive& h, Db& db, bool required) {
    // A file already in the batch is not joined twice; its lock and transaction are already held.
    if (std::find(t_batch.joined.begin(), t_batch.joined.end(), &db) != t_batch.joined.end()) return ERROR_SUCCESS;
    // Locked here and deliberately left locked on success; RegEndBatch unlocks it.
    db.mu.lock();
    bool missing;
    LONG err = h.OpenDb(db, &missing);
    if (err == ERROR_SUCCESS && db.ReadOnly()) err = ERROR_ACCESS_DENIED;
    if (err == ERROR_SUCCESS) err = db.BatchJoin();
    if (err != ERROR_SUCCESS) {
        db.mu.unlock();
        // A failed optional join is reported as success with the lock released, so a user who
        // cannot write hklm.db can still batch writes to hklm-users.db. A required join reports a
        // missing file as access denied.
        return required ? (missing ? LONG(ERROR_ACCESS_DENIED) : err) : LONG(ERROR_SUCCESS);
    }
    t_batch.joined.push_back(&db);
    return ERROR_SUCCESS;
}

// Inside a batch, the first write to a file starts the batch's transaction on it and keeps its lock.
// Files of HKLM are always taken in the order hklm.db, hklm-users.db.
LONG JoinIfBatch(Hive& h, Db& db) {
    // Outside a batch this does nothing, and WriteTxn runs a transaction of its own.
    if (!t_batch.active) return ERROR_SUCCESS;
    // Before a write to the users' file joins the batch, hklm.db is joined first, so batches take
    // the two locks in the same order as RegOpenKeyToUsers and cannot deadlock against it.
    if (h.machine && &db == h.users.get()) {
        LONG err = JoinOne(h, *h.main, false);
        if (err != ERROR_SUCCESS) return err;
    }
    return JoinOne(h, db, true);
}

// Runs f inside a write transaction on db. f returns 0 to commit.
template <class F>
LONG WriteTxn(Hive& h, Db& db, F&& f) {
    // In a batch this first join takes db.mu for the rest of the batch. The lock_guard below
    // relocks it, which works because db.mu is recursive.
    LONG err = JoinIfBatch(h, db);
    if (err != ERROR_SUCCESS) return err;
    std::lock_guard<std::recursive_mutex> g(db.mu);
    bool missing;
    err = h.OpenDb(db, &missing);
    // A file that does not exist and could not be made is reported as access denied, since the
    // failure is one of writing.
    if (err != ERROR_SUCCESS) return missing ? LONG(ERROR_ACCESS_DENIED) : err;
    if (db.ReadOnly()) return ERROR_ACCESS_DENIED;
    err = db.Begin();
    if (err != ERROR_SUCCESS) return err;
    // f runs with db.mu held and inside Begin. Any non-zero result rolls back everything f wrote,
    // and the commit's own error is returned if committing fails.
    err = f();
    if (err == ERROR_SUCCESS)
        err = db.Commit();
    else
        db.Rollback();
    return err;
}

// ---- store operations (callers hold db.mu; writes inside a transaction) ----

LONG StepDone(Stmt& s) {
    int rc = s.Step();
    // SQLITE_ROW is accepted as well, so a statement that happens to return a row still counts as
    // done.
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? LONG(ERROR_SUCCESS) : FromSqlite(rc);
}

// Tells whether the key row id is still present; a statement error returns that error and leaves
// *exists untouched.
LONG KeyExists(Db& db, int64_t id, bool* exists) {
    Stmt s(db.Prepare("SELECT 1 FROM keys WHERE id = ?"));
    s.Bind(1, id);
    int rc = s.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FromSqlite(rc);
    *exists = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

// Sets the key's mtime, which RegEnumKeyExW and RegQueryInfoKeyW report as the last write time.
LONG Touch(Db& db, int64_t id) {
    Stmt s(db.Prepare("UPDATE keys SET mtime = ? WHERE id = ?"));
    s.Bind(1, NowFileTime());
    s.Bind(2, id);
    return StepDone(s);
}

LONG TouchPath(Db& db, const std::string& fpath) {
    Stmt s(db.Prepare("UPDATE keys SET mtime = ? WHERE fpath = ?"));
    s.Bind(1, NowFileTime());
    s.Bind(2, fpath);
    return StepDone(s);
}

// Lists the folded paths of every key in hklm.db that is opened to users.
LONG Mounts(Db& main, std::vector<std::string>* out) {
    out->clear();
    Stmt s(main.Prepare("SELECT fpath FROM keys WHERE mounted <> 0"));
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out->push_back(s.Text(0));
    return rc == SQLITE_DONE ? LONG(ERROR_SUCCESS) : FromSqlite(rc);
}

// The mount at or above fpath ("" when none). Caller holds main.mu with main open.
LONG MountOf(Db& main, const std::string& fpath, std::string* mount) {
    // Scans all mounts for one containing fpath. If several match, the last one returned wins.
    std::vector<std::string> mounts;
    LONG err = Mounts(main, &mounts);
    mount->clear();
    for (auto& m : mounts)
        if (PathWithin(fpath, m)) *mount = m;
    return err;
}

// Creates every missing level of a path (inside a transaction).
LONG CreatePath(Db& db, const std::vector<std::string>& cparts, const std::vector<std::string>& fparts,
                int64_t* id, std::string* path, bool* created) {
    // Walks from the root one level at a time, looking up each prefix of fparts and inserting only
    // the levels that are missing.
    int64_t parent = kRootKeyId;
    std::string parentPath, parentF;
    *created = false;
    for (size_t i = 0; i < fparts.size(); ++i) {
        std::string f = JoinPath(fparts, i + 1);
        {
            Stmt s(db.Prepare("SELECT id, path FROM keys WHERE fpath = ?"));
            s.Bind(1, f);
            int rc = s.Step();
            if (rc == SQLITE_ROW) {
                parent = s.Int(0);
                // An existing level keeps its stored case. Creating "SOFTWARE\\Foo" under a stored
                // "Software" gives the path "Software\\Foo".
                parentPath = s.Text(1);
                parentF = f;
                continue;
            }
            if (rc != SQLITE_DONE) return FromSqlite(rc);
        }
        // At the first level parentPath is empty, so no leading backslash is added.
        std::string p = parentPath.empty() ? cparts[i] : parentPath + "\\" + cparts[i];
        int64_t now = NowFileTime();
        {
            Stmt s(db.Prepare("INSERT INTO keys(parent, name, fname, path, fpath, mtime) VALUES(?, ?, ?, ?, ?, ?)"));
            s.Bind(1, parent);
            s.Bind(2, cparts[i]);
            s.Bind(3, fparts[i]);
            s.Bind(4, p);
            s.Bind(5, f);
            s.Bind(6, now);
            int rc = s.Step();
            if (rc != SQLITE_DONE) return FromSqlite(rc);
        }
        // The new row's id becomes the parent of the next level.
        int64_t newId = sqlite3_last_insert_rowid(db.handle());
        // Each new key reports a name change on its parent and refreshes the parent's mtime, so
        // watchers of the parent see the creation.
        LONG err = db.RecordChange(parentF, kChangeName);
        if (err == ERROR_SUCCESS) err = Touch(db, parent);
        if (err != ERROR_SUCCESS) return err;
        parent = newId;
        parentPath = p;
        parentF = f;
        *created = i + 1 == fparts.size();
    }
    *id = parent;
    *path = parentPath;
    return ERROR_SUCCESS;
}

// Deletes the key at fpath (when includeSelf) or only its values and sub-keys, with everything below.
// 2 when the key does not exist.
LONG DeleteSubtree(Db& db, const std::string& fpath, bool includeSelf) {
    int64_t selfId;
    {
        Stmt s(db.Prepare("SELECT id FROM keys WHERE fpath = ?"));
        s.Bind(1, fpath);
        int rc = s.Step();
        if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
        if (rc != SQLITE_ROW) return FromSqlite(rc);
        selfId = s.Int(0);
    }
    // Descendants are the paths strictly between "fpath\\" and "fpath]", because ']' is the byte
    // after '\\'. For fpath "A", "A\\B" falls inside, while "AB" and "A^" fall outside.
    std::string lo = fpath.empty() ? std::string() : fpath + "\\";
    // For the root, the range starts at the empty path and covers every non-empty stored path.
    std::string hi = fpath.empty() ? std::string("\xff") : fpath + "]";
    {
        Stmt s(db.Prepare("DELETE FROM vals WHERE key = ?1 OR key IN "
                          "(SELECT id FROM keys WHERE fpath > ?2 AND fpath < ?3)"));
        // The key's own values go in both modes; only the key row itself depends on includeSelf.
        s.Bind(1, selfId);
        s.Bind(2, lo);
        s.Bind(3, hi);
        LONG err = StepDone(s);
        if (err != ERROR_SUCCESS) return err;
    }
    {
        Stmt s(db.Prepare("DELETE FROM keys WHERE (fpath > ?1 AND fpath < ?2) OR (id = ?3 AND ?3 <> 1)"));
        s.Bind(1, lo);
        s.Bind(2, hi);
        // When includeSelf is false, -1 is bound, so the id test matches no row and the key row
        // stays.
        s.Bind(3, includeSelf ? selfId : int64_t(-1));
        LONG err = StepDone(s);
        if (err != ERROR_SUCCESS) return err;
    }
    // The deleted key is reported with the tree flag, so watchers of the key and of any key above
    // it with subtree watching are told.
    LONG err = db.RecordChange(fpath, kChangeAll | kChangeTree);
    if (err != ERROR_SUCCESS) return err;
    if (includeSelf) {
        // A removed key is a name change of its parent, found by path since its own row is gone.
        // An emptied key only gets a new mtime.
        err = db.RecordChange(ParentPath(fpath), kChangeName);
        if (err == ERROR_SUCCESS) err = TouchPath(db, ParentPath(fpath));
    } else {
        err = Touch(db, selfId);
    }
    return err;
}

// Removes the listing of a key opened to users from hklm.db (its content is in hklm-users.db).
LONG DeleteMountRow(Db& main, const std::string& fpath) {
    // Matches only the listing row (mounted set); an ordinary key at the same path is never
    // deleted here.
    Stmt s(main.Prepare("DELETE FROM keys WHERE fpath = ? AND mounted <> 0"));
    s.Bind(1, fpath);
    LONG err = StepDone(s);
    if (err != ERROR_SUCCESS) return err;
    // No listing row removed means the key was not opened to users, or another thread removed it
    // first.
    if (sqlite3_changes(main.handle()) == 0) return ERROR_FILE_NOT_FOUND;
    err = main.RecordChange(fpath, kChangeAll | kChangeTree);
    if (err == ERROR_SUCCESS) err = main.RecordChange(ParentPath(fpath), kChangeName);
    if (err == ERROR_SUCCESS) err = TouchPath(main, ParentPath(fpath));
    return err;
}

// Finds the key at fpath. 0, 2 when it does not exist, or another code.
LONG Resolve(Hive& h, const std::string& fpath, KeyObj* k) {
    // Looks in hklm.db (or hkcu.db) first. A row there that is not mounted is the key itself; a
    // mounted row, or on HKLM a path below a mount, sends the lookup to hklm-users.db.
    k->hive = &h;
    k->fpath = fpath;
    k->mountPoint = false;
    std::string mount, mainPath;
    {
        Db& m = *h.main;
        std::lock_guard<std::recursive_mutex> g(m.mu);
        bool missing;
        LONG err = h.OpenDb(m, &missing);
        // A hive file that does not exist and could not be made is an empty hive, so every key in
        // it is not found.
        if (err != ERROR_SUCCESS) return missing ? LONG(ERROR_FILE_NOT_FOUND) : err;
        if (fpath.empty()) {
            k->db = &m;
            k->id = kRootKeyId;
            k->path.clear();
            return ERROR_SUCCESS;
        }
        Stmt s(m.Prepare("SELECT id, mounted, path FROM keys WHERE fpath = ?"));
        s.Bind(1, fpath);
        int rc = s.Step();
        if (rc == SQLITE_ROW) {
            if (s.Int(1) == 0) {
                k->db = &m;
                k->id = s.Int(0);
                k->path = s.Text(2);
                return ERROR_SUCCESS;
            }
            mount = fpath;
            // The stored-case path from hklm.db, used below if the users' file must recreate the
            // key.
            mainPath = s.Text(2);
        } else if (rc != SQLITE_DONE) {
            return FromSqlite(rc);
        } else {
            // HKCU has no keys opened to users, so a path missing from hkcu.db does not exist.
            if (!h.machine) return ERROR_FILE_NOT_FOUND;
            err = MountOf(m, fpath, &mount);
            if (err != ERROR_SUCCESS) return err;
            if (mount.empty()) return ERROR_FILE_NOT_FOUND;
        }
    }
    Db& u = *h.users;
    {
        std::lock_guard<std::recursive_mutex> g(u.mu);
        bool missing;
        LONG err = h.OpenDb(u, &missing);
        if (err != ERROR_SUCCESS) return missing ? LONG(ERROR_FILE_NOT_FOUND) : err;
        Stmt s(u.Prepare("SELECT id, path FROM keys WHERE fpath = ?"));
        s.Bind(1, fpath);
        int rc = s.Step();
        if (rc == SQLITE_ROW) {
            k->db = &u;
            k->id = s.Int(0);
            k->path = s.Text(1);
            // Only the listed key itself is flagged; keys below it resolve to the users' file with
            // mountPoint false.
            k->mountPoint = fpath == mount;
            return ERROR_SUCCESS;
        }
        if (rc != SQLITE_DONE) return FromSqlite(rc);
        // Below a mount, a key missing from the users' file does not exist. Only the listed key
        // itself is recreated.
        if (fpath != mount) return ERROR_FILE_NOT_FOUND;
    }
    // A key opened to users whose content is missing from the users' file: give it an empty one.
    std::vector<std::string> cparts = SplitStored(mainPath), fparts = SplitStored(fpath);
    int64_t id = 0;
    std::string path;
    bool created;
    // Even an open for reading may write here, creating the listed key's levels in the users' file
    // with hklm.db's case.
    LONG err = WriteTxn(h, u, [&] { return CreatePath(u, cparts, fparts, &id, &path, &created); });
    if (err != ERROR_SUCCESS) return err;
    k->db = &u;
    k->id = id;
    k->path = path;
    k->mountPoint = true;
    return ERROR_SUCCESS;
}

LONG OpenOrCreate(HKEY key, LPCWSTR subKey, REGSAM access, bool create, PHKEY result, DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::shared_ptr<KeyObj> base;
    LONG err = GetKey(key, &base);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::u16string> parts;
    err = SplitSub(subKey, &parts);
    if (err != ERROR_SUCCESS) return err;
    Hive& h = *base->hive;
    FullPath fp = BuildPath(*base, parts);

    KeyObj k;
    bool created = false;
    err = Resolve(h, fp.fpath, &k);
    // Only a missing key is created; any other Resolve error returns before anything is written.
    if (err == ERROR_FILE_NOT_FOUND && create) {
        // Creation needs KEY_CREATE_SUB_KEY on the base handle. Opening an existing key does not.
        if (!(base->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        Db* target = h.main.get();
        // On HKLM, a new key at or below a key opened to users is created in the users' file, so
        // users can create keys there without write access to hklm.db.
        if (h.machine) {
            std::string mount;
            {
                std::lock_guard<std::recursive_mutex> g(h.main->mu);
                bool missing;
                LONG e2 = h.OpenDb(*h.main, &missing);
                // The mount lookup needs hklm.db open; when it is missing and cannot be made,
                // creation is refused as access denied.
                if (e2 != ERROR_SUCCESS) return missing ? LONG(ERROR_ACCESS_DENIED) : e2;
                e2 = MountOf(*h.main, fp.fpath, &mount);
                if (e2 != ERROR_SUCCESS) return e2;
            }
            if (!mount.empty()) target = h.users.get();
        }
        int64_t id = 0;
        std::string path;
        err = WriteTxn(h, *target, [&] { return CreatePath(*target, fp.cparts, fp.fparts, &id, &path, &created); });
        if (err != ERROR_SUCCESS) return err;
        k.hive = &h;
        k.db = target;
        k.id = id;
        k.fpath = fp.fpath;
        k.path = path;
        // A created key is never the listed key itself, since that key always resolves, so it is
        // never a mount point.
        k.mountPoint = false;
    } else if (err != ERROR_SUCCESS) {
        return err;
    }
    // Rights are normalized against the file the key actually lives in, so the same request can
    // get more rights below a key opened to users than elsewhere in HKLM.
    k.access = NormalizeAccess(access, k.db->ReadOnly());
    // Asking for any write right on a key in a read-only file fails the open, even when the key
    // was found; a caller that only reads must ask for read rights only.
    if ((k.access & kWriteRights) && k.db->ReadOnly()) return ERROR_ACCESS_DENIED;
    // REG_CREATED_NEW_KEY only when CreatePath inserted the last level, so a key created by
    // another thread in between is reported as opened.
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(std::move(k));
    return ERROR_SUCCESS;
}

// Opens db for a read of key k. 0; 2 when the file is missing (an empty hive).
LONG OpenForRead(const KeyObj& k) {
    // The caller holds k.db->mu. A file that does not exist is reported as ERROR_FILE_NOT_FOUND,
    // which the enumeration calls turn into ERROR_NO_MORE_ITEMS.
    bool missing;
    LONG err = k.hive->OpenDb(*k.db, &missing);
    return err != ERROR_SUCCESS && missing ? LONG(ERROR_FILE_NOT_FOUND) : err;
}

// 1018 when the handle's key has been deleted, else `otherwise`.
LONG DeletedOr(Db& db, int64_t id, LONG otherwise) {
    // If the existence check itself fails, exists stays true and `otherwise` is returned.
    bool exists = true;
    KeyExists(db, id, &exists);
    return exists ? otherwise : LONG(ERROR_KEY_DELETED);
}

// Converts the UTF-8 name so that the lengths RegQueryInfoKeyW reports are in UTF-16 units,
// matching the buffers RegEnumKeyExW fills.
size_t Utf16Len(const std::string& s) { return ToUtf16(s).size(); }

}  // namespace
}  // namespace kivo::platform::reg

using namespace kivo::platform;
using namespace kivo::platform::reg;

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    // options are ignored. A null or empty subKey opens a new handle to the key itself, with
    // rights normalized anew.
    return OpenOrCreate(key, subKey, access, false, result, nullptr);
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options, REGSAM access,
                     const void* security, PHKEY result, DWORD* disposition) {
    // A null subKey is refused, but an empty one opens the base key itself and reports
    // REG_OPENED_EXISTING_KEY. The class, options and security arguments are ignored.
    if (!subKey) return ERROR_INVALID_PARAMETER;
    return OpenOrCreate(key, subKey, access, true, result, disposition);
}

LONG RegCloseKey(HKEY key) {
    if (IsPredefined(key)) return ERROR_SUCCESS;
    auto v = reinterpret_cast<uintptr_t>(key);
    {
        std::unique_lock<std::shared_mutex> g(G().handlesMu);
        // An unknown or already closed value fails, so closing a handle twice gives
        // ERROR_INVALID_HANDLE the second time.
        if (G().handles.erase(v) == 0) return ERROR_INVALID_HANDLE;
    }
    // Any notification armed through this handle is cancelled after the handle is gone, so
    // RegNotifyChangeKeyValue can notice the close.
    Watcher::Get().Cancel(v);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
    std::shared_ptr<KeyObj> k;
    LONG err = GetKey(key, &k);
    if (err != ERROR_SUCCESS) return err;
    if (!(k->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    // A size query (data null) is allowed without a buffer; with a buffer, the size is required.
    if (data && !size) return ERROR_INVALID_PARAMETER;
    // A null name reads the key's default value, whose folded name is empty.
    std::string fname = FoldedUtf8(name ? std::u16string_view(name) : std::u16string_view());
    Db& db = *k->db;
    std::lock_guard<std::recursive_mutex> g(db.mu);
    err = OpenForRead(*k);
    if (err != ERROR_SUCCESS) return err;
    Stmt s(db.Prepare("SELECT type, data FROM vals WHERE key = ? AND fname = ?"));
    s.Bind(1, k->id);
    s.Bind(2, fname);
    int rc = s.Step();
    // No such value is told apart from a key deleted through another handle, which gives
    // ERROR_KEY_DELETED.
    if (rc == SQLITE_DONE) return DeletedOr(db, k->id, ERROR_FILE_NOT_FOUND);
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    DWORD t = DWORD(s.Int(0));
    const void* blob = s.Blob(1);
    DWORD n = DWORD(s.Bytes(1));
    if (type) *type = t;
    if (data) {
        // With a 4-byte buffer and an 8-byte value, nothing is copied, *size becomes 8 and
        // ERROR_MORE_DATA is returned.
        if (*size < n) {
            *size = n;
            return ERROR_MORE_DATA;
        }
        if (n) std::memcpy(data, blob, n);
    }
    if (size) *size = n;
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    std::shared_ptr<KeyObj> k;
    LONG err = GetKey(key, &k);
    if (err != ERROR_SUCCESS) return err;
    if (!(k->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // Null data is allowed only with size 0, which stores an empty value. type is stored as given
    // without any check against the data.
    if (!data && size) return ERROR_INVALID_PARAMETER;
    std::u16string_view nm = name ? std::u16string_view(name) : std::u16string_view();
    // Value names are limited to 16383 UTF-16 units.
    if (nm.size() > kMaxValueNameLen) return ERROR_INVALID_PARAMETER;
    std::string cname = ToUtf8(nm), fname = FoldedUtf8(nm);
    Db& db = *k->db;
    return WriteTxn(*k->hive, db, [&]() -> LONG {
        bool exists;
        LONG e = KeyExists(db, k->id, &exists);
        if (e != ERROR_SUCCESS) return e;
        // The key may have been deleted through another handle since this one was opened; the
        // write then fails instead of storing a value under a removed key.
        if (!exists) return ERROR_KEY_DELETED;
        {
            // An existing value keeps the case of its name, as on Windows.
            Stmt s(db.Prepare("INSERT INTO vals(key, fname, name, type, data) VALUES(?, ?, ?, ?, ?) "
                              "ON CONFLICT(key, fname) DO UPDATE SET type = excluded.type, data = excluded.data"));
            s.Bind(1, k->id);
            s.Bind(2, fname);
            s.Bind(3, cname);
            s.Bind(4, int64_t(type));
            s.BindBlob(5, data, size);
            e = StepDone(s);
            if (e != ERROR_SUCCESS) return e;
        }
        e = Touch(db, k->id);
        // Refreshes the key's mtime and tells watchers of the key that a value changed.
        if (e == ERROR_SUCCESS) e = db.RecordChange(k->fpath, kChangeLastSet);
        return e;
    });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    std::shared_ptr<KeyObj> k;
    LONG err = GetKey(key, &k);
    if (err != ERROR_SUCCESS) return err;
    // Deleting a value needs KEY_SET_VALUE, like setting one.
    if (!(k->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::string fname = FoldedUtf8(name ? std::u16string_view(name) : std::u16string_view());
    Db& db = *k->db;
    return WriteTxn(*k->hive, db, [&]() -> LONG {
        bool exists;
        LONG e = KeyExists(db, k->id, &exists);
        if (e != ERROR_SUCCESS) return e;
        if (!exists) return ERROR_KEY_DELETED;
        {
            Stmt s(db.Prepare("DELETE FROM vals WHERE key = ? AND fname = ?"));
            s.Bind(1, k->id);
            s.Bind(2, fname);
            e = StepDone(s);
            if (e != ERROR_SUCCESS) return e;
        }
        // Nothing deleted means no such value. The non-zero result rolls the transaction back, so
        // the mtime is not touched.
        if (sqlite3_changes(db.handle()) == 0) return ERROR_FILE_NOT_FOUND;
        e = Touch(db, k->id);
        if (e == ERROR_SUCCESS) e = db.RecordChange(k->fpath, kChangeLastSet);
        return e;
    });
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<KeyObj> base;
    LONG err = GetKey(key, &base);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::u16string> parts;
    err = SplitSub(subKey, &parts);
    if (err != ERROR_SUCCESS) return err;
    Hive& h = *base->hive;
    FullPath fp = BuildPath(*base, parts);
    // The hive root cannot be deleted.
    if (fp.fpath.empty()) return ERROR_ACCESS_DENIED;   // the hive itself
    KeyObj t;
    err = Resolve(h, fp.fpath, &t);
    if (err != ERROR_SUCCESS) return err;

    // Only direct children are checked. Like Windows, RegDeleteKeyW refuses a key that still has
    // sub-keys.
    auto hasChildren = [](Db& db, int64_t id, bool* yes) -> LONG {
        Stmt s(db.Prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1"));
        s.Bind(1, id);
        int rc = s.Step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FromSqlite(rc);
        *yes = rc == SQLITE_ROW;
        return ERROR_SUCCESS;
    };

    // A key opened to users has its listing in hklm.db and its content in the users' file, so it
    // is removed in two steps in the main-then-users order.
    if (t.mountPoint) {
        // Listed in hklm.db: only the owner of that file can delete it.
        err = WriteTxn(h, *h.main, [&]() -> LONG {
            bool yes = false;
            {
                // The users' file is locked inside the hklm.db transaction, keeping the
                // main-then-users lock order.
                std::lock_guard<std::recursive_mutex> g(h.users->mu);
                LONG e = hasChildren(*h.users, t.id, &yes);
                if (e != ERROR_SUCCESS) return e;
            }
            if (yes) return ERROR_ACCESS_DENIED;
            // Removing the listing needs write access to hklm.db, so users cannot delete a key
            // opened to them.
            return DeleteMountRow(*h.main, t.fpath);
        });
        if (err != ERROR_SUCCESS) return err;
        // The content in the users' file is removed after the listing is gone.
        WriteTxn(h, *h.users, [&] { return DeleteSubtree(*h.users, t.fpath, true); });
        return ERROR_SUCCESS;
    }
    // An ordinary key, or one below a key opened to users, is deleted in the file that holds it.
    Db& db = *t.db;
    return WriteTxn(h, db, [&]() -> LONG {
        bool yes = false;
        LONG e = hasChildren(db, t.id, &yes);
        if (e != ERROR_SUCCESS) return e;
        if (yes) return ERROR_ACCESS_DENIED;   // Windows refuses keys with sub-keys
        return DeleteSubtree(db, t.fpath, true);
    });
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    std::shared_ptr<KeyObj> base;
    LONG err = GetKey(key, &base);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::u16string> parts;
    err = SplitSub(subKey, &parts);
    if (err != ERROR_SUCCESS) return err;
    Hive& h = *base->hive;
    KeyObj t;
    // A null or empty subKey empties the key itself but keeps it; a named sub-key is deleted
    // together with everything below it.
    bool includeSelf = !parts.empty();
    if (includeSelf) {
        FullPath fp = BuildPath(*base, parts);
        err = Resolve(h, fp.fpath, &t);
        if (err != ERROR_SUCCESS) return err;
    } else {
        // The handle's own KeyObj is copied, so its file, id and mount flag decide the branch.
        t = *base;
    }

    if (t.mountPoint) {
        // A named key opened to users loses its listing first; only hklm.db's owner can do that,
        // and then its content goes too.
        if (includeSelf) {
            err = WriteTxn(h, *h.main, [&] { return DeleteMountRow(*h.main, t.fpath); });
            if (err != ERROR_SUCCESS) return err;
            WriteTxn(h, *h.users, [&] { return DeleteSubtree(*h.users, t.fpath, true); });
            return ERROR_SUCCESS;
        }
        // Emptying a key opened to users changes only the users' file, so its listing stays.
        return WriteTxn(h, *h.users, [&] { return DeleteSubtree(*h.users, t.fpath, false); });
    }
    if (t.db == h.main.get()) {
        std::vector<std::string> inner;
        // Keys opened to users below this key keep their content in the users' file, so they are
        // collected before their listings disappear with the hklm.db rows.
        if (h.machine) {
            std::lock_guard<std::recursive_mutex> g(h.main->mu);
            bool missing;
            err = h.OpenDb(*h.main, &missing);
            if (err != ERROR_SUCCESS) return missing ? LONG(ERROR_FILE_NOT_FOUND) : err;
            std::vector<std::string> mounts;
            err = Mounts(*h.main, &mounts);
            if (err != ERROR_SUCCESS) return err;
            for (auto& m : mounts)
                if (PathBelow(m, t.fpath)) inner.push_back(m);
        }
        err = WriteTxn(h, *h.main, [&] { return DeleteSubtree(*h.main, t.fpath, includeSelf); });
        if (err != ERROR_SUCCESS) return err;
        // After the hklm.db rows are gone, each collected key's content is removed from the users'
        // file.
        for (auto& m : inner) WriteTxn(h, *h.users, [&] { return DeleteSubtree(*h.users, m, true); });
        return ERROR_SUCCESS;
    }
    // The key lives in the users' file below a key opened to users, so only that file changes.
    return WriteTxn(h, *t.db, [&] { return DeleteSubtree(*t.db, t.fpath, includeSelf); });
}

namespace {

// An enumerated name into the caller's buffer; nameLen is the buffer size in characters on entry (NUL
// included) and the name's length without the NUL on success.
LONG CopyEnumName(const std::u16string& n, LPWSTR name, DWORD* nameLen) {
    // The buffer must hold the name plus its null. With *nameLen 8, a 7-character name fits, while
    // an 8-character name gives ERROR_MORE_DATA and leaves *nameLen as it was.
    if (*nameLen <= n.size()) return ERROR_MORE_DATA;
    std::memcpy(name, n.data(), n.size() * sizeof(char16_t));
    name[n.size()] = 0;
    *nameLen = DWORD(n.size());
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLen, DWORD* reserved, LPWSTR cls,
                   DWORD* clsLen, FILETIME* lastWrite) {
    if (!name || !nameLen) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<KeyObj> k;
    LONG err = GetKey(key, &k);
    if (err != ERROR_SUCCESS) return err;
    if (!(k->access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    Db& db = *k->db;
    std::lock_guard<std::recursive_mutex> g(db.mu);
    err = OpenForRead(*k);
    // A hive file that does not exist is an empty hive, so the listing is simply empty.
    if (err == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
    if (err != ERROR_SUCCESS) return err;
    // Each call runs its own query by folded name with OFFSET index. A key created or deleted
    // between calls shifts the later indexes.
    Stmt s(db.Prepare("SELECT name, mtime FROM keys WHERE parent = ? ORDER BY fname LIMIT 1 OFFSET ?"));
    s.Bind(1, k->id);
    s.Bind(2, int64_t(index));
    int rc = s.Step();
    // An index past the end gives ERROR_NO_MORE_ITEMS, unless the key itself has been deleted.
    if (rc == SQLITE_DONE) return DeletedOr(db, k->id, ERROR_NO_MORE_ITEMS);
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    err = CopyEnumName(ToUtf16(s.Text(0)), name, nameLen);
    if (err != ERROR_SUCCESS) return err;
    // Keys have no class, so an empty class is returned whenever a buffer is given.
    if (cls && clsLen && *clsLen) cls[0] = 0;
    if (clsLen) *clsLen = 0;
    if (lastWrite) *lastWrite = U64ToFileTime(uint64_t(s.Int(1)));
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLen, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize) {
    if (!name || !nameLen) return ERROR_INVALID_PARAMETER;
    // As in RegQueryValueExW, data needs dataSize, but dataSize alone asks for the size only.
    if (data && !dataSize) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<KeyObj> k;
    LONG err = GetKey(key, &k);
    if (err != ERROR_SUCCESS) return err;
    if (!(k->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    Db& db = *k->db;
    std::lock_guard<std::recursive_mutex> g(db.mu);
    err = OpenForRead(*k);
    if (err == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
    if (err != ERROR_SUCCESS) return err;
    // Values are listed by folded name with OFFSET index, in the same way as sub-keys.
    Stmt s(db.Prepare("SELECT name, type, data FROM vals WHERE key = ? ORDER BY fname LIMIT 1 OFFSET ?"));
    s.Bind(1, k->id);
    s.Bind(2, int64_t(index));
    int rc = s.Step();
    if (rc == SQLITE_DONE) return DeletedOr(db, k->id, ERROR_NO_MORE_ITEMS);
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    err = CopyEnumName(ToUtf16(s.Text(0)), name, nameLen);
    // When the name does not fit, no type or data is returned.
    if (err != ERROR_SUCCESS) return err;
    if (type) *type = DWORD(s.Int(1));
    DWORD bytes = DWORD(s.Bytes(2));
    if (data) {
        // A short data buffer gives ERROR_MORE_DATA with the needed size, after the name has
        // already been copied.
        if (*dataSize < bytes) {
            *dataSize = bytes;
            return ERROR_MORE_DATA;
        }
        if (bytes) std::memcpy(data, s.Blob(2), bytes);
    }
    if (dataSize) *dataSize = bytes;
    return ERROR_SUCCESS;
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, DWORD* clsLen, DWORD* reserved, DWORD* subKeys, DWORD* maxSubKeyLen,
                      DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                      DWORD* securityLen, FILETIME* lastWrite) {
    std::shared_ptr<KeyObj> k;
    LONG err = GetKey(key, &k);
    if (err != ERROR_SUCCESS) return err;
    // Requires KEY_QUERY_VALUE even though sub-keys are counted as well.
    if (!(k->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    DWORD nKeys = 0, maxKey = 0, nVals = 0, maxName = 0, maxData = 0;
    uint64_t mtime = 0;
    Db& db = *k->db;
    {
        std::lock_guard<std::recursive_mutex> g(db.mu);
        err = OpenForRead(*k);
        // A hive file that does not exist reports zero sub-keys and values and a zero time instead
        // of an error.
        if (err == ERROR_SUCCESS) {
            {
                Stmt s(db.Prepare("SELECT mtime FROM keys WHERE id = ?"));
                s.Bind(1, k->id);
                int rc = s.Step();
                // The handle's key has been deleted; nothing is written to the outputs.
                if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
                if (rc != SQLITE_ROW) return FromSqlite(rc);
                mtime = uint64_t(s.Int(0));
            }
            {
                Stmt s(db.Prepare("SELECT name FROM keys WHERE parent = ?"));
                s.Bind(1, k->id);
                int rc;
                while ((rc = s.Step()) == SQLITE_ROW) {
                    ++nKeys;
                    // Lengths are in UTF-16 units without the null, as RegEnumKeyExW needs for its
                    // buffer.
                    maxKey = std::max(maxKey, DWORD(Utf16Len(s.Text(0))));
                }
                if (rc != SQLITE_DONE) return FromSqlite(rc);
            }
            {
                Stmt s(db.Prepare("SELECT name, length(data) FROM vals WHERE key = ?"));
                s.Bind(1, k->id);
                int rc;
                while ((rc = s.Step()) == SQLITE_ROW) {
                    ++nVals;
                    maxName = std::max(maxName, DWORD(Utf16Len(s.Text(0))));
                    // The largest value's size in bytes, taken from the stored blob length.
                    maxData = std::max(maxData, DWORD(s.Int(1)));
                }
                if (rc != SQLITE_DONE) return FromSqlite(rc);
            }
        } else if (err != ERROR_FILE_NOT_FOUND) {
            return err;
        }
    }
    if (cls && clsLen && *clsLen) cls[0] = 0;
    if (clsLen) *clsLen = 0;
    if (subKeys) *subKeys = nKeys;
    if (maxSubKeyLen) *maxSubKeyLen = maxKey;
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = nVals;
    if (maxValueNameLen) *maxValueNameLen = maxName;
    if (maxValueLen) *maxValueLen = maxData;
    if (securityLen) *securityLen = 0;
    if (lastWrite) *lastWrite = U64ToFileTime(mtime);
    return ERROR_SUCCESS;
}

LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async) {
    std::shared_ptr<KeyObj> k;
    LONG err = GetKey(key, &k);
    if (err != ERROR_SUCCESS) return err;
    if (!(k->access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
    // Only the asynchronous form with an event is supported.
    if (!async || !event) return ERROR_INVALID_PARAMETER;
    DWORD f = filter & ~kNotifyThreadAgnostic;
    // The filter must be non-zero and use only change bits this store records.
    if (f == 0 || (f & ~DWORD(kChangeAll))) return ERROR_INVALID_PARAMETER;
    Hive& h = *k->hive;
    std::vector<Db*> dbs;
    // Both files of the hive are opened, because a watched subtree of HKLM can span hklm.db and
    // the users' file. HKCU has no users' file and skips it.
    for (Db* db : {h.main.get(), h.users.get()}) {
        if (!db) continue;
        std::lock_guard<std::recursive_mutex> g(db->mu);
        bool missing;
        err = h.OpenDb(*db, &missing);
        if (err == ERROR_SUCCESS)
            dbs.push_back(db);
        else if (db == h.main.get() || db == k->db)
            return missing ? LONG(ERROR_FILE_NOT_FOUND) : err;
    }
    auto v = reinterpret_cast<uintptr_t>(key);
    // The notification is armed under the handle value, which RegCloseKey later uses to cancel it.
    err = Watcher::Get().Arm(v, dbs, k->fpath, watchSubtree != FALSE, f, event);
    // Predefined handles cannot be closed, so only generated handles need the check for a close
    // that raced with arming.
    if (err != ERROR_SUCCESS || IsPredefined(key)) return err;
    // Closed by another thread while we armed: complete the notification as the close would have.
    bool open;
    {
        std::shared_lock<std::shared_mutex> g(G().handlesMu);
        open = G().handles.count(v) != 0;
    }
    if (!open) Watcher::Get().Cancel(v);
    return ERROR_SUCCESS;
}

namespace kivo::platform {

std::string RegDamagedDatabase() { return reg::LastDamagedDatabase(); }

// Opens a key in HKLM to users: it stays listed in hklm.db and everything at and below it moves
// into hklm-users.db. Only a process that can write both files succeeds.
LONG RegOpenKeyToUsers(LPCWSTR hklmSubKey) {
    if (!hklmSubKey) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> parts;
    LONG err = SplitSub(hklmSubKey, &parts);
    if (err != ERROR_SUCCESS) return err;
    // The HKLM root itself cannot be opened to users.
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    Hive& h = *GetHive(true);
    FullPath fp = BuildPath(*h.root, parts);
    KeyObj t;
    err = Resolve(h, fp.fpath, &t);
    // A key that already resolves to the users' file is the listed key or lies below it, so
    // nothing needs to change.
    if (err == ERROR_SUCCESS && t.db == h.users.get()) return ERROR_SUCCESS;   // already open to users
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return err;

    Db& m = *h.main;
    Db& u = *h.users;
    if (err == ERROR_FILE_NOT_FOUND) {
        // Below a key that is open to users already: only the key itself is missing.
        std::string mount;
        {
            std::lock_guard<std::recursive_mutex> g(m.mu);
            bool missing;
            err = h.OpenDb(m, &missing);
            if (err != ERROR_SUCCESS) return missing ? LONG(ERROR_ACCESS_DENIED) : err;
            err = MountOf(m, fp.fpath, &mount);
            if (err != ERROR_SUCCESS) return err;
        }
        // Below a key opened to users, only the missing levels are created in the users' file; no
        // new listing is made.
        if (!mount.empty()) {
            int64_t id;
            std::string path;
            bool created;
            return WriteTxn(h, u, [&] { return CreatePath(u, fp.cparts, fp.fparts, &id, &path, &created); });
        }
    }
    // Locks and transactions in the order hklm.db, hklm-users.db.
    err = JoinIfBatch(h, m);
    if (err == ERROR_SUCCESS) err = JoinIfBatch(h, u);
    if (err != ERROR_SUCCESS) return err;
    // Locked in the same order as the joins above: hklm.db first, then hklm-users.db.
    std::lock_guard<std::recursive_mutex> gm(m.mu);
    std::lock_guard<std::recursive_mutex> gu(u.mu);
    bool missing;
    err = h.OpenDb(m, &missing);
    if (err == ERROR_SUCCESS) err = h.OpenDb(u, &missing);
    if (err != ERROR_SUCCESS) return missing ? LONG(ERROR_ACCESS_DENIED) : err;
    // Both files must be writable, which in practice means the registry folder's owner.
    if (m.ReadOnly() || u.ReadOnly()) return ERROR_ACCESS_DENIED;

    err = m.Begin();
    if (err != ERROR_SUCCESS) return err;
    auto work = [&]() -> LONG {
        int64_t id;
        std::string path;
        bool created;
        // The key is created in hklm.db if missing, so there is always a row to mark as mounted;
        // id is that row.
        LONG e = CreatePath(m, fp.cparts, fp.fparts, &id, &path, &created);
        if (e != ERROR_SUCCESS) return e;
        // What hklm.db holds at and below the key moves to the users' file.
        struct KeyRow {
            int64_t id;
            std::string name, path, fpath;
            int64_t mtime;
            bool mounted;
        };
        struct ValRow {
            int64_t key;
            std::string fname, name;
            int64_t type;
            std::string data;
        };
        std::vector<KeyRow> keys;
        std::vector<ValRow> vals;
        std::string lo = fp.fpath + "\\", hi = fp.fpath + "]";
        {
            // Ordered by path, so each key comes after its parents.
            Stmt s(m.Prepare("SELECT id, name, path, fpath, mtime, mounted FROM keys "
                             "WHERE fpath = ?1 OR (fpath > ?2 AND fpath < ?3) ORDER BY fpath"));
            s.Bind(1, fp.fpath);
            s.Bind(2, lo);
            s.Bind(3, hi);
            int rc;
            while ((rc = s.Step()) == SQLITE_ROW)
                keys.push_back({s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4), s.Int(5) != 0});
            if (rc != SQLITE_DONE) return FromSqlite(rc);
        }
        {
            Stmt s(m.Prepare("SELECT key, fname, name, type, data FROM vals WHERE key IN (SELECT id FROM keys "
                             "WHERE fpath = ?1 OR (fpath > ?2 AND fpath < ?3))"));
            s.Bind(1, fp.fpath);
            s.Bind(2, lo);
            s.Bind(3, hi);
            int rc;
            while ((rc = s.Step()) == SQLITE_ROW)
                vals.push_back({s.Int(0), s.Text(1), s.Text(2), s.Int(3),
                                std::string(static_cast<const char*>(s.Blob(4)) ? static_cast<const char*>(s.Blob(4)) : "",
                                            s.Bytes(4))});
            if (rc != SQLITE_DONE) return FromSqlite(rc);
        }
        // Content of keys below that were already opened to users lives in the users' file; their
        // old rows there are kept as they are.
        std::vector<std::string> nested;   // keys below that were already open to users
        std::unordered_set<std::string> inMain;
        for (auto& r : keys) {
            inMain.insert(r.fpath);
            if (r.mounted) nested.push_back(r.fpath);
        }
        auto inNested = [&](const std::string& f) {
            for (auto& n : nested)
                if (PathWithin(f, n)) return true;
            return false;
        };

        // The users' file transaction is nested inside hklm.db's and is committed first.
        e = u.Begin();
        if (e != ERROR_SUCCESS) return e;
        auto copy = [&]() -> LONG {
            // Whatever the users' file held there before (left from an earlier opening) is replaced.
            std::vector<std::pair<int64_t, std::string>> old;
            {
                Stmt s(u.Prepare("SELECT id, fpath FROM keys WHERE fpath = ?1 OR (fpath > ?2 AND fpath < ?3)"));
                s.Bind(1, fp.fpath);
                s.Bind(2, lo);
                s.Bind(3, hi);
                int rc;
                while ((rc = s.Step()) == SQLITE_ROW) old.emplace_back(s.Int(0), s.Text(1));
                if (rc != SQLITE_DONE) return FromSqlite(rc);
            }
            for (auto& [oid, of] : old) {
                // Leftover rows from an earlier opening are cleared. Values always go; key rows go
                // only if hklm.db has no such key now, and CreatePath reuses the rest so their ids
                // stay.
                if (inNested(of)) continue;
                Stmt dv(u.Prepare("DELETE FROM vals WHERE key = ?"));
                dv.Bind(1, oid);
                LONG e2 = StepDone(dv);
                if (e2 != ERROR_SUCCESS) return e2;
                if (!inMain.count(of)) {
                    Stmt dk(u.Prepare("DELETE FROM keys WHERE id = ?"));
                    dk.Bind(1, oid);
                    e2 = StepDone(dk);
                    if (e2 != ERROR_SUCCESS) return e2;
                }
            }
            std::unordered_map<int64_t, int64_t> idMap;   // hklm.db id -> users' id
            for (auto& r : keys) {
                std::vector<std::string> cp = SplitStored(r.path), fpp = SplitStored(r.fpath);
                int64_t nid;
                std::string np;
                bool c2;
                // The whole path is created in the users' file, ancestors included, so every key
                // has the same full path in both files.
                LONG e2 = CreatePath(u, cp, fpp, &nid, &np, &c2);
                if (e2 != ERROR_SUCCESS) return e2;
                // Maps each hklm.db id to its id in the users' file, so copied values land under
                // the matching key.
                idMap[r.id] = nid;
            }
            for (auto& v : vals) {
                // A value that is already present under the same folded name is overwritten.
                Stmt s(u.Prepare("INSERT OR REPLACE INTO vals(key, fname, name, type, data) VALUES(?, ?, ?, ?, ?)"));
                s.Bind(1, idMap[v.key]);
                s.Bind(2, v.fname);
                s.Bind(3, v.name);
                s.Bind(4, v.type);
                s.BindBlob(5, v.data.data(), v.data.size());
                LONG e2 = StepDone(s);
                if (e2 != ERROR_SUCCESS) return e2;
            }
            return ERROR_SUCCESS;
        };
        e = copy();
        if (e == ERROR_SUCCESS) e = u.Commit();
        else u.Rollback();
        // If the copy failed, hklm.db is rolled back as well when work returns this error.
        if (e != ERROR_SUCCESS) return e;

        {
            // The key's own values and everything below it are removed from hklm.db. Listings of
            // keys below that were already opened to users go too, because the new key covers
            // them.
            Stmt s(m.Prepare("DELETE FROM vals WHERE key = ?1 OR key IN (SELECT id FROM keys WHERE fpath > ?2 AND fpath < ?3)"));
            s.Bind(1, id);
            s.Bind(2, lo);
            s.Bind(3, hi);
            e = StepDone(s);
            if (e != ERROR_SUCCESS) return e;
        }
        {
            Stmt s(m.Prepare("DELETE FROM keys WHERE fpath > ? AND fpath < ?"));
            s.Bind(1, lo);
            s.Bind(2, hi);
            e = StepDone(s);
            if (e != ERROR_SUCCESS) return e;
        }
        // The key's own row stays in hklm.db with the mounted flag; from then on, Resolve sends
        // every lookup at or below it to the users' file.
        Stmt s(m.Prepare("UPDATE keys SET mounted = 1 WHERE id = ?"));
        s.Bind(1, id);
        return StepDone(s);
    };
    err = work();
    if (err == ERROR_SUCCESS)
        err = m.Commit();
    else
        m.Rollback();
    return err;
}

LONG RegGetKeyPath(HKEY key, std::u16string* path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<KeyObj> k;
    LONG err = GetKey(key, &k);
    if (err != ERROR_SUCCESS) return err;
    *path = ToUtf16(k->path);
    return ERROR_SUCCESS;
}

LONG RegBeginBatch() {
    // Batches do not nest. A second begin on the same thread fails, without taking the mutex
    // again.
    if (t_batch.active) return ERROR_ALREADY_INITIALIZED;
    // Blocks while another thread has a batch open.
    g_batchMu.lock();
    t_batch.active = true;
    t_batch.joined.clear();
    return ERROR_SUCCESS;
}

LONG RegEndBatch(BOOL commit) {
    if (!t_batch.active) return ERROR_INVALID_PARAMETER;
    LONG result = ERROR_SUCCESS;
    for (Db* db : t_batch.joined) {
        // Once one file fails, the remaining files are ended without committing, and only the
        // first error is returned.
        LONG err = db->BatchEnd(commit && result == ERROR_SUCCESS);
        if (err != ERROR_SUCCESS && result == ERROR_SUCCESS) result = err;
    }
    // Unlocked in the reverse order of joining, which releases the locks JoinOne kept for the
    // batch.
    for (auto it = t_batch.joined.rbegin(); it != t_batch.joined.rend(); ++it) (*it)->mu.unlock();
    t_batch.joined.clear();
    t_batch.active = false;
    // Released last, after every file's lock, so the next batch cannot start while this one still
    // holds a file.
    g_batchMu.unlock();
    return result;
}

}  // namespace kivo::platform
